/*
 * Connects the desktop. connect_vpn reads the state, fills the transport cache when it is empty,
 * races the transports, installs the winner, applies routing and announces the result. The lock is
 * released around each slow step. The generation read at the start is checked after each of those
 * steps, so a disconnect in between ends the connect with "connection interrupted".
 * prefetch_subscription fills the same cache at start-up with the same steps as fetch_into_cache,
 * but it only logs its failures.
 */
#include "commands/connect.h"

#include "commands/catalogue.h"
#include "commands/poller.h"
#include "commands/routing.h"
#include "commands/supervision.h"
#include "manager/events.h"
#include "manager/race.h"
#include "manager/set_connected.h"
#include "manager/status.h"
#include "platform/log.h"
#include "tray/tray_label.h"


namespace korvanta::commands {
namespace {

namespace asio = boost::asio;
constexpr auto kTarget = log::target::kCommands;

// Wraps a reason in the transport start-failure wording, so it reads like the other start errors.
std::string start_failed(std::string_view why) { return TransportError::start_failed(std::string(why)).text(); }

// Fills the cache from the stored link. Empty on success, else the failure's text.
rt::Task<std::optional<std::string>> fetch_into_cache(const CommandContext& ctx) {
  auto link = co_await load_subscription_url(ctx.services->links);
  if (!link) co_return std::string("subscription URL not set");
  auto fetched = co_await fetch_subscription(*link, ctx.services->fetch, ctx.services->timings, ctx.services->roots);
  if (!fetched) co_return display_fetch_error(fetched.error());
  auto built = co_await catalogue_of(std::move(*fetched), ctx.app, ctx.services);
  // The lock is taken only after the fetch and the build, so those slow steps never hold up other
  // commands.
  auto st = co_await ctx.state->lock();
  st->config = std::move(built.config);
  st->transports = std::move(built.transports);
  co_return std::nullopt;
}

// An absent config gives an absent pair, which the poller reads as both switches off.
std::optional<std::pair<bool, bool>> emergency_of(const std::optional<SubscriptionConfig>& config) {
  if (!config) return std::nullopt;
  return emergency_switches(*config);
}

// Under the lock, with the race won: the winner becomes the connection's transport and its
// supervision starts. Gives what routing needs.
RoutingInput install_winner(AppStateData& st, RaceWinner winner, const CommandContext& ctx, rt::Executor ex) {
  RoutingInput routing;
  // Read before the transport is moved into the state.
  bool naive = is_naive_name(winner.transport.name);
  routing.http_port = winner.transport.http_port;
  routing.socks_port = winner.transport.socks_port;
  set_connected(st, std::move(winner.transport));
  // Read after set_connected, so routing carries the generation under which this connection was
  // installed.
  routing.generation = st.generation;
  st.connected_at = std::chrono::steady_clock::now();
  st.last_emergency = emergency_of(st.config);
  routing.mode = st.proxy_mode;
  // Only a winner that is_naive_name accepts, and only in TUN mode, gets a secondary candidate
  // from the cached list.
  if (routing.mode == ProxyMode::TunMode && naive) routing.secondary_candidate = pick_secondary_transport(st.transports);
  // The task handles are stored in the state so that disconnect can abort them.
  st.monitor_task = rt::spawn(ex, monitor_connection(ctx, routing.generation), "connection monitor");
  st.poller_task = rt::spawn(ex, subscription_poller(ctx), "subscription poller");
  return routing;
}

}  // namespace

rt::Task<Result<std::string, std::string>> connect_vpn(CommandContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t generation = 0;
  bool cached = false;
  {
    auto st = co_await ctx.state->lock();
    // At this point "already connected" comes back as a success text; the same case after the
    // fetch is returned as an error.
    if (std::holds_alternative<Connected>(st->status)) co_return std::string("already connected");
    generation = st->generation;
    // A non-empty cached list skips the fetch entirely, so a stale cache is used as it stands.
    cached = !st->transports.empty();
  }
  if (!cached) {
    auto failed = co_await fetch_into_cache(ctx);
    if (failed) co_return err(std::move(*failed));
  }

  rt::CancellationToken token;
  TransportList list;
  {
    auto st = co_await ctx.state->lock();
    // Checked again because the lock was released during the fetch.
    if (std::holds_alternative<Connected>(st->status)) co_return err(start_failed("already connected"));
    // A disconnect while the link was read or the subscription fetched.
    if (st->generation != generation) co_return err(std::string("connection interrupted"));
    if (st->transports.empty()) {
      st->status = ConnectionError{"no transports configured"};
      co_return err(start_failed("no transports configured"));
    }
    // Stored in the state so that a disconnect during the race can cancel it.
    st->cancel_token = token;
    st->status = Connecting{};
    // A copy of the list of shared pointers, so the race runs without holding the lock.
    list = st->transports;
  }

  auto raced = co_await race_until_cancelled(std::move(list), token, ctx.services);

  RoutingInput routing;
  ConnectionStatus connected{.connected = true};
  {
    auto st = co_await ctx.state->lock();
    // The token is dropped whatever the outcome, so a later disconnect never cancels a race that
    // has already finished.
    st->cancel_token.reset();
    // A disconnect, or another connect, came during the race; a winner is released here.
    if (!std::holds_alternative<Connecting>(st->status) || st->generation != generation)
      co_return err(std::string("connection interrupted"));
    // The generation check above runs first, so a failed race never overwrites the state a
    // disconnect left behind.
    if (!raced) {
      std::string text = raced.error().text();
      st->status = ConnectionError{text};
      (void)emit_connection_status(*ctx.app, ConnectionStatus{.error = text});
      co_return err(std::move(text));
    }
    routing = install_winner(*st, std::move(raced).value(), ctx, ex);
    connected.protocol = st->active->name;
    connected.server = st->active->server;
  }

  // Routing runs outside the lock; an absent port means it failed.
  auto port = co_await apply_routing(ctx, routing);
  {
    // Announced only while the connection is still up, so a teardown's event is never followed
    // by a stale "connected".
    auto st = co_await ctx.state->lock();
    // is_live_connection with routing's generation catches a disconnect that came while routing
    // was being applied.
    if (!port || !is_live_connection(*st, routing.generation)) co_return err(std::string("connection interrupted"));
    (void)emit_connection_status(*ctx.app, connected);
  }
  // Started only after the announcement, with the port that routing gave back.
  rt::spawn(ex, verify_connection_task(ctx, *port, routing.generation), "connectivity check");
  update_tray_label(*ctx.app, true);
  co_return std::string("connected");
}

rt::Task<CommandAnswer> connect(CommandContext ctx) {
  auto outcome = co_await connect_vpn(std::move(ctx));
  if (!outcome) co_return err(std::move(outcome).error());
  // The success text becomes a JSON string, such as "connected".
  co_return nlohmann::ordered_json(std::move(outcome).value());
}

rt::Task<void> prefetch_subscription(CommandContext ctx) {
  auto link = co_await load_subscription_url(ctx.services->links);
  if (!link) co_return;
  log::info(kTarget, "prefetching subscription config on startup");
  auto fetched = co_await fetch_subscription(*link, ctx.services->fetch, ctx.services->timings, ctx.services->roots);
  if (!fetched) {
    log::warn(kTarget, "failed to prefetch subscription config: {}", display_fetch_error(fetched.error()));
    co_return;
  }
  auto built = co_await catalogue_of(std::move(*fetched), ctx.app, ctx.services);
  auto st = co_await ctx.state->lock();
  st->config = std::move(built.config);
  st->transports = std::move(built.transports);
  log::info(kTarget, "subscription config prefetched, transports ready");
}

}  // namespace korvanta::commands
