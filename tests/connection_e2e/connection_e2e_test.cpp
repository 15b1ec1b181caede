/*
 * End-to-end tests of connecting inside a private network namespace, with v2ray as the proxy
 * engine and a ConnectionRig serving a one-transport document. Each test drives the app through
 * rig->call() and then checks the events it emitted, the desktop's proxy settings, the routes and
 * the marker files, and the child processes left behind. The fixture connects and filters out the
 * connectivity check's events. TearDown requires that disconnect succeeds and that no child
 * processes are still running. The tests cover system-proxy mode, TUN mode with a fake tunnel,
 * falling back from TUN to the system proxy, and a connectivity check whose root-set load is held
 * back.
 */
#include "manager/events.h"
#include "support/connection_rig.h"
#include "support/gate.h"
#include "support/loopback.h"
#include "support/netns/private_netns.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/v2ray_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConnectionRig;
using Event = testing::RecordingAppHandle::Event;

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class ConnectionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests change routes and devices, so they need the private namespace, and they are
    // skipped without v2ray.
    KORVANTA_REQUIRE_NETNS();
    if (!testing::V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
    logs.clear();
    rig.emplace(testing::quick_timings());
    ASSERT_TRUE(rig->ok()) << rig->error;
    rig->serve(rig->document({{"vless_ws", 1}}));
  }
  void TearDown() override {
    if (!rig) return;
    EXPECT_EQ(rig->call("disconnect").text, R"("disconnected")");
    // Killed children are reaped in the background; /proc shows when they are gone.
    EXPECT_TRUE(testing::eventually([&] { return rig->stray_children().empty(); }))
        << fmt::format("left running: {}", fmt::join(rig->stray_children(), " "));
  }

  // Connects and gives the events it sent, without those of the check that follows it.
  std::vector<Event> connect() {
    // Only the events emitted after this point count, so earlier events, such as those from a
    // set_proxy_mode call, are left out.
    auto before = rig->app->events().size();
    auto r = rig->call("connect");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"("connected")");
    auto all = rig->app->events();
    std::vector<Event> out;
    // Connectivity-check events can arrive in between, depending on timing, so they are dropped to
    // keep the expected event sequence exact.
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
      if (!it->from_connectivity_check()) out.push_back(*it);
    return out;
  }
  std::string proxy_mode_of_status() {
    auto r = rig->call("get_current_status");
    // The field is returned as JSON text, so a mode comes back quoted, as "system-proxy", and no
    // mode comes back as null.
    return nlohmann::json::parse(r.text).at("proxy_mode").dump();
  }
  void expect_proxy_at(std::uint16_t port) {
    // HTTP and HTTPS must both point at the local proxy port, and the marker file shows that the
    // settings were set by the app.
    for (const auto& s : {rig->desktop.http(), rig->desktop.https()}) {
      EXPECT_EQ(s.mode, "manual");
      EXPECT_EQ(s.host, "127.0.0.1");
      EXPECT_EQ(s.port, port);
    }
    EXPECT_TRUE(fs::exists(rig->desktop.marker()));
  }
  void expect_proxy_restored() {
    EXPECT_EQ(rig->desktop.http().mode, "none");
    EXPECT_FALSE(fs::exists(rig->desktop.marker()));
  }
  // The host route for the server, and the line that records it.
  bool route_exclusion_present() { return !testing::netns_ip("route show 127.0.0.1/32").empty(); }
  bool marker_line_present() {
    return contains(slurp(rig->services->tools.data_folder() / ".route-exclusion"), "127.0.0.1");
  }
  // The fake tunnel by the product's name; it creates tun0 when started under a name ending in
  // "-tun".
  void install_tunnel() {
    // The fake tunnel is reached through a symlink whose name ends in "-tun" and a wrapper script
    // that runs it, so the tunnel creates tun0; the symlink's name also gives a per-test fixture
    // its expected path.
    auto link = rig->dir / "hev-socks5-tunnel-tun";
    fs::create_symlink(KORVANTA_FAKE_HEV, link);
    rig->install("hev-socks5-tunnel",
                 testing::write_script(rig->dir / "hev", fmt::format("exec '{}' \"$@\"\n", link.string())));
  }

  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  std::optional<ConnectionRig> rig;
};

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

void expect_connected_event(const Event& e) {
  auto payload = nlohmann::json::parse(e.payload);
  EXPECT_EQ(payload.at("connected"), true) << e.payload;
  EXPECT_EQ(payload.at("server"), "127.0.0.1") << e.payload;
  EXPECT_EQ(payload.at("error"), nullptr) << e.payload;
}

TEST_F(ConnectionE2e, SystemProxyConnectFetchesRacesAndCarriesTraffic) {
  ASSERT_TRUE(rig->call("set_proxy_mode", {{"mode", "SystemProxy"}}).ok);
  auto events = connect();
  // The panel was asked for the document exactly once during the connect.
  EXPECT_EQ(rig->panel->requests().size(), 1u);
  auto port = rig->active_port();
  ASSERT_TRUE(port);
  expect_proxy_at(*port);

  // In system-proxy mode, connecting still emits tun-active, reporting it as inactive, before the
  // connection status.
  ASSERT_EQ(names(events), (std::vector<std::string>{"tun-active", "connection-status"}));
  EXPECT_EQ(events[0].payload, R"({"active":false,"mode":"system-proxy"})");
  expect_connected_event(events[1]);
  EXPECT_EQ(proxy_mode_of_status(), R"("system-proxy")");

  testing::OriginServer origin("reached through the proxy");
  EXPECT_EQ(testing::fetch_through(fmt::format("http://127.0.0.1:{}", *port),
                                   fmt::format("http://127.0.0.1:{}/", origin.port())),
            "reached through the proxy");

  EXPECT_EQ(rig->call("disconnect").text, R"("disconnected")");
  expect_proxy_restored();
  EXPECT_EQ(proxy_mode_of_status(), "null");
  EXPECT_FALSE(rig->active_port());
}

TEST_F(ConnectionE2e, TunModeRoutesThroughTheTunnel) {
  install_tunnel();
  auto events = connect();
  ASSERT_EQ(names(events), (std::vector<std::string>{"tun-active", "connection-status"}));
  EXPECT_EQ(events[0].payload, R"({"active":true,"mode":"tun"})");
  expect_connected_event(events[1]);
  EXPECT_EQ(proxy_mode_of_status(), R"("tun")");

  auto routes = testing::netns_ip("route show");
  // In TUN mode the server is routed through the real gateway, and the two /1 halves send all
  // other traffic through tun0 without replacing the default route.
  EXPECT_TRUE(contains(routes, fmt::format("127.0.0.1 via {} dev veth0", testing::kNetnsGateway4))) << routes;
  EXPECT_TRUE(contains(routes, "0.0.0.0/1 dev tun0")) << routes;
  EXPECT_TRUE(contains(routes, "128.0.0.0/1 dev tun0")) << routes;
  EXPECT_TRUE(marker_line_present());
  // TUN only: the desktop's proxy is left as it was.
  EXPECT_EQ(rig->desktop.http().mode, "none");

  EXPECT_EQ(rig->call("disconnect").text, R"("disconnected")");
  // Disconnecting removes the route exclusion, its marker line and the tun0 device.
  EXPECT_FALSE(route_exclusion_present());
  EXPECT_FALSE(marker_line_present());
  EXPECT_FALSE(contains(testing::netns_ip("link show"), "tun0"));
  expect_proxy_restored();
}

TEST_F(ConnectionE2e, TunFallbacksSendTheirReasonAndLeaveTheProxyOnTheWinner) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string reason_prefix;
  };
  // Re-adds the default route that the first case deletes, so that later cases and TearDown see
  // the network as it was.
  const std::string default_route = fmt::format("route add default via {} dev veth0", testing::kNetnsGateway4);
  const Case cases[] = {
      {"no default route", [&] { install_tunnel(); testing::netns_ip("route del default"); },
       [&] { testing::netns_ip(default_route); },
       "Не удалось определить шлюз: failed to start TUN: could not find default gateway"},
      {"hev-socks5-tunnel missing", [&] { rig->uninstall("hev-socks5-tunnel"); }, [] {},
       "TUN не запустился: hev-socks5-tunnel binary not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.arrange();
    auto events = connect();
    // Undo runs right after connecting, before any assertion, so a failed ASSERT cannot leave the
    // namespace without its default route.
    c.undo();
    auto port = rig->active_port();
    ASSERT_TRUE(port);
    expect_proxy_at(*port);
    // A fallback adds tun-fallback in front of the usual pair, and the tunnel is then reported
    // inactive in system-proxy mode.
    ASSERT_EQ(names(events), (std::vector<std::string>{"tun-fallback", "tun-active", "connection-status"}));
    auto reason = nlohmann::json::parse(events[0].payload).at("reason").get<std::string>();
    EXPECT_EQ(reason.substr(0, c.reason_prefix.size()), c.reason_prefix) << reason;
    EXPECT_EQ(events[1].payload, R"({"active":false,"mode":"system-proxy"})");
    expect_connected_event(events[2]);
    EXPECT_EQ(proxy_mode_of_status(), R"("system-proxy")");
    // Nothing of the failed tunnel stays routed.
    EXPECT_FALSE(route_exclusion_present());
    EXPECT_FALSE(marker_line_present());

    EXPECT_EQ(rig->call("disconnect").text, R"("disconnected")");
    expect_proxy_restored();
    // Each case must also leave no children running before the next case starts.
    EXPECT_TRUE(testing::eventually([&] { return rig->stray_children().empty(); }));
  }
  // The list was fetched once and kept.
  EXPECT_EQ(rig->panel->requests().size(), 1u);
}

// The system's root set is read on the blocking pool: while its reading is held, the connect
// answers, another command answers and the monitor goes on ticking, here up to the three failed
// health checks that end the connection of a killed engine.
TEST_F(ConnectionE2e, ConnectAndMonitorGoOnWhileTheRootSetIsRead) {
  // The check is served over HTTPS by a loopback server whose chain is trusted only through the
  // root set given below, so the check cannot finish until that root set has been read.
  ASSERT_TRUE(rig->call("set_proxy_mode", {{"mode", "SystemProxy"}}).ok);
  auto trace_chain = testing::make_chain("trace", {.ip_addresses = {"127.0.0.1"}});
  testing::LoopbackHttpsServer trace(trace_chain.served_chain_pem(), trace_chain.leaf.key_pem());
  rig->services->trace = TraceEndpoint{.https_url = fmt::format("https://127.0.0.1:{}/cdn-cgi/trace", trace.port()),
                                       .http_url = "http://127.0.0.1:9/cdn-cgi/trace"};
  auto gate = std::make_shared<testing::Gate>();
  auto opened_by_test = std::make_shared<std::atomic<bool>>(false);
  // The root set's loader waits on the gate, and stores what pass() returns, so the test can see
  // whether the read finished only after the gate was opened.
  rig->services->roots = std::make_shared<http::RootSet>([gate, opened_by_test, pem = trace_chain.root.cert_pem()] {
    *opened_by_test = gate->pass();
    return http::roots_from_pem(pem);
  });
  // A short monitor interval lets the three failed health checks happen quickly.
  rig->services->timings.monitor_interval = 100ms;

  auto connected = rig->call("connect");
  EXPECT_EQ(connected.text, R"("connected")");
  // At least one caller must have reached the gate, which proves the connect answered while the
  // root set was still being read.
  ASSERT_TRUE(gate->wait_arrivals(1)) << "the connectivity check reads the root set";
  EXPECT_TRUE(rig->call("get_current_status").ok);

  // Killing every running child, the engine among them, makes the monitor's health checks fail.
  for (pid_t engine : rig->stray_children()) ::kill(engine, SIGKILL);
  const std::string lost = "Соединение потеряно — VPN-процесс завершился";
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& e : rig->app->events())
      if (e.name == "connection-status" && contains(e.payload, lost)) return true;
    return false;
  }));
  // Opening the gate only after the lost-connection event proves that the monitor kept running
  // while the read was held.
  gate->open();
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("VPN connectivity verification failed"); }));
  EXPECT_TRUE(*opened_by_test) << "the root set was still being read when the connect answered";
  // The engine was killed before the check could finish, so the check must never report success.
  for (const auto& e : rig->app->events()) EXPECT_NE(e.name, "connectivity-verified");
}

}  // namespace
}  // namespace korvanta
