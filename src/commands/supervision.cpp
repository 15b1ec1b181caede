#include "commands/supervision.h"

#include <boost/asio/steady_timer.hpp>

namespace korvanta::commands {
namespace {

namespace asio = boost::asio;

rt::Task<void> idle(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

rt::Task<void> monitor_connection(CommandContext ctx) { co_await idle(ctx.services->timings.monitor_interval); }

rt::Task<void> verify_connection_task(CommandContext, std::uint16_t) { co_return; }

}  // namespace korvanta::commands
