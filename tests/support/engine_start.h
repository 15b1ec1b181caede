// Starts a transport as the product does: `start_transport_blocking` on the runtime, whose
// executor then runs what outlives the start.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "transport/transport.h"

#include <cstdint>
#include <memory>

namespace korvanta::testing {

// Blocks the calling thread (never the runtime's) until the start has ended.
Result<RunningTransport, TransportError> start_engine(rt::Runtime& runtime, std::shared_ptr<const Transport> transport,
                                                      std::uint16_t http_port);

}  // namespace korvanta::testing
