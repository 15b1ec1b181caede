// Moving a live connection to another transport of the cached list. The candidate is chosen under
// the lock, started and checked without it, and swapped in only while the connection it was chosen
// for is still the live one: a disconnect or a status query never waits for the health checks.
#pragma once

#include "manager/app_state.h"
#include "manager/services.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "transport/transport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvanta {

struct RotationPick {
  std::shared_ptr<const Transport> transport;
  std::string new_name;
  // What the pick was made against; the swap happens only while these still hold.
  std::string current_name;                     // empty when there was no active transport
  std::optional<std::uint16_t> current_port;    // the active transport's HTTP port
  std::uint64_t generation = 0;
};

// The checks of the state and the round-robin step (the counter advances with every pick). The
// caller holds the lock.
Result<RotationPick, TransportError> pick_rotation_candidate(AppStateData& state);

// Whether the connection and its active transport are still the ones `pick` was made against.
bool rotation_still_applies(const AppStateData& state, const RotationPick& pick);

// On success the new transport is the active one, the old one has been stopped, and the lock is
// still held, so the caller can move the routing over before anything else sees the state. On
// failure nothing but the counter has changed and a new transport that was started is stopped.
rt::Task<Result<AppState::Ref, TransportError>> rotate_active_transport(std::shared_ptr<AppState> state,
                                                                        std::shared_ptr<const Services> services);

}  // namespace korvanta
