/*
 * Tests the log line formatter, the level and target filter, the setup of file logging under a
 * data folder, and the LogFile writer. The setup tests give each case a fresh temporary folder and
 * put the logs folder into one state: an oversized log, a file where the folder belongs, a
 * directory at the log path, or symbolic links. They then call setup_file_logging and inspect what
 * is on disk: korvanta.log, korvanta.old.log and logging-error.txt. The writer tests open
 * descriptors themselves and hand them to LogFile::set.
 */
#include "lib/file_log.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Reads in binary mode so the byte counts and content compare exactly as written, with no newline
// translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a time point from local calendar fields through mktime. tm_isdst of -1 lets mktime decide
// daylight saving. Milliseconds are added afterwards because time_t holds whole seconds only.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(LogLineFormat, RendersFieldsInOrderWithTruncatedMilliseconds) {
  // TZ is set to UTC and tzset rereads it, so local_time and the formatter agree on the zone and
  // the expected strings hold on any machine.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* level;
    const char* target;
    const char* message;
    const char* expected;
  } cases[] = {
      {local_time(2026, 3, 4, 5, 6, 7, 0), "INFO", "korvanta_desktop", "hello",
       "[2026-03-04 05:06:07.000 INFO korvanta_desktop] hello\n"},
      {local_time(2026, 12, 31, 23, 59, 59, 999) + std::chrono::microseconds(999), "WARN",
       "korvanta_core::manager", "x", "[2026-12-31 23:59:59.999 WARN korvanta_core::manager] x\n"},
      {local_time(2026, 1, 1, 0, 0, 0, 42), "ERROR", "setup", "two\nlines",
       "[2026-01-01 00:00:00.042 ERROR setup] two\nlines\n"},
      {local_time(2026, 1, 1, 0, 0, 0, 5), "INFO", "t", "", "[2026-01-01 00:00:00.005 INFO t] \n"},
  };
  // The second case adds 999 microseconds to 59.999 s, so rounding would roll into the next year:
  // the expected .999 shows truncation. The third keeps an embedded newline as is. The fourth
  // shows an empty message still gets its space and newline.
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(c.when, c.level, c.target, c.message), c.expected) << c.expected;
}

// Debug and Trace are dropped for any target. The TLS and HTTP layer targets, and their "::"
// sub-targets, are dropped at Info but pass at Warn and Error. Other targets pass at Info.
TEST(LogFilter, DropsDebugTraceAndClientLayerInformation) {
  struct Case {
    log::Level level;
    std::string target;
    bool passes;
  } cases[] = {
      {log::Level::Info, "korvanta_desktop", true},
      {log::Level::Debug, "korvanta_desktop::commands", false},
      {log::Level::Trace, "korvanta_core::manager", false},
      {log::Level::Error, "korvanta_core::manager", true},
      {log::Level::Info, std::string(log::target::kTlsLayer), false},
      {log::Level::Info, std::string(log::target::kTlsLayer) + "::verify", false},
      {log::Level::Warn, std::string(log::target::kTlsLayer), true},
      {log::Level::Info, std::string(log::target::kHttpLayer) + "::curl", false},
      {log::Level::Error, std::string(log::target::kHttpLayer), true},
      {log::Level::Info, "korvanta_core::platform", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_record_passes(c.level, c.target), c.passes) << c.target;
}

// Members initialise in declaration order, so tmp exists before data and logs derive from it. data
// is handed to setup_file_logging, and logs is where the log files are expected.
class LogSetupTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp / "korvanta";
  fs::path logs = data / "logs";
};

TEST_F(LogSetupTest, FreshLogBeginsWithBanner) {
  LogFile file;
  ASSERT_TRUE(setup_file_logging(data, file));
  std::string text = read_file(logs / "korvanta.log");
  // The whole file must be one banner line: a timestamp, INFO at the desktop target, and the log's
  // own path, captured for the check below.
  std::regex banner(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO korvanta_desktop\] Korvanta v0\.1\.1 started — log: (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, banner)) << text;
  EXPECT_EQ(m[1].str(), (logs / "korvanta.log").string());
}

// A log of exactly kLogRotateBytes stays in place. One byte more moves it to korvanta.old.log,
// replacing the older generation there.
TEST_F(LogSetupTest, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const auto& c : cases) {
    // Each case starts from a clean logs folder that holds an older generation, so the unrotated
    // case can check that it survives.
    fs::remove_all(logs);
    fs::create_directories(logs);
    { std::ofstream(logs / "korvanta.old.log") << "older generation"; }
    { std::ofstream(logs / "korvanta.log", std::ios::binary) << std::string(c.size, 'x'); }
    LogFile file;
    ASSERT_TRUE(setup_file_logging(data, file));
    auto now_size = fs::file_size(logs / "korvanta.log");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logs / "korvanta.old.log"), c.size);
      // After rotation the new log holds only the banner, so it is small and starts with the
      // timestamp's bracket.
      EXPECT_LT(now_size, 200u);
      EXPECT_EQ(read_file(logs / "korvanta.log").rfind("[", 0), 0u);
    } else {
      EXPECT_EQ(read_file(logs / "korvanta.old.log"), "older generation");
      // Without rotation the banner is appended to the existing content, so the file grows past
      // its old size.
      EXPECT_GT(now_size, c.size);
    }
  }
}

TEST_F(LogSetupTest, UncreatableFolderWritesReasonAndLeavesLoggingOff) {
  // A regular file named logs blocks creating the folder. The reason therefore lands in the data
  // folder, is written without a trailing newline, and carries the error from creating the
  // directory.
  fs::create_directories(data);
  { std::ofstream(data / "logs") << "a file where the folder should be"; }
  LogFile file;
  EXPECT_FALSE(setup_file_logging(data, file));
  EXPECT_FALSE(file.is_set());
  std::string why = read_file(data / "logging-error.txt");
  EXPECT_EQ(why.rfind("create_dir_all failed: ", 0), 0u) << why;
  EXPECT_NE(why.find("(os error "), std::string::npos);
  EXPECT_NE(why.back(), '\n');
  EXPECT_EQ(why, "create_dir_all failed: File exists (os error 17)") << "mkdir's own error, not ENOTDIR";
}

TEST_F(LogSetupTest, LogPathThatIsAFolderWritesReasonInLogFolder) {
  // Here the logs folder exists but korvanta.log is a directory, so the reason file goes inside
  // the logs folder.
  fs::create_directories(logs / "korvanta.log");
  LogFile file;
  EXPECT_FALSE(setup_file_logging(data, file));
  std::string why = read_file(logs / "logging-error.txt");
  EXPECT_EQ(why, "open log file failed: Is a directory (os error 21)");
}

// A link at the log's path is an error, whatever its target's size, and never written through;
// nor is a link at the file that tells why.
TEST_F(LogSetupTest, LinksAtTheLogFilesAreNotFollowed) {
  struct Case {
    std::uintmax_t target_size;
    bool link_at_reason;
  } cases[] = {{10, false}, {kLogRotateBytes + 1, false}, {10, true}};
  // Cases are a small link target, a target above the rotation threshold (the link must not be
  // rotated away), and a second link at the reason file.
  for (const auto& c : cases) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    const std::string own(c.target_size, 'u');
    { std::ofstream(tmp / "users-file", std::ios::binary | std::ios::trunc) << own; }
    fs::create_symlink(tmp / "users-file", logs / "korvanta.log");
    if (c.link_at_reason) fs::create_symlink(tmp / "users-file", logs / "logging-error.txt");
    LogFile file;
    EXPECT_FALSE(setup_file_logging(data, file)) << c.target_size;
    EXPECT_FALSE(file.is_set());
    // Both links point at users-file, so this also shows that no reason was written through the
    // second link.
    EXPECT_EQ(read_file(tmp / "users-file"), own) << c.target_size;
    EXPECT_TRUE(fs::is_symlink(logs / "korvanta.log")) << "not rotated away";
    EXPECT_FALSE(fs::exists(logs / "korvanta.old.log"));
    if (c.link_at_reason) {
      EXPECT_TRUE(fs::is_symlink(logs / "logging-error.txt"));
    } else {
      EXPECT_EQ(read_file(logs / "logging-error.txt"),
                "open log file failed: Too many levels of symbolic links (os error 40)");
    }
  }
}

// Two threads each write 200 lines of 5000 bytes. Every line read back must carry one whole body
// and the count must be 400, so no line was split or merged with another.
TEST(LogFileTest, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir tmp;
  LogFile file;
  file.set(::open((tmp / "l.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::string a(5000, 'a'), b(5000, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) file.write_line("INFO", "t", a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) file.write_line("INFO", "t", b); });
  t1.join();
  t2.join();
  std::istringstream in(read_file(tmp / "l.log"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // The body starts after the first "] ", which ends the header.
    auto body = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(body == a || body == b);
  }
  EXPECT_EQ(lines, 400);
}

// set keeps the first descriptor it gets. A later one is closed instead of replacing it, which
// F_GETFD confirms by failing with -1.
TEST(LogFileTest, SecondFileOfferedIsClosedAndFirstStays) {
  TempDir tmp;
  LogFile file;
  int first = ::open((tmp / "1.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int second = ::open((tmp / "2.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  file.set(first);
  file.set(second);
  file.write_line("INFO", "t", "m");
  EXPECT_FALSE(read_file(tmp / "1.log").empty());
  EXPECT_TRUE(read_file(tmp / "2.log").empty());
  EXPECT_EQ(fcntl(second, F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace korvanta
