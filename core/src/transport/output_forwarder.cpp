/*
 * Turns a child's pipe into log records. Reads arrive in chunks, complete lines are cut out and
 * logged, and the tail without a line feed waits in pending for the next read.
 */
#include "transport/output_forwarder.h"

#include "platform/task.h"
#include "platform/utf8_text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace korvanta {

namespace asio = boost::asio;

rt::Task<void> forward_output(asio::posix::stream_descriptor stream, log::Level level,
                              std::string target, std::string program) {
  std::array<char, 8192> buf;
  // Bytes after the last line feed seen so far, so a line split across two reads is joined here.
  std::string pending;
  // A line that is not valid UTF-8 ends the forwarder, like a read error.
  auto emit = [&](std::string_view line) {
    // Strips one trailing carriage return so CRLF output logs cleanly. Blank or white-space-only
    // lines are skipped but do not end the forwarder.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    if (!trim_unicode_space(line).empty()) log::record(level, target, "[{}] {}", program, line);
    return true;
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // End of stream also arrives as an error code, so both cases leave the loop for the final
    // flush.
    if (ec) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!emit(std::string_view(pending).substr(start, nl - start))) co_return;
      start = nl + 1;
    }
    // Keeps only the unfinished tail. For example, a read of "a\nb" logs "a" and leaves "b".
    pending.erase(0, start);
  }
  // The last line may lack its line feed.
  if (!pending.empty()) emit(pending);
}

// The task names, such as "program stderr", tell the two forwarders apart.
void spawn_output_forwarders(const rt::Executor& ex, Child& child, std::string_view target,
                             std::string_view program) {
  const std::string name(program);
  rt::spawn(ex, forward_output(child.take_stderr(ex), log::Level::Warn, std::string(target), name),
            name + " stderr");
  rt::spawn(ex, forward_output(child.take_stdout(ex), log::Level::Info, std::string(target), name),
            name + " stdout");
}

}  // namespace korvanta
