#include "platform/process.h"
#include "platform/runtime.h"
#include "support/recording_logger.h"
#include "xray/output_forwarder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using testing::RecordingLogger;

// Feeds `input` through a pipe into the forwarder made by `make` and gives the messages logged.
template <class Make>
std::vector<RecordingLogger::Record> forward(const std::string& input, Make make) {
  auto& logger = RecordingLogger::install();
  logger.clear();
  rt::Runtime runtime(1);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fds[1]);
  });
  runtime.block_on(make(asio::posix::stream_descriptor(runtime.executor(), fds[0])));
  writer.join();
  return logger.records();
}

std::vector<std::string> messages(const std::vector<RecordingLogger::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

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
    EXPECT_EQ(messages(forward(c.input, forward_xray_stderr)), c.logged);
  }
}

TEST(OutputForwarder, EachFamilyMemberHasItsLevelTargetAndName) {
  struct Case {
    std::function<rt::Task<void>(asio::posix::stream_descriptor)> make;
    log::Level level;
    std::string_view target;
    std::string message;
  };
  const Case cases[] = {
      {forward_xray_stderr, log::Level::Warn, log::target::kXray, "[xray] hello"},
      {forward_xray_stdout, log::Level::Info, log::target::kXray, "[xray] hello"},
      {[](auto s) { return forward_naive_stderr(std::move(s), "naive"); }, log::Level::Warn,
       log::target::kNaive, "[naive] hello"},
      {[](auto s) { return forward_naive_stdout(std::move(s), "naive-socks"); }, log::Level::Info,
       log::target::kNaive, "[naive-socks] hello"},
  };
  for (const auto& c : cases) {
    auto records = forward("hello\n", c.make);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, c.target);
    EXPECT_EQ(records[0].message, c.message);
  }
}

}  // namespace
}  // namespace korvanta
