#include "platform/exit_status.h"
#include "platform/text_file.h"
#include "support/child_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;

std::string written(const fs::path& path, std::string_view content, WriteMode how) {
  auto r = write_file(path, content, how, 0600);
  return r ? "written" : os_error_text(r.error());
}

TEST(TextFile, ReadsOnlyValidUtf8) {
  testing::TempDir dir;
  std::ofstream(dir / "ok", std::ios::binary) << "1.2.3.4\n";
  std::ofstream(dir / "bad", std::ios::binary) << "1.2.3.4\n\xFF\n";
  EXPECT_EQ(read_utf8_file(dir / "ok"), "1.2.3.4\n");
  EXPECT_EQ(read_utf8_file(dir / "bad"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir.path()), std::nullopt);
}

// A link standing at the path, to a file of the user or to nowhere, is never written through.
TEST(TextFile, LinkAtThePathIsNotFollowed) {
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  struct Case {
    WriteMode how;
    bool dangling;
    std::string result;
  } cases[] = {
      {WriteMode::Replace, false, loop}, {WriteMode::Replace, true, loop},
      {WriteMode::Append, false, loop},  {WriteMode::Append, true, loop},
      // Fresh deletes the link itself and writes a file of its own in its place.
      {WriteMode::Fresh, false, "written"}, {WriteMode::Fresh, true, "written"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string name = fmt::format("mode {} {}", static_cast<int>(c.how), c.dangling ? "dangling" : "to a file");
    if (!c.dangling) std::ofstream(dir / "target") << "the user's own";
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(written(dir / "link", "ours", c.how), c.result) << name;
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(dir / "target")) << name;
    } else {
      EXPECT_EQ(testing::read_text_file(dir / "target"), "the user's own") << name;
    }
    EXPECT_EQ(fs::is_symlink(dir / "link"), c.how != WriteMode::Fresh) << name;
    if (c.how == WriteMode::Fresh) {
      EXPECT_EQ(testing::read_text_file(dir / "link"), "ours") << name;
    }
  }
}

// A write that fails after the open is the caller's error too, not a short file.
TEST(TextFile, FailedWriteIsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(written("/dev/full", "x", WriteMode::Replace), "No space left on device (os error 28)");
  EXPECT_EQ(written("/dev/full", "x", WriteMode::Append), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvanta
