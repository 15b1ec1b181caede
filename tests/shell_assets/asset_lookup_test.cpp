/*
 * Checks how page assets are looked up, decompressed and logged, using the fixture page table and
 * the shipped page. resolve_page_asset is driven through request paths to pin down the fallback
 * order: the exact path, then the path with `.html`, then with `/index.html`, and last the
 * document `/index.html`. Each embedded entry is decompressed and compared byte for byte with its
 * file on disk, and corrupt or mis-sized entries must fail. The document's script hash is checked
 * against a SHA-256 computed here, over the inline script or over the file the shipped document
 * loads.
 */
#include "fixture_assets.h"
#include "shell/page_assets.h"
#include "shell/page_request.h"
#include "support/recording_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanta::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps only Debug-level messages, in recorded order, so the checks below compare exactly the
// lookup's trace.
std::vector<std::string> debug_messages(const testing::RecordingLogger& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Debug) out.push_back(r.message);
  return out;
}

// Every request must resolve to some entry: the last rows show a trailing slash, a doubled leading
// slash and unknown names all falling through to the document.
TEST(AssetLookup, FallbackOrder) {
  struct Case {
    std::string_view request;
    std::string_view answered_by;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/style.css", "/assets/style.css"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      // ".html" is tried before "/index.html".
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/guide/", "/index.html"},
      {"/settings", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"//about", "/index.html"},
  };
  auto table = fixture::assets();
  for (const auto& c : cases) {
    const EmbeddedAsset* found = resolve_page_asset(table, c.request);
    ASSERT_NE(found, nullptr) << c.request;
    EXPECT_EQ(found->path, c.answered_by) << c.request;
  }
}

TEST(AssetLookup, MissTriesHtmlThenIndexThenDocumentAtDebugLevel) {
  // The logger is shared, so clearing it first leaves only the records of this lookup.
  auto& logs = testing::RecordingLogger::install();
  logs.clear();
  resolve_page_asset(fixture::assets(), "/settings");
  EXPECT_THAT(debug_messages(logs),
              ElementsAre("Asset `/settings` not found; trying `/settings.html`",
                          "Asset `/settings.html` not found; trying `/settings/index.html`",
                          "Asset `settings` not found; fallback to index.html"));
  // No step of a miss may log above Debug.
  for (const auto& r : logs.records()) EXPECT_EQ(r.level, log::Level::Debug);

  logs.clear();
  resolve_page_asset(fixture::assets(), "/about");
  // `/about` is answered at the second step, so the trace has one line and no index or document
  // step.
  EXPECT_THAT(debug_messages(logs), ElementsAre("Asset `/about` not found; trying `/about.html`"));
}

TEST(AssetLookup, EntriesDecompressToTheFilesExactly) {
  auto table = fixture::assets();
  ASSERT_EQ(table.entries().size(), 7u);
  for (const auto& e : table.entries()) {
    // The leading slash is dropped because joining an absolute path onto a directory with
    // std::filesystem discards the directory.
    std::string want = fixture::read_page_file(fs::path(FIXTURE_PAGE_DIR) / std::string(e.path.substr(1)));
    auto got = decompress_asset(e);
    ASSERT_TRUE(got) << e.path;
    EXPECT_EQ(*got, want) << e.path;
    // The recorded decompressed size must equal the size of the file on disk.
    EXPECT_EQ(e.decompressed_size, want.size());
  }
  // An empty security config still serves the asset's decompressed bytes as the body.
  auto css = respond_to_page_request(table, {}, "/assets/style.css");
  EXPECT_EQ(css.body, fixture::read_page_file(fs::path(FIXTURE_PAGE_DIR) / "assets/style.css"));
}

TEST(AssetLookup, ShippedPageIsEmbeddedWholeAndCompressed) {
  auto table = page::assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::size_t stored = 0, plain = 0;
  for (const auto& e : table.entries()) {
    auto got = decompress_asset(e);
    ASSERT_TRUE(got) << e.path;
    EXPECT_EQ(*got, fixture::read_page_file(fs::path(SHIPPED_PAGE_DIR) / std::string(e.path.substr(1))));
    stored += e.size;
    plain += e.decompressed_size;
  }
  // Across the whole table the stored bytes must total less than the decompressed bytes, so
  // compression has an effect.
  EXPECT_LT(stored, plain);
}

TEST(AssetLookup, CorruptEntryDoesNotDecompress) {
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  // Four 0xff bytes are not a stream the decompressor accepts.
  EXPECT_FALSE(decompress_asset({"/x", junk, sizeof junk, 10}));
  // A valid stream of the wrong recorded size is refused as well.
  const EmbeddedAsset* css = fixture::assets().find("/assets/style.css");
  ASSERT_NE(css, nullptr);
  EmbeddedAsset shorter = *css;
  // A recorded size one byte below the real length must make an otherwise valid entry fail.
  shorter.decompressed_size -= 1;
  EXPECT_FALSE(decompress_asset(shorter));
}

TEST(DocumentScriptHash, InlineScriptTextOrTheLoadedScriptFile) {
  // The fixture document carries an inline script; its text is what the hash covers.
  EXPECT_EQ(fixture::document_script_hash(), "'sha256-" + fixture::sha256_b64("window.started = 1;") + "'");

  // The shipped document loads its script; the hash covers that file.
  std::string doc = fixture::read_page_file(fs::path(SHIPPED_PAGE_DIR) / "index.html");
  auto src = doc.find("src=\"");
  ASSERT_NE(src, std::string::npos);
  // Starting at src + 6 skips `src="` and one more character, so a value written as `/a.js`
  // becomes `a.js` and joins under the directory.
  std::string path = doc.substr(src + 6, doc.find('"', src + 5) - src - 6);
  std::string hash(page::document_script_hash());
  EXPECT_EQ(hash, "'sha256-" + fixture::sha256_b64(fixture::read_page_file(fs::path(SHIPPED_PAGE_DIR) / path)) + "'");
  // Eight characters of `'sha256-`, 44 of base64 for a 32-byte digest and the closing quote give
  // 53; that base64 ends in one `=` of padding, at index 51.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash[51], '=');
}

}  // namespace
}  // namespace korvanta::shell
