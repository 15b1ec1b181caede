#include "platform/text_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace korvanta {
namespace {

TEST(TextFile, ReadsOnlyValidUtf8) {
  testing::TempDir dir;
  std::ofstream(dir / "ok", std::ios::binary) << "1.2.3.4\n";
  std::ofstream(dir / "bad", std::ios::binary) << "1.2.3.4\n\xFF\n";
  EXPECT_EQ(read_utf8_file(dir / "ok"), "1.2.3.4\n");
  EXPECT_EQ(read_utf8_file(dir / "bad"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace korvanta
