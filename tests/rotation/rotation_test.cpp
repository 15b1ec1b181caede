/*
 * Tests moving a live connection from one transport to another. Picking the next transport is
 * checked on a bare AppStateData. The other tests connect through fake transports with
 * RotationRig, call rotate, and then check the processes, the desktop proxy, the emitted events,
 * the logs and, in TUN mode, the tunnel and host routes in a private network namespace. A failed
 * rotation must leave the old connection answering and the counter as the cases expect. A
 * disconnect during health checks must leave nothing of the rotation running. TUN cases restore
 * the namespace's default route after each case and each test.
 */
#include "commands/catalogue.h"
#include "commands/disconnect.h"
#include "commands/rotation.h"
#include "manager/rotation.h"
#include "proxy/gsettings.h"
#include "rotation/rotation_rig.h"
#include "support/netns/private_netns.h"
#include "support/script_file.h"
#include "transport/local_ports.h"
#include "tun/bridge_host.h"
#include "tun/route_exclusion.h"
#include "tun/tun_process.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Fake;
using testing::port_answers;
using testing::ProxySettings;

constexpr auto kManager = log::target::kManager;
constexpr auto kCommands = log::target::kCommands;

// A transport that is never started: only its name counts.
class NameOnly : public Transport {
 public:
  explicit NameOnly(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Starting always fails, so any path that tries to start one of these ends in a start error,
  // never in a process.
  Result<RunningTransport, TransportError> start(const rt::Executor&, std::uint16_t) const override {
    return err(TransportError::start_failed("not startable"));
  }

 private:
  std::string name_;
};

// The cases pin the pick as an index equal to the counter modulo the number of transports whose
// name differs from the active one, with the counter then incremented. For example, X,A,B with X
// active leaves A,B, and counter 0 picks A. UINT64_MAX mod 2 is 1, so it picks B, and the counter
// wraps to 0. A failed pick leaves the counter unchanged.
TEST(RotationPick, CandidatesAndCounter) {
  struct Case {
    const char* why;
    std::vector<std::string> list;
    std::optional<std::string> active;
    ConnectionState status;
    std::uint64_t counter;
    std::string picked;  // or the error text
    std::uint64_t counter_after;
  };
  // Every failed pick's text starts with this prefix followed by the reason.
  const std::string failed = "failed to start transport: ";
  const Case cases[] = {
      {"X active, counter 0", {"X", "A", "B"}, "X", Connected{}, 0, "A", 1},
      {"A active, counter 1", {"X", "A", "B"}, "A", Connected{}, 1, "B", 2},
      {"B active, counter 2", {"X", "A", "B"}, "B", Connected{}, 2, "X", 3},
      {"equal names are skipped", {"X", "X", "A"}, "X", Connected{}, 5, "A", 6},
      {"no active transport: every name counts", {"X", "A"}, std::nullopt, Connected{}, 1, "A", 2},
      {"the counter wraps past 2^64", {"X", "A", "B"}, "X", Connected{}, UINT64_MAX, "B", 0},
      {"every transport has the active name", {"X", "X"}, "X", Connected{}, 3,
       failed + "no different transport available", 3},
      {"one transport", {"A"}, "X", Connected{}, 0, failed + "no alternative transports", 0},
      {"empty list", {}, "X", Connected{}, 0, failed + "no alternative transports", 0},
      {"connecting", {"X", "A"}, "X", Connecting{}, 0, failed + "not connected", 0},
      {"error", {"X", "A"}, "X", ConnectionError{"x"}, 0, failed + "not connected", 0},
  };
  for (const auto& c : cases) {
    // Each case builds its own state, so no counter or list leaks from one case into the next.
    AppStateData st;
    for (const auto& n : c.list) st.transports.push_back(std::make_shared<NameOnly>(n));
    if (c.active) {
      st.active.emplace();
      st.active->name = *c.active;
    }
    st.status = c.status;
    st.rotation_counter = c.counter;
    auto pick = pick_rotation_candidate(st);
    // The success name and the error text share one column, so one comparison covers both
    // outcomes.
    EXPECT_EQ(pick ? pick->new_name : pick.error().text(), c.picked) << c.why;
    EXPECT_EQ(st.rotation_counter, c.counter_after) << c.why;
  }
}

// These helpers read through state(), so they are only for the test thread while no rotation or
// disconnect holds the state.
class Rotation : public testing::RotationRig {
 protected:
  ProxySettings proxy() const { return desktop.http(); }
  std::uint16_t active_port() { return state()->active->http_port; }
  std::string active_name() { return state()->active->name; }
};

// Three rotations from X must cycle through A, B, X. Each must stop the old processes, move the
// desktop's HTTP and HTTPS proxy to the new port, and emit exactly two events.
TEST_F(Rotation, SystemProxyRoundRobin) {
  auto x = transport("X", "203.0.113.10");
  auto a = transport("A", "203.0.113.11");
  auto b = transport("B", "203.0.113.12");
  connect_through(x, {x, a, b});
  state()->proxy_mode = ProxyMode::SystemProxy;
  ASSERT_TRUE(services->proxy->set(active_port()));

  const std::string names[] = {"A", "B", "X"};
  const std::string hosts[] = {"203.0.113.11", "203.0.113.12", "203.0.113.10"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    // A fresh handle per round keeps app->events() to this rotation's events alone. ctx.app must
    // point at it too, because the rotation reports through ctx.
    app = std::make_shared<testing::RecordingAppHandle>();
    ctx.app = app;
    const auto before = started->starts();
    // The last start is the transport now serving, whose processes must all be gone once the
    // rotation ends.
    const auto old = before.back();
    const std::string old_name = active_name();
    rotate();

    EXPECT_EQ(active_name(), names[i]);
    EXPECT_EQ(state()->rotation_counter, static_cast<std::uint64_t>(i + 1));
    auto now = started->starts().back();
    EXPECT_EQ(now.name, names[i]);
    EXPECT_EQ(now.http_port, active_port());
    EXPECT_TRUE(port_answers(now.http_port));
    for (pid_t pid : old.pids) EXPECT_FALSE(testing::process_alive(pid)) << "old transport still runs";
    EXPECT_EQ(proxy().mode, "manual");
    EXPECT_EQ(proxy().port, now.http_port);
    EXPECT_EQ(desktop.https().port, now.http_port);

    auto seen = app->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "tun-active");
    EXPECT_EQ(seen[0].payload, R"({"active":false,"mode":"system-proxy"})");
    EXPECT_EQ(seen[1].name, "connection-status");
    auto status = nlohmann::json::parse(seen[1].payload);
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["protocol"], names[i]);
    EXPECT_EQ(status["server"], hosts[i]);
    // connect_through left 42 s of uptime. At least that much shows the rotation keeps the
    // connection's uptime rather than restarting it.
    EXPECT_GE(status["uptime_secs"].get<int>(), 42);
    EXPECT_TRUE(status["error"].is_null());
    // The exit address stored at connect survives the rotation unchanged.
    EXPECT_EQ(status["exit_ip"], "198.51.100.1");
    EXPECT_TRUE(logs.contains("Rotating connection: " + old_name + " -> " + names[i]));
    EXPECT_TRUE(logs.contains("Rotation complete: now connected via " + names[i]));
  }
  EXPECT_THAT(messages(log::Level::Info, kCommands),
              ::testing::Contains("Scheduled rotation: connection rotated successfully"));
  auto st = state();
  EXPECT_TRUE(std::holds_alternative<Connected>(st->status));
  EXPECT_EQ(st->generation, 7u) << "a rotation is the same connection";
  EXPECT_EQ(st->exit_ip, "198.51.100.1");
  EXPECT_TRUE(app->tray_labels().empty());
}

// The silent fake starts but never answers. The health check must fail, stop S, and keep X serving
// on its old port with the proxy untouched and no events.
TEST_F(Rotation, NewTransportThatNeverAnswersLeavesTheOldConnection) {
  auto x = transport("X", "203.0.113.10");
  auto s = transport("S", "203.0.113.13", Fake::Silent);
  connect_through(x, {x, s});
  ASSERT_TRUE(services->proxy->set(active_port()));
  const auto old = started->starts().back();
  rotate("Scheduled rotation");

  ASSERT_EQ(started->starts().size(), 2u);
  const auto tried = started->starts().back();
  EXPECT_EQ(tried.name, "S");
  for (pid_t pid : tried.pids) EXPECT_FALSE(testing::process_alive(pid)) << "the new transport still runs";
  EXPECT_EQ(active_name(), "X");
  EXPECT_TRUE(port_answers(old.http_port));
  EXPECT_EQ(proxy().port, old.http_port);
  // The counter still moves to 1: the pick succeeded before the health check failed.
  EXPECT_EQ(state()->rotation_counter, 1u);
  EXPECT_TRUE(app->events().empty());
  EXPECT_THAT(messages(log::Level::Warn, kManager),
              ElementsAre("Rotation failed: S health check failed, keeping X"));
  EXPECT_THAT(messages(log::Level::Warn, kCommands),
              ElementsAre("Scheduled rotation: rotation failed: health check failed: S health check failed during "
                          "rotation"));
}

// After a connect with an empty list, each case writes its own transport list into the state.
// Neither case may start anything or change the counter.
TEST_F(Rotation, NothingToRotateTo) {
  struct Case {
    const char* why;
    std::vector<std::string> names;
    std::string warning;
  } cases[] = {
      {"one transport", {"X"}, "Emergency transport switch: rotation failed: failed to start transport: no alternative transports"},
      {"all of one name", {"X", "X"},
       "Emergency transport switch: rotation failed: failed to start transport: no different transport available"},
  };
  auto x = transport("X", "203.0.113.10");
  connect_through(x, {});
  const auto port = active_port();
  for (const auto& c : cases) {
    logs.clear();
    TransportList list;
    // transport() only creates a transport. The single start counted afterwards is X's from the
    // connect.
    for (const auto& n : c.names) list.push_back(transport(n, "203.0.113.10"));
    state()->transports = list;
    rotate("Emergency transport switch");
    EXPECT_THAT(messages(log::Level::Warn, kCommands), ElementsAre(c.warning)) << c.why;
    EXPECT_EQ(state()->rotation_counter, 0u) << c.why;
  }
  EXPECT_EQ(started->starts().size(), 1u);
  EXPECT_EQ(active_port(), port);
  EXPECT_TRUE(port_answers(port));
  EXPECT_TRUE(app->events().empty());
  // This test never set the desktop proxy, and a failed pick must not touch it.
  EXPECT_EQ(proxy().mode, "none");
}

// A disconnect while the new transport is in its health checks: it does not wait for them, and
// nothing of the rotation is left running.
class RotationThenDisconnect : public Rotation {
 protected:
  // The cached list is X and a silent S, so the rotation always picks S and then stays in S's
  // health checks.
  void SetUp() override {
    Rotation::SetUp();
    x = transport("X", "203.0.113.10");
    connect_through(x, {x, transport("S", "203.0.113.13", Fake::Silent)});
    ASSERT_TRUE(services->proxy->set(active_port()));
  }
  // Starts the rotation as a task, and gives back once the new transport has started.
  rt::TaskHandle rotation_started() {
    // The rotation runs as a spawned task so the test thread can disconnect while the rotation is
    // still in its checks.
    auto task = rt::spawn(runtime.executor(), commands::rotate_transport(ctx, "Scheduled rotation"), "rotation");
    // Two starts means X from the connect and S from this rotation.
    EXPECT_TRUE(started->wait_for(2));
    return task;
  }
  void disconnect_and_check(const rt::TaskHandle& rotation) {
    const auto old = started->starts().front();
    const auto tried = started->starts().back();
    // The lock is free while the checks run: that is what lets the disconnect through.
    EXPECT_TRUE(ctx.state->try_lock());
    // The disconnect must finish on its own, without joining the rotation.
    EXPECT_EQ(runtime.block_on(commands::disconnect_vpn(ctx)), "disconnected");
    // The rotation is joined only afterwards, so whether an abort or its own check ended it, it
    // must end.
    runtime.block_on(rotation.join());
    for (pid_t pid : tried.pids) EXPECT_TRUE(testing::process_gone(pid)) << "the new transport still runs";
    for (pid_t pid : old.pids) EXPECT_FALSE(testing::process_alive(pid)) << "the old transport still runs";
    auto st = state();
    EXPECT_FALSE(st->active);
    EXPECT_TRUE(std::holds_alternative<Disconnected>(st->status));
    EXPECT_EQ(proxy().mode, "none");
    // The rotation itself emits nothing. The one event is the disconnect's connection-status.
    EXPECT_EQ(event_names(), std::vector<std::string>{"connection-status"}) << "only the disconnect's";
  }
  std::shared_ptr<const Transport> x;
};

TEST_F(RotationThenDisconnect, InsideTheMonitorTaskIsAborted) {
  // Pauses far longer than the test: only the abort ends the rotation.
  services->timings.health_pause_base = 1h;
  auto rotation = rotation_started();
  // Recorded as the monitor task, the rotation is what the disconnect aborts. Aborted that way, it
  // logs no outcome under its reason.
  state()->monitor_task = rotation;
  disconnect_and_check(rotation);
  EXPECT_FALSE(logs.contains("Scheduled rotation: rotation"));
}

// Unregistered and with the default pauses, the rotation finds at its next check that the
// connection changed, and it logs its own abandonment.
TEST_F(RotationThenDisconnect, OnItsOwnEndsAtTheNextCheck) {
  auto rotation = rotation_started();
  disconnect_and_check(rotation);
  EXPECT_TRUE(logs.contains("Rotation to S abandoned: the connection changed meanwhile"));
  EXPECT_TRUE(logs.contains("Scheduled rotation: rotation failed: failed to start transport: connection changed "
                            "during rotation"));
}

// TUN mode before the rotation: the real `ip` in the binary's namespace and the fake tunnel
// creating tun0.
class TunRotation : public Rotation {
 protected:
  void SetUp() override {
    Rotation::SetUp();
    // Cases that need the real `ip` skip here rather than fail on machines without a private
    // namespace.
    if (!testing::netns_ready()) GTEST_SKIP() << "no private network namespace: " << testing::netns_problem();
    fs::create_directories(dir / "res" / "binaries");
    // Each mode of the fake tunnel gets its own link. use_tunnel then switches between them by
    // rewriting only the wrapper script.
    for (const char* mode : {"tun", "exit1"})
      fs::create_symlink(KORVANTA_FAKE_HEV, dir / ("hev-socks5-tunnel-" + std::string(mode)));
    app->set_resource_dir(dir / "res");
    use_tunnel("tun");
  }
  void TearDown() override {
    // The host routes for X and A and the default route are put back, so the next test starts from
    // the namespace's usual routes.
    if (testing::netns_ready()) {
      for (const char* host : {"203.0.113.10", "203.0.113.11"}) testing::netns_ip(std::string("route del ") + host);
      testing::netns_ip("route replace default via 10.200.0.1 dev veth0");
    }
  }
  // What resolve_binary finds as hev-socks5-tunnel runs the fake in `mode`.
  void use_tunnel(const std::string& mode) {
    // The wrapper execs the link with all its arguments. Any later tunnel start runs whichever
    // mode was chosen last.
    testing::write_script(dir / "res" / "binaries" / "hev-socks5-tunnel",
                          "exec '" + (dir / ("hev-socks5-tunnel-" + mode)).string() + "' \"$@\"\n");
  }
  // Connected over X in TUN mode, as a connect leaves it, with a secondary Xray beside.
  void connect_tun(std::shared_ptr<const Transport> next) {
    // Order matters: the tunnel needs X's SOCKS port, X's exclusion route must exist before the
    // secondary starts, and only then are the tunnel and exclusion stored in the state for the
    // rotation to find.
    auto x = transport("X", "203.0.113.10");
    connect_through(x, {x, next});
    auto socks = *state()->active->socks_port;
    auto tunnel = std::move(*runtime.block_on(tun_started(socks)));
    ASSERT_TRUE(tunnel) << display_tun_error(tunnel.error());
    auto ip = boost::asio::ip::make_address("203.0.113.10");
    ASSERT_TRUE(add_route_exclusion(ip, boost::asio::ip::make_address(testing::kNetnsGateway4), services->tools));
    connect_through_secondary();
    auto st = state();
    // The pid is read before the Child moves into the state.
    tunnel_pid = tunnel->pid();
    st->tun_process = std::move(tunnel).value();
    st->route_exclusion = ip;
    ASSERT_TRUE(has_tun0());
  }
  rt::Task<std::optional<Result<Child, TunError>>> tun_started(std::uint16_t socks) {
    co_return co_await start_tun(commands::resolve_binary(*app, "hev-socks5-tunnel"), socks, services->tools,
                                 services->timings);
  }
  void connect_through_secondary() {
    auto running = start_answering(transport("Secondary", "203.0.113.10"));
    ASSERT_TRUE(running);
    secondary_pids = started->starts().back().pids;
    state()->secondary_xray = std::move(*running);
  }
  // The leading space and trailing colon match the interface name itself in one-line `ip` output,
  // not a longer name ending in it.
  static bool has_tun0() { return testing::netns_ip("-o link show").find(" tun0:") != std::string::npos; }
  static bool has_route(const std::string& host) {
    // A host route through the namespace gateway is what a route exclusion adds.
    return testing::netns_ip("route show " + host).find("via 10.200.0.1") != std::string::npos;
  }

  pid_t tunnel_pid = -1;
  std::vector<pid_t> secondary_pids;
};

// Each case rotates from X to A in TUN mode. Either the tunnel and the exclusion move to A, or the
// client falls back to the system proxy on A's port. For example, a NoSocks A gives a fallback
// event, then tun-active false, a manual proxy, and no tun0.
TEST_F(TunRotation, TunnelAndRoutesMoveOrFallBack) {
  const std::string no_socks = R"(tun-fallback {"reason":"Новый транспорт не поддерживает SOCKS5 — TUN не восстановлен."})";
  struct Case {
    const char* why;
    Fake next;
    const char* tunnel_mode;  // the fake the tunnel's restart runs
    bool own_proxy_before;    // the desktop's proxy was the client's own while TUN ran
    bool no_gateway;
    std::vector<std::string> events;  // before "connection-status"; each the start of one
    bool tun_again;
    std::string proxy_mode;
  } cases[] = {
      {"tunnel back", Fake::Serve, "tun", false, false, {R"(tun-active {"active":true,"mode":"tun"})"}, true, "none"},
      {"tunnel back, own proxy unset", Fake::Serve, "tun", true, false, {R"(tun-active {"active":true,"mode":"tun"})"},
       true, "none"},
      {"no SOCKS5 port", Fake::NoSocks, "tun", false, false,
       {no_socks, R"(tun-active {"active":false,"mode":"system-proxy"})"}, false, "manual"},
      {"tunnel does not start", Fake::Serve, "exit1", false, false,
       {"tun-fallback {\"reason\":\"TUN не запустился после ротации: failed to start TUN: exit code: exit status: 1",
        R"(tun-active {"active":false,"mode":"system-proxy"})"},
       false, "manual"},
      {"no default gateway: silently the proxy", Fake::Serve, "tun", false, true,
       {R"(tun-active {"active":false,"mode":"system-proxy"})"}, false, "manual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    start_afresh();
    use_tunnel("tun");
    connect_tun(transport("A", "203.0.113.11", c.next));
    // A failed ASSERT inside connect_tun only leaves that helper, so this stops the test before it
    // works on a half-built connection.
    if (HasFatalFailure()) return;
    if (c.own_proxy_before) {
      ASSERT_TRUE(services->proxy->set(active_port()));
    }
    // Switched only after connecting, so the connect's tunnel ran in "tun" mode and only the
    // restart after the rotation sees this case's mode.
    use_tunnel(c.tunnel_mode);
    // Without a default route there is no gateway for A's exclusion. The case expects a quiet
    // fallback to the proxy with no tun-fallback event.
    if (c.no_gateway) testing::netns_ip("route del default");

    rotate();

    auto now = started->starts().back();
    ASSERT_EQ(now.name, "A");
    auto expected = c.events;
    auto seen = events();
    // The events are each case's expected ones plus the final connection-status.
    ASSERT_EQ(seen.size(), expected.size() + 1) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_THAT(seen[i], ::testing::StartsWith(expected[i]));
    EXPECT_EQ(event_names().back(), "connection-status");
    EXPECT_FALSE(testing::process_alive(tunnel_pid)) << "the old tunnel still runs";
    for (pid_t pid : secondary_pids) EXPECT_FALSE(testing::process_alive(pid)) << "the secondary Xray still runs";
    // X's exclusion must be gone in every case, whether or not the tunnel came back.
    EXPECT_FALSE(has_route("203.0.113.10"));
    EXPECT_EQ(has_route("203.0.113.11"), c.tun_again);
    EXPECT_EQ(has_tun0(), c.tun_again);
    auto st = state();
    EXPECT_EQ(st->tun_process.has_value(), c.tun_again);
    EXPECT_EQ(st->route_exclusion.has_value(), c.tun_again);
    EXPECT_FALSE(st->secondary_xray);
    EXPECT_EQ(st->active->name, "A");
    EXPECT_EQ(proxy().mode, c.proxy_mode);
    if (c.proxy_mode == "manual") {
      EXPECT_EQ(proxy().port, now.http_port);
    }
    EXPECT_EQ(logs.contains("System proxy unset after rotation — TUN-only mode"), c.own_proxy_before);
    EXPECT_EQ(logs.contains("TUN re-established after rotation (route exclusion for 203.0.113.11 via 10.200.0.1)"),
              c.tun_again);
    // The state is released before the disconnect, which takes the state itself.
    st.unlock();
    // Leaves the namespace as it was for the next case.
    runtime.block_on(commands::disconnect_vpn(ctx));
    // Put back only after the disconnect, so the disconnect runs with the routes the rotation
    // left.
    if (c.no_gateway) testing::netns_ip("route replace default via 10.200.0.1 dev veth0");
    EXPECT_FALSE(has_tun0());
  }
}

}  // namespace
}  // namespace korvanta
