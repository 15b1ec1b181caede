// Copies a child's standard output or error into the log, one record per non-blank line, as a
// detached task on the runtime. Both engines log their programs' output through it.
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

// Takes the child's two pipes and starts their forwarders on `ex`, stderr first: standard error is
// logged as warnings, standard output as information, both under `target`.
void spawn_output_forwarders(const rt::Executor& ex, Child& child, std::string_view target,
                             std::string_view program);

}  // namespace korvanta
