/*
 * Starts a transport by blocking the caller on the runtime until `start_transport_blocking`
 * finishes. The result is wrapped in `std::optional` inside a coroutine, because `block_on` needs
 * a value type it can default-construct, and it is unwrapped again after the wait.
 */
#include "support/engine_start.h"

#include "manager/race.h"

#include <optional>

namespace korvanta::testing {
namespace {

// block_on needs a default-constructible value.
rt::Task<std::optional<Result<RunningTransport, TransportError>>> started(std::shared_ptr<const Transport> t,
                                                                          std::uint16_t port) {
  co_return co_await start_transport_blocking(std::move(t), port);
}

}  // namespace

Result<RunningTransport, TransportError> start_engine(rt::Runtime& runtime, std::shared_ptr<const Transport> transport,
                                                      std::uint16_t http_port) {
  // Dereferencing the optional gives the Result that `started` produced, moved out so the caller
  // owns it.
  return std::move(*runtime.block_on(started(std::move(transport), http_port)));
}

}  // namespace korvanta::testing
