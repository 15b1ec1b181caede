/*
 * After a configured delay, builds an updater from the services' settings and checks once, logging
 * the outcome. Any failure produces only a warning, and nothing is retried.
 */
#include "lib/startup_update.h"

#include "platform/log.h"
#include "updater/updater.h"

#include <boost/asio/steady_timer.hpp>

namespace korvanta {
namespace {

constexpr std::string_view kTarget = log::target::kDesktop;

}  // namespace

rt::Task<void> check_update_on_startup(CommandContext ctx) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ctx.services->timings.startup_update_check_delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto made = co_await updater::create_updater(ctx.services->updater, ctx.services->timings, ctx.services->roots);
  if (!made) {
    log::warn(kTarget, "Updater not available: {}", made.error());
    co_return;
  }
  const updater::Updater updater = std::move(*made);
  // There are three outcomes: an error, a release found (its version is logged) or none, which is
  // logged as up to date.
  auto checked = co_await updater.check();
  if (!checked) {
    log::warn(kTarget, "Update check failed: {}", checked.error());
  } else if (*checked) {
    log::info(kTarget, "Update available: {}", (*checked)->version);
  } else {
    log::info(kTarget, "App is up to date");
  }
}

}  // namespace korvanta
