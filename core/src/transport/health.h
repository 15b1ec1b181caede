// Whether a transport's local port accepts connections.
#pragma once

#include "platform/runtime.h"

#include <cstdint>

namespace korvanta {

// One TCP connection to 127.0.0.1 at the port, closed at once; nothing is sent. No time limit
// of its own: a loopback connection completes or is refused at once.
rt::Task<bool> check_transport_health(std::uint16_t port);

}  // namespace korvanta
