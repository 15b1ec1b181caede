#include "manager/race.h"

#include "manager/jitter.h"
#include "manager/last_winner.h"
#include "platform/log.h"
#include "platform/task.h"
#include "transport/health.h"
#include "transport/local_ports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace korvanta {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = log::target::kManager;

// What one race shares with its attempts. Everything runs on the one engine thread, so a plain
// record serves as the winner channel.
struct RaceState {
  explicit RaceState(rt::Executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  std::deque<RaceWinner> messages;
  std::size_t live_attempts = 0;
  bool closed = false;  // the race is over: a late healthy transport is dropped at once
  asio::steady_timer wake;

  void send(std::size_t index, RunningTransport t) {
    if (closed) return;
    messages.push_back({index, std::move(t)});
    wake.cancel();
  }
};

// Counts an attempt as live for as long as its frame exists, however it ends.
struct LiveAttempt {
  std::shared_ptr<RaceState> race;
  explicit LiveAttempt(std::shared_ptr<RaceState> r) : race(std::move(r)) { ++race->live_attempts; }
  ~LiveAttempt() {
    --race->live_attempts;
    race->wake.cancel();
  }
  LiveAttempt(const LiveAttempt&) = delete;
  LiveAttempt& operator=(const LiveAttempt&) = delete;
};

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

rt::Task<void> run_transport_attempt(std::size_t index, std::shared_ptr<const Transport> transport,
                                     std::shared_ptr<RaceState> race, std::uint16_t port,
                                     std::shared_ptr<const Services> services) {
  LiveAttempt live(race);
  const std::string name = transport->name();
  auto started = co_await start_transport_blocking(std::move(transport), port);
  if (!started) {
    log::warn(kTarget, "Happy eyeballs: {} spawn failed: {}", name, started.error().text());
    co_return;
  }
  for (unsigned n = 0; n < 10; ++n) {
    co_await sleep_for(jittered_delay(health_pause(services->timings, n)));
    bool healthy = co_await check_transport_health(port);
    if (healthy) {
      log::info(kTarget, "Happy eyeballs: {} connected on port {}", name, port);
      race->send(index, std::move(started).value());
      co_return;
    }
  }
  log::warn(kTarget, "Happy eyeballs: {} health check failed", name);
}

// The first free HTTP port; ports already handed to this race's attempts are passed over, since
// their engines may not have bound them yet.
std::optional<std::uint16_t> pick_port(const std::vector<std::uint16_t>& taken) {
  for (std::uint32_t p = kHttpPortFirst; p <= kHttpPortLast; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    if (std::find(taken.begin(), taken.end(), port) == taken.end() && probe_port(port)) return port;
  }
  return std::nullopt;
}

// Launches in order until a winner has arrived, then waits for the first message or for every
// attempt to end.
rt::Task<Result<RaceWinner, TransportError>> inner_race(std::vector<LaunchEntry> entries,
                                                       std::shared_ptr<RaceState> race,
                                                       std::vector<rt::TaskHandle>& attempts,
                                                       std::shared_ptr<const Services> services) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint16_t> ports;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    if (!race->messages.empty()) break;
    auto port = pick_port(ports);
    if (!port) continue;
    ports.push_back(*port);
    attempts.push_back(rt::spawn(ex,
                                 run_transport_attempt(entries[p].index, entries[p].transport, race, *port,
                                                       services),
                                 fmt::format("race attempt {}", entries[p].index)));
    if (p + 1 < entries.size()) co_await sleep_for(jittered_delay(services->timings.race_stagger));
  }
  while (race->messages.empty() && race->live_attempts > 0) {
    race->wake.expires_at(asio::steady_timer::time_point::max());
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wake-up timer is cancelled both to notify and when the race itself is abandoned.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return err(TransportError::start_failed("connection cancelled"));
  }
  if (race->messages.empty()) co_return err(TransportError::start_failed("all transports failed"));
  RaceWinner winner = std::move(race->messages.front());
  race->messages.pop_front();
  co_return winner;
}

// Ends the race whichever way it is left: no further transport is accepted, queued ones are
// dropped, and the attempts still running are aborted (each stops what it started).
struct RaceEnd {
  std::shared_ptr<RaceState> race;
  std::vector<rt::TaskHandle>& attempts;
  ~RaceEnd() {
    race->closed = true;
    race->messages.clear();
    for (const auto& a : attempts) a.abort();
  }
};

}  // namespace

std::chrono::milliseconds health_pause(const Timings& timings, unsigned n) {
  return timings.health_pause_base * (1u << std::min(n, 4u));
}

rt::Task<Result<RunningTransport, TransportError>> start_transport_blocking(
    std::shared_ptr<const Transport> transport, std::uint16_t http_port) {
  // What outlives the start waits on this task's own runtime.
  auto ex = co_await asio::this_coro::executor;
  auto job = [transport = std::move(transport), http_port, ex]() mutable noexcept
      -> Result<RunningTransport, TransportError> {
    try {
      auto started = transport->start(ex, http_port);
      transport.reset();
      return started;
    } catch (const std::exception& e) {
      return err(TransportError::start_failed(fmt::format("spawn task panicked: {}", e.what())));
    } catch (...) {
      return err(TransportError::start_failed("spawn task panicked: unknown error"));
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<RaceWinner, TransportError>> race_transports(TransportList transports,
                                                            std::shared_ptr<const Services> services) {
  auto ex = co_await asio::this_coro::executor;
  const LastWinner& last = *services->last_winner;
  auto entries = build_launch_list(transports, last, unix_millis(services->clock.now()));
  auto race = std::make_shared<RaceState>(ex);
  std::vector<rt::TaskHandle> attempts;
  RaceEnd end{race, attempts};

  asio::steady_timer limit(ex, services->timings.race_limit);
  auto inner = inner_race(std::move(entries), race, attempts, services);
  auto outcome = co_await (std::move(inner) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return err(TransportError::start_failed("connection timed out (30s)"));
  auto result = std::move(std::get<0>(outcome));
  if (result) services->last_winner->set(result->index, unix_millis(services->clock.now()));
  co_return result;
}

rt::Task<Result<RaceWinner, TransportError>> race_until_cancelled(TransportList transports,
                                                                 rt::CancellationToken token,
                                                                 std::shared_ptr<const Services> services) {
  auto cancelled = token.cancelled();
  auto race = race_transports(std::move(transports), std::move(services));
  auto outcome = co_await (std::move(cancelled) || std::move(race));
  if (outcome.index() == 0) co_return err(TransportError::start_failed("connection cancelled"));
  co_return std::move(std::get<1>(outcome));
}

}  // namespace korvanta
