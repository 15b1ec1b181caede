// Copies a child's standard output or error into the log, one record per non-blank line, as a
// detached task on the runtime.
#pragma once

#include "platform/log.h"
#include "platform/process.h"
#include "platform/runtime.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <string>
#include <string_view>

namespace korvanta {

// Reads lines until the end of the stream, a read error or a line that is not valid UTF-8, and
// logs each non-blank one as "[program] line".
rt::Task<void> forward_output(boost::asio::posix::stream_descriptor stream, log::Level level,
                              std::string target, std::string program);

rt::Task<void> forward_xray_stderr(boost::asio::posix::stream_descriptor stream);
rt::Task<void> forward_xray_stdout(boost::asio::posix::stream_descriptor stream);
rt::Task<void> forward_naive_stderr(boost::asio::posix::stream_descriptor stream, std::string program);
rt::Task<void> forward_naive_stdout(boost::asio::posix::stream_descriptor stream, std::string program);

// Take the child's two pipes and start their forwarders on the current runtime, stderr first.
void spawn_xray_log_forwarders(Child& child);
void spawn_naive_log_forwarders(Child& child, std::string_view program);

// Whether the text is entirely Unicode white space (also when it is empty). False for text that
// is not valid UTF-8.
bool is_blank_line(std::string_view line);

}  // namespace korvanta
