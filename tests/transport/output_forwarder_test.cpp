/*
 * Tests forward_output, which reads a child's output stream line by line and logs each non-blank
 * line prefixed with the program name in brackets. It also tests spawn_output_forwarders, which
 * attaches one forwarder to each of a child's two standard streams. The forward helper pushes text
 * through a pipe from a writer thread and runs one forwarder to the end of the stream on a
 * one-thread runtime.
 */
#include "transport/output_forwarder.h"

#include "platform/process.h"
#include "platform/runtime.h"
#include "support/loopback.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using testing::RecordingLogger;

// Feeds `input` through a pipe into a forwarder of standard error and gives the records logged.
std::vector<RecordingLogger::Record> forward(const std::string& input) {
  // Cleared first so that the returned records come only from this input.
  auto& logger = RecordingLogger::install();
  logger.clear();
  rt::Runtime runtime(1);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Writing from another thread lets input larger than the pipe buffer flow while the forwarder
  // drains it. Closing the write end gives the end of stream that lets block_on return.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fds[1]);
  });
  // Every record is logged at Warn under the Xray target, with "xray" as the bracketed name.
  runtime.block_on(forward_output(asio::posix::stream_descriptor(runtime.executor(), fds[0]),
                                  log::Level::Warn, std::string(log::target::kXray), "xray"));
  writer.join();
  return logger.records();
}

std::vector<std::string> messages(const std::vector<RecordingLogger::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

// Invalid UTF-8 stops forwarding for good, so the lines before it are logged and the bad line and
// everything after it are dropped. "\xd0" is a lone lead byte, and ED A0 80 encodes the surrogate
// U+D800.
TEST(OutputForwarder, LogsEachNonBlankLineAsRead) {
  const std::string long_line(20'000, 'x');
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"blank and white-space lines are skipped", "a\n\n   \n\t \r\n\r\nb\r\n", {"[xray] a", "[xray] b"}},
      {"lines are not trimmed", "  padded \t\n", {"[xray]   padded \t"}},
      {"a carriage return inside a line stays", "a\rb\n", {"[xray] a\rb"}},
      {"the last line may lack its line feed", "one\ntwo", {"[xray] one", "[xray] two"}},
      {"Unicode white space is blank too", "\u3000\u00a0\u2003\n", {}},
      {"non-ASCII text passes", "ошибка: таймаут\n", {"[xray] ошибка: таймаут"}},
      {"a line longer than the buffer stays whole", long_line + "\nend\n", {"[xray] " + long_line, "[xray] end"}},
      {"invalid UTF-8 ends the forwarder", "ok\n\xff\xfe\nafter\n", {"[xray] ok"}},
      {"a truncated sequence is invalid", "ok\n\xd0\nafter\n", {"[xray] ok"}},
      {"an encoded surrogate is invalid", "\xed\xa0\x80\nafter\n", {}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(messages(forward(c.input)), c.logged);
  }
}

TEST(OutputForwarder, EachStreamHasItsLevelUnderTheEnginesTargetAndName) {
  struct Case {
    std::string_view target;
    std::string program;
  };
  const Case cases[] = {
      {log::target::kXray, "xray"},
      {log::target::kNaive, "naive"},
      {log::target::kNaive, "naive-socks"},
  };
  auto& logger = RecordingLogger::install();
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    logger.clear();
    auto child = Child::spawn({.argv = {"sh", "-c", "echo out; echo err >&2"}});
    ASSERT_TRUE(child);
    spawn_output_forwarders(runtime.executor(), *child, c.target, c.program);
    // The two forwarders run concurrently, so the test waits for both records and then sorts them.
    // "[p] err" sorts before "[p] out", so index 0 is standard error at Warn and index 1 is
    // standard output at Info.
    ASSERT_TRUE(testing::eventually([&] { return logger.records().size() == 2; }));
    auto records = logger.records();
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.message < b.message; });
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "[" + c.program + "] err");
    EXPECT_EQ(records[1].level, log::Level::Info);
    EXPECT_EQ(records[1].message, "[" + c.program + "] out");
    for (const auto& r : records) EXPECT_EQ(r.target, c.target);
  }
}

}  // namespace
}  // namespace korvanta
