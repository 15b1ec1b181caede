// The page's files as they are built into the program: brotli-compressed bytes keyed by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanta::shell {

struct EmbeddedAsset {
  std::string_view path;  // with a leading "/"
  const unsigned char* data;
  std::size_t size;
  std::size_t decompressed_size;
};

// Entries sorted by path (the generator writes them so); lookup compares paths exactly.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The whole decompressed file; nothing when the stored bytes do not decompress to the recorded
// size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace korvanta::shell
