/*
 * Finds embedded page files by binary search over the table, which must be sorted by path. It also
 * inflates one file's brotli bytes into a string of exactly the size the table records.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace korvanta::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound yields the first entry not less than path, so only an exact match there counts;
  // for "/a.js" absent it lands on a neighbour that fails the equality test.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.decompressed_size, '\0');
  std::size_t out_size = out.size();
  // An empty file still has a one-byte brotli stream; the decoder wants a non-null buffer.
  char dummy = 0;
  auto* dst = reinterpret_cast<std::uint8_t*>(out.empty() ? &dummy : out.data());
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  // A stream that decodes to fewer bytes than recorded is refused rather than returned short.
  if (out_size != asset.decompressed_size) return std::nullopt;
  return out;
}

}  // namespace korvanta::shell
