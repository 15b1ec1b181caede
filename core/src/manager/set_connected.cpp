/*
 * Stores a winner as active, marks Connected and raises the generation, which makes rotations
 * picked earlier stale.
 */
#include "manager/set_connected.h"

#include "platform/log.h"

namespace korvanta {

void set_connected(AppStateData& state, RunningTransport winner) {
  log::info(log::target::kManager, "Connected via {}", winner.name);
  state.active = std::move(winner);
  state.status = Connected{};
  ++state.generation;
}

}  // namespace korvanta
