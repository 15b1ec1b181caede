#include "commands/poller.h"

#include "commands/catalogue.h"
#include "commands/rotation.h"
#include "manager/events.h"
#include "platform/log.h"

#include <boost/asio/steady_timer.hpp>

#include <string_view>

namespace korvanta::commands {
namespace {

namespace asio = boost::asio;
constexpr auto kTarget = log::target::kCommands;

struct Switch {
  std::string_view name;  // as the log names it
  std::string_view event;
  bool was_on;
  bool is_on;
};

// Tells the page of a switch that changed; true when it was raised.
bool announce(AppHandle& app, const Switch& s) {
  if (s.is_on && !s.was_on) {
    log::warn(kTarget, "subscription poller: {} emergency mode activated", s.name);
    (void)emit_bool_event(app, s.event, true);
    return true;
  }
  if (s.was_on && !s.is_on) {
    log::info(kTarget, "subscription poller: {} emergency mode deactivated", s.name);
    (void)emit_bool_event(app, s.event, false);
  }
  return false;
}

enum class Tick { GoOn, End };

rt::Task<Tick> poll_once(const CommandContext& ctx) {
  {
    auto st = co_await ctx.state->lock();
    if (!std::holds_alternative<Connected>(st->status)) {
      log::info(kTarget, "subscription poller: not connected, exiting");
      co_return Tick::End;
    }
  }
  auto link = co_await load_subscription_url(ctx.services->links);
  if (!link) {
    log::warn(kTarget, "subscription poller: no subscription URL configured");
    co_return Tick::GoOn;
  }
  log::info(kTarget, "subscription poller: fetching updated config");
  auto fetched = co_await fetch_subscription(*link, ctx.services->fetch, ctx.services->timings, ctx.services->roots);
  if (!fetched) {
    log::warn(kTarget, "subscription poller: fetch failed: {}, will retry at next interval",
              display_fetch_error(fetched.error()));
    co_return Tick::GoOn;
  }
  auto fresh = emergency_switches(*fetched);
  auto built = co_await catalogue_of(std::move(*fetched), ctx.app, ctx.services);

  bool raised = false;
  {
    auto st = co_await ctx.state->lock();
    // An absent side counts as both switches off.
    auto old = st->last_emergency.value_or(std::pair{false, false});
    auto now = fresh.value_or(std::pair{false, false});
    raised |= announce(*ctx.app, {"CDN", event::kEmergencyCdnMode, old.first, now.first});
    raised |= announce(*ctx.app, {"whitelist", event::kEmergencyWhitelistMode, old.second, now.second});
    st->last_emergency = fresh;
    st->config = std::move(built.config);
    st->transports = std::move(built.transports);
    log::info(kTarget, "subscription poller: config updated successfully");
  }
  if (raised) {
    log::warn(kTarget, "subscription poller: emergency detected, triggering transport switch");
    co_await rotate_transport(ctx, "Emergency transport switch");
  }
  co_return Tick::GoOn;
}

}  // namespace

std::optional<std::pair<bool, bool>> emergency_switches(const SubscriptionConfig& config) {
  if (!config.emergency) return std::nullopt;
  return std::pair{config.emergency->cdn_mode, config.emergency->whitelist_mode};
}

rt::Task<void> subscription_poller(CommandContext ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once and does nothing; later ones keep to start + k intervals, and
  // one that came due while a fetch or rotation ran fires as soon as the loop waits again.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += ctx.services->timings.poller_interval;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    Tick tick = co_await poll_once(ctx);
    if (tick == Tick::End) co_return;
  }
}

}  // namespace korvanta::commands
