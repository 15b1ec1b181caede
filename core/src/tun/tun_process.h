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

// Kills the child, waits for it and deletes the configuration.
rt::Task<Result<Unit, TunError>> stop_tun(Child child, SystemTools tools);

}  // namespace korvanta
