// hev-socks5-tunnel: started with its configuration, checked once after the health delay,
// its output drained for as long as it runs, and the desktop's traffic routed into its device.
#pragma once

#include "platform/process.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/system_tools.h"
#include "platform/timings.h"
#include "tun/tun_error.h"

#include <cstdint>
#include <filesystem>

namespace korvanta {

// The running child, killed when the handle is dropped.
rt::Task<Result<Child, TunError>> start_tun(std::filesystem::path program, std::uint16_t socks_port,
                                            SystemTools tools, Timings timings);

// Kills the child, waits for it and deletes the configuration. A child that has already ended is
// not killed again: only the configuration and the marker go.
rt::Task<Result<Unit, TunError>> stop_tun(Child child, SystemTools tools);
// The same, blocking the calling thread: for the exit, which runs on the main thread.
Result<Unit, TunError> stop_tun_blocking(Child child, const SystemTools& tools);

// The end of the running child as an event apart from its handle: it watches a pidfd of its own,
// so the handle may move, be stopped or be dropped meanwhile, and only its holder reaps it. Made
// while the caller holds the unreaped child; ends at once when the child has already ended or its
// end cannot be watched.
rt::Task<void> tun_ended(rt::Executor ex, Child& child);

}  // namespace korvanta
