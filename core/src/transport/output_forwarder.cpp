#include "xray/output_forwarder.h"

#include "platform/task.h"
#include "platform/utf8_text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace korvanta {
namespace {

namespace asio = boost::asio;

void spawn_forwarder(rt::Task<void> task, std::string name) {
  auto* runtime = rt::Runtime::current();
  if (!runtime) return;
  rt::spawn(runtime->executor(), std::move(task), std::move(name));
}

}  // namespace

bool is_blank_line(std::string_view line) {
  return is_valid_utf8(line) && trim_unicode_space(line).empty();
}

rt::Task<void> forward_output(asio::posix::stream_descriptor stream, log::Level level,
                              std::string target, std::string program) {
  std::array<char, 8192> buf;
  std::string pending;
  // A line that is not valid UTF-8 ends the forwarder, like a read error.
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    if (!is_blank_line(line)) log::record(level, target, "[{}] {}", program, line);
    return true;
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!emit(std::string_view(pending).substr(start, nl - start))) co_return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  // The last line may lack its line feed.
  if (!pending.empty()) emit(pending);
}

rt::Task<void> forward_xray_stderr(asio::posix::stream_descriptor stream) {
  return forward_output(std::move(stream), log::Level::Warn, std::string(log::target::kXray), "xray");
}

rt::Task<void> forward_xray_stdout(asio::posix::stream_descriptor stream) {
  return forward_output(std::move(stream), log::Level::Info, std::string(log::target::kXray), "xray");
}

rt::Task<void> forward_naive_stderr(asio::posix::stream_descriptor stream, std::string program) {
  return forward_output(std::move(stream), log::Level::Warn, std::string(log::target::kNaive),
                        std::move(program));
}

rt::Task<void> forward_naive_stdout(asio::posix::stream_descriptor stream, std::string program) {
  return forward_output(std::move(stream), log::Level::Info, std::string(log::target::kNaive),
                        std::move(program));
}

void spawn_xray_log_forwarders(Child& child) {
  auto* runtime = rt::Runtime::current();
  if (!runtime) return;
  auto ex = runtime->executor();
  spawn_forwarder(forward_xray_stderr(child.take_stderr(ex)), "xray stderr");
  spawn_forwarder(forward_xray_stdout(child.take_stdout(ex)), "xray stdout");
}

void spawn_naive_log_forwarders(Child& child, std::string_view program) {
  auto* runtime = rt::Runtime::current();
  if (!runtime) return;
  auto ex = runtime->executor();
  spawn_forwarder(forward_naive_stderr(child.take_stderr(ex), std::string(program)),
                  std::string(program) + " stderr");
  spawn_forwarder(forward_naive_stdout(child.take_stdout(ex), std::string(program)),
                  std::string(program) + " stdout");
}

}  // namespace korvanta
