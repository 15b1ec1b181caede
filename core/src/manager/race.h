// The staggered race that picks the transport to connect through: launches one transport after
// another on its own loopback HTTP port, and keeps the first that accepts connections.
#pragma once

#include "manager/services.h"
#include "platform/result.h"
#include "platform/cancellation.h"
#include "platform/runtime.h"
#include "transport/transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvanta {

struct RaceWinner {
  std::size_t index;  // position in the list given to the race
  RunningTransport transport;
};

// The transport's blocking start on the blocking pool. Abandoned while it runs, its result is
// released as soon as the start returns, which stops the processes.
rt::Task<Result<RunningTransport, TransportError>> start_transport_blocking(
    std::shared_ptr<const Transport> transport, std::uint16_t http_port);

// The pause before health check n: 2^min(n, 4) health pause bases.
std::chrono::milliseconds health_pause(const Timings& timings, unsigned n);

// `transports` is not empty. Every transport the race started is stopped unless it is the
// winner returned. Fails with "connection timed out (30s)" or "all transports failed".
rt::Task<Result<RaceWinner, TransportError>> race_transports(TransportList transports,
                                                            std::shared_ptr<const Services> services);

// The race as a connect waits for it: whichever comes first, the token's cancellation ("connection
// cancelled", the race dropped with everything it started) or the race's result.
rt::Task<Result<RaceWinner, TransportError>> race_until_cancelled(TransportList transports,
                                                                 rt::CancellationToken token,
                                                                 std::shared_ptr<const Services> services);

}  // namespace korvanta
