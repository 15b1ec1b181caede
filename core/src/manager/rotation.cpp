/*
 * Moves a live connection onto another transport in three phases. rotate_active_transport picks a
 * candidate under the state lock with pick_rotation_candidate, then releases the lock while
 * start_and_check launches it on a free port and polls its health. It then locks again and swaps
 * the candidate in only if rotation_still_applies still holds. The pick records the current name,
 * port and generation, so each later check can tell whether the connection changed meanwhile.
 * Whenever that test fails, abandon stops the transport that was started.
 */
#include "manager/rotation.h"

#include "manager/jitter.h"
#include "manager/race.h"
#include "platform/log.h"
#include "transport/health.h"
#include "transport/local_ports.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = log::target::kManager;
// The pauses before the checks are 1, 2, 4, 8, then 16 six times, in health pause bases: 111 bases
// in all before jitter.
constexpr unsigned kHealthChecks = 10;

// The connection went away, or another rotation swapped first: the new transport is not wanted.
rt::Task<TransportError> abandon(RunningTransport& started, const RotationPick& pick) {
  log::info(kTarget, "Rotation to {} abandoned: the connection changed meanwhile", pick.new_name);
  co_await started.stop();
  co_return TransportError::start_failed("connection changed during rotation");
}

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Holds the lock only for this one check, so the health checks between calls run without it.
rt::Task<bool> still_applies(AppState& state, const RotationPick& pick) {
  auto st = co_await state.lock();
  co_return rotation_still_applies(*st, pick);
}

// Starts the picked transport and waits until its port answers, without the lock. Between the
// checks it looks whether the connection is still there, so that a teardown meanwhile leaves no
// new transport running for long.
rt::Task<Result<RunningTransport, TransportError>> start_and_check(const RotationPick& pick, AppState& state,
                                                                   const Timings& timings) {
  // Only one transport is started here, so unlike the race no list of ports already handed out is
  // kept.
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) co_return err(TransportError::start_failed("no free ports"));
  log::info(kTarget, "Rotating connection: {} -> {}", pick.current_name, pick.new_name);
  auto started = co_await start_transport_blocking(pick.transport, *port);
  if (!started) co_return err(std::move(started).error());
  // Each round sleeps first and tests the connection before the port, so a teardown during a pause
  // is noticed before the next health check.
  for (unsigned n = 0; n < kHealthChecks; ++n) {
    co_await sleep_for(jittered_delay(health_pause(timings, n)));
    bool applies = co_await still_applies(state, pick);
    if (!applies) {
      auto gone = co_await abandon(*started, pick);
      co_return err(std::move(gone));
    }
    bool healthy = co_await check_transport_health(*port);
    // Returns the running transport; the caller must check again under the lock, since the state
    // can change before it locks.
    if (healthy) co_return started;
  }
  log::warn(kTarget, "Rotation failed: {} health check failed, keeping {}", pick.new_name, pick.current_name);
  // After all ten checks fail, only the new transport is stopped and the current one is left as it
  // was.
  co_await started->stop();
  co_return err(TransportError::health_check_failed(fmt::format("{} health check failed during rotation", pick.new_name)));
}

}  // namespace

Result<RotationPick, TransportError> pick_rotation_candidate(AppStateData& st) {
  // Rotation needs a Connected status and at least two cached transports to choose between.
  if (!std::holds_alternative<Connected>(st.status)) return err(TransportError::start_failed("not connected"));
  if (st.transports.size() < 2) return err(TransportError::start_failed("no alternative transports"));
  RotationPick pick;
  // With no active transport, current_name stays empty and current_port unset, so every transport
  // with a non-empty name is a candidate.
  if (st.active) {
    pick.current_name = st.active->name;
    pick.current_port = st.active->http_port;
  }
  // Two servers of one kind share a display name and are never rotated between.
  std::vector<std::shared_ptr<const Transport>> candidates;
  // The filter is by name, not identity, so any transport sharing the active one's name is
  // excluded.
  for (const auto& t : st.transports)
    if (t->name() != pick.current_name) candidates.push_back(t);
  if (candidates.empty()) return err(TransportError::start_failed("no different transport available"));
  // Round robin: a counter of 5 with 2 candidates picks index 1 and leaves the counter at 6, even
  // if the rotation fails later.
  pick.transport = candidates[st.rotation_counter % candidates.size()];
  ++st.rotation_counter;
  pick.new_name = pick.transport->name();
  // set_connected raises the generation for each new connection, so a reconnect in the meantime
  // makes this pick stale.
  pick.generation = st.generation;
  return pick;
}

bool rotation_still_applies(const AppStateData& st, const RotationPick& pick) {
  if (!is_live_connection(st, pick.generation)) return false;
  // With no active transport now, the pick holds only if none was recorded when it was made;
  // otherwise the port and name must both match.
  if (!st.active) return !pick.current_port;
  return pick.current_port == st.active->http_port && pick.current_name == st.active->name;
}

rt::Task<Result<AppState::Ref, TransportError>> rotate_active_transport(std::shared_ptr<AppState> state,
                                                                        std::shared_ptr<const Services> services) {
  RotationPick pick;
  {
    // The braces release the lock before start_and_check, so a disconnect or a status query can
    // proceed during the health checks.
    auto st = co_await state->lock();
    auto picked = pick_rotation_candidate(*st);
    if (!picked) co_return err(std::move(picked).error());
    pick = std::move(picked).value();
  }
  auto started = co_await start_and_check(pick, *state, services->timings);
  if (!started) co_return err(std::move(started).error());

  // This lock is not released here: the guard is returned to the caller.
  auto st = co_await state->lock();
  if (!rotation_still_applies(*st, pick)) {
    auto gone = co_await abandon(*started, pick);
    co_return err(std::move(gone));
  }
  // The old transport is taken out of the state and stopped while the lock is held, before the new
  // one is stored.
  if (auto old = std::exchange(st->active, std::nullopt)) co_await old->stop();
  log::info(kTarget, "Rotation complete: now connected via {}", pick.new_name);
  st->active = std::move(started).value();
  co_return std::move(st);
}

}  // namespace korvanta
