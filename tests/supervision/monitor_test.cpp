/*
 * Tests how a live connection is supervised after connect_vpn. A killed transport process is found
 * by three failed health checks and the connection is torn down. A TUN tunnel that ends falls back
 * once to the system proxy, a tunnel the client stops itself brings no fallback, and a
 * connectivity check that outlives its connection publishes nothing. The Monitor fixture builds
 * services with short timings, a fake naive binary, a recording ip script and keyfile desktop
 * settings, then drives commands on a two-thread runtime. State is read and changed only under the
 * AppState lock, through with_state. SequenceHandle keeps events and tray labels in one ordered
 * list that the tests compare.
 */
#include "commands/connect.h"
#include "commands/disconnect.h"
#include "commands/rotation.h"
#include "commands/supervision.h"
#include "manager/last_winner.h"
#include "naive/naive_transport.h"
#include "support/keyfile_desktop.h"
#include "support/loopback.h"
#include "support/naive_server.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "support/v2ray_rig.h"
#include "tun/tun_marker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The exact connection-status payload sent on a loss, expected as the third-last entry of the
// sequence.
constexpr std::string_view kLost =
    R"({"connected":false,"protocol":null,"server":null,"uptime_secs":0,"error":"Соединение потеряно — VPN-процесс завершился","exit_ip":null})";

// Records events and tray labels in one sequence, and at a lost-connection event notes what the
// teardown had already done.
class SequenceHandle : public RecordingAppHandle {
 public:
  // Optional. When set, it is called at the lost-connection event, and its text is recorded right
  // after that event.
  std::function<std::string()> snapshot;

  // A connection-status payload counts as the loss only when its error is a string rather than
  // null. Recording happens before the base class sees the event, so "at loss" follows the event
  // in the sequence.
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override {
    note(fmt::format("event {} {}", event, payload_json));
    if (event == "connection-status" && payload_json.find("\"error\":\"") != std::string::npos && snapshot)
      note("at loss: " + snapshot());
    return RecordingAppHandle::emit(event, std::move(payload_json));
  }
  void set_tray_label(std::string_view label) override {
    note(fmt::format("tray {}", label));
    RecordingAppHandle::set_tray_label(label);
  }
  // Returns a copy taken under the lock, so a test can read while the monitor's threads keep
  // adding.
  std::vector<std::string> sequence() const {
    std::lock_guard lk(m_);
    return seq_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lk(m_);
    return std::count_if(seq_.begin(), seq_.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }

 private:
  void note(std::string s) {
    std::lock_guard lk(m_);
    seq_.push_back(std::move(s));
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<std::string> seq_;
};

// Both transports use this address, which TUN mode excludes from the tunnel by a route later
// deleted.
ProtocolServer naive_server() { return testing::naive_server("192.0.2.10"); }

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    logs.clear();
    // The fake naive binary is reached through a link in the temp folder's bin.
    fs::create_directories(dir / "bin");
    fs::create_symlink(KORVANTA_FAKE_NAIVE, dir / "bin" / "naive");
    auto s = std::make_shared<Services>();
    s->timings = Timings{.monitor_interval = monitor_interval,
                         .connectivity_deadline = 2s,
                         // The race waits out its stagger even after a win; the pauses leave a
                         // loaded machine time to start the fake.
                         .race_stagger = 1500ms,
                         .health_pause_base = 50ms,
                         .config_delete_delay = 40ms,
                         .naive_socks_check_delay = 300ms,
                         .tun_health_delay = 50ms,
                         // The fake `ip` makes no device: the routes go in at once.
                         .tun_device_wait = 0ms};
    // The desktop's tools, but with ip replaced by the recording script.
    s->tools = desktop.tools();
    s->tools.ip = ip_script;
    s->proxy = std::make_shared<SystemProxy>(s->tools);
    // Nothing answers the trace: every periodic check warns, which marks the ticks.
    s->trace = TraceEndpoint{.https_url = "https://127.0.0.1:9/cdn-cgi/trace", .http_url = "http://127.0.0.1:9/cdn-cgi/trace"};
    services = s;
    // A fresh AppState for each test, shared by all commands through ctx.
    ctx = CommandContext{std::make_shared<AppState>(), app, services};
    // Two transports on the same binary and server, so that last_winner indices 0 and 1 can be
    // told apart only by launch order.
    for (int i = 0; i < 2; ++i)
      transports.push_back(std::make_shared<NaiveTransport>(dir / "bin" / "naive", naive_server(), s->timings));
    with_state([&](AppStateData& st) {
      st.transports = transports;
      st.proxy_mode = ProxyMode::SystemProxy;
    });
  }
  // Disconnects whatever the test left and ignores the result, since some tests have already
  // disconnected.
  void TearDown() override { (void)runtime.block_on(commands::disconnect_vpn(ctx)); }

  template <class F>
  std::invoke_result_t<F&, AppStateData&> with_state(F f) {
    // Runs f in a task that holds the state lock, and blocks the test thread until it returns f's
    // result. This orders every test access with the monitor's own locked steps.
    auto job = [this, f]() -> rt::Task<std::invoke_result_t<F&, AppStateData&>> {
      auto st = co_await ctx.state->lock();
      co_return f(*st);
    };
    return runtime.block_on(job());
  }
  std::string connect() {
    auto job = [](CommandContext c) -> rt::Task<std::string> {
      auto r = co_await commands::connect_vpn(c);
      // Success and error both become one string, so a test compares the result with "connected".
      co_return r ? *r : r.error();
    };
    return runtime.block_on(job(ctx));
  }
  std::vector<std::string> ip_calls() const {
    // One line per ip call, in call order; empty when the script has not run yet.
    std::ifstream in(dir / "ip.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> warnings_from(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn && r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }

  // Read by SetUp into Timings; TunMonitor's constructor changes it before SetUp runs.
  std::chrono::milliseconds monitor_interval = 20ms;
  rt::Runtime runtime{2};
  // Installed once and cleared at each SetUp.
  RecordingLogger& logs = RecordingLogger::install();
  TempDir dir;
  // Keeps the cache under the temp folder for each test.
  ScopedEnv xdg{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  KeyfileDesktop desktop;
  // Records every call and names a default gateway, so TUN mode can come up.
  fs::path ip_script = desktop.script(
      "ip", fmt::format("echo \"$*\" >> {}/ip.log\n"
                        "if [ \"$*\" = \"route show default\" ]; then echo 'default via 10.200.0.1 dev veth0'; fi\n",
                        dir.path().string()));
  std::shared_ptr<SequenceHandle> app = std::make_shared<SequenceHandle>();
  std::shared_ptr<const Services> services;
  CommandContext ctx;
  TransportList transports;
};

TEST_F(Monitor, KilledTransportIsTornDownAfterThreeFailedChecks) {
  // The memory of a win by the second transport: it is launched first.
  services->last_winner->set(1, unix_millis(std::chrono::system_clock::now()));
  ASSERT_EQ(connect(), "connected");
  ASSERT_EQ(services->last_winner->index(), 1u);
  auto [pid, port, poller] = with_state([](AppStateData& st) {
    // exit_ip is set here to show that the teardown keeps it.
    st.exit_ip = "192.0.2.80";
    return std::make_tuple(st.active->process.pid(), st.active->http_port, *st.poller_task);
  });
  // The system proxy points at the running transport's HTTP port.
  ASSERT_EQ(desktop.http().port, port);
  // kill with signal 0 only tests whether the pid exists. The snapshot shows what the teardown had
  // already done when the loss was announced.
  app->snapshot = [this, pid] {
    bool gone = ::kill(pid, 0) != 0;
    return fmt::format("process gone {}, proxy {}", gone, desktop.http().mode);
  };

  ::kill(pid, SIGKILL);
  // The connect label on the tray is the last step of the teardown.
  ASSERT_TRUE(eventually([&] { return app->count("tray Подключить") == 1; }));

  // Exactly three numbered failures come before the loss.
  EXPECT_EQ(warnings_from("Health check failed"),
            (std::vector<std::string>{"Health check failed (1/3)", "Health check failed (2/3)", "Health check failed (3/3)"}));
  EXPECT_TRUE(logs.contains("Connection lost — transport process died"));
  auto seq = app->sequence();
  ASSERT_GE(seq.size(), 3u);
  // The loss event, then the snapshot (process already gone, proxy already unset), then the tray
  // label.
  EXPECT_EQ(seq[seq.size() - 3], fmt::format("event connection-status {}", kLost));
  EXPECT_EQ(seq[seq.size() - 2], "at loss: process gone true, proxy none");
  EXPECT_EQ(seq.back(), "tray Подключить");

  // All connection state is cleared except exit_ip.
  with_state([&](AppStateData& st) {
    EXPECT_FALSE(st.active);
    EXPECT_TRUE(std::holds_alternative<Disconnected>(st.status));
    EXPECT_FALSE(st.connected_at);
    EXPECT_FALSE(st.monitor_task);
    EXPECT_FALSE(st.poller_task);
    EXPECT_FALSE(st.last_emergency);
    EXPECT_EQ(st.exit_ip, "192.0.2.80");
  });
  EXPECT_TRUE(eventually([&] { return poller.is_finished(); }));
  // The loss also clears the remembered winner.
  EXPECT_EQ(services->last_winner->index(), LastWinner::kNone);

  // The next race launches in list order, so the first transport wins.
  ASSERT_EQ(connect(), "connected");
  EXPECT_EQ(services->last_winner->index(), 0u);
}

TEST_F(Monitor, EndedTunnelFallsBackToTheSystemProxyOnce) {
  ASSERT_EQ(connect(), "connected");
  // A long sleep child is put into tun_process with a route exclusion, as if TUN mode were running
  // over the connection.
  auto tunnel = Child::spawn(SpawnOptions{.argv = {"sleep", "600"}});
  ASSERT_TRUE(tunnel.ok());
  pid_t pid = tunnel->pid();
  auto port = with_state([&](AppStateData& st) {
    st.tun_process = std::move(tunnel).value();
    st.route_exclusion = boost::asio::ip::make_address("192.0.2.10");
    return st.active->http_port;
  });
  // What the connect left while the tunnel ran: the desktop's proxy unset.
  desktop.put("org.gnome.system.proxy", "mode", "none");
  // Baselines taken before the kill, so the counts below are relative to them.
  std::size_t ticks_before = app->count("event connectivity-warning");
  std::size_t tun_active_before = app->count("event tun-active");

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return app->count("event tun-active") == tun_active_before + 1; }));
  // Two more periodic checks: the fallback did not come again.
  ASSERT_TRUE(eventually([&] { return app->count("event connectivity-warning") >= ticks_before + 2; }));

  // Exactly one fallback, carrying the signal in its reason. The proxy is back on manual at the
  // transport's port, the only ip call deletes the exclusion, and the status stays Connected.
  EXPECT_EQ(app->count("event tun-fallback"), 1u);
  EXPECT_EQ(app->count(R"x(event tun-fallback {"reason":"Процесс TUN (hev-socks5-tunnel) завершился: signal: 9 (SIGKILL)"})x"), 1u);
  EXPECT_EQ(app->count(R"(event tun-active {"active":false,"mode":"system-proxy"})"), tun_active_before + 1);
  auto proxy = desktop.http();
  EXPECT_EQ(proxy.mode, "manual");
  EXPECT_EQ(proxy.port, port);
  ASSERT_EQ(ip_calls().size(), 1u);
  EXPECT_NE(ip_calls()[0].find("delete 192.0.2.10"), std::string::npos) << ip_calls()[0];
  EXPECT_TRUE(warnings_from("Failed to stop TUN").empty());
  with_state([](AppStateData& st) {
    EXPECT_FALSE(st.tun_process);
    EXPECT_FALSE(st.route_exclusion);
    EXPECT_TRUE(std::holds_alternative<Connected>(st.status));
  });
}

// Another name for a transport, so that a rotation has somewhere to go.
class Renamed : public Transport {
 public:
  // Forwards start to the inner transport; only the name differs.
  Renamed(std::shared_ptr<const Transport> inner, std::string name) : inner_(std::move(inner)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<RunningTransport, TransportError> start(const rt::Executor& ex, std::uint16_t port) const override {
    return inner_->start(ex, port);
  }

 private:
  std::shared_ptr<const Transport> inner_;
  std::string name_;
};

// Connected in TUN mode through the fake tunnel, with a monitor whose first tick lies beyond the
// test: only the tunnel's own end can bring the fallback.
class TunMonitor : public Monitor {
 protected:
  // Set before SetUp reads it, so no periodic check runs during the test.
  TunMonitor() { monitor_interval = 1h; }
  void SetUp() override {
    Monitor::SetUp();
    fs::create_directories(dir / "res");
    // The fake tunnel binary is found through the app's resource folder.
    fs::create_symlink(KORVANTA_FAKE_HEV, dir / "res" / "hev-socks5-tunnel");
    app->set_resource_dir(dir / "res");
    // A distinct name for the second transport, so that a rotation can move to it.
    transports[1] = std::make_shared<Renamed>(transports[1], "NaiveProxy B");
    with_state([&](AppStateData& st) {
      st.transports = transports;
      st.proxy_mode = ProxyMode::TunMode;
    });
    ASSERT_EQ(connect(), "connected");
    // -1 if no tunnel came up; the ASSERT then fails the test.
    tunnel_pid = with_state([](AppStateData& st) { return st.tun_process ? st.tun_process->pid() : -1; });
    ASSERT_GT(tunnel_pid, 0);
    ASSERT_TRUE(fs::exists(tun_config()));
  }
  fs::path tun_config() const { return services->tools.data_folder() / "hev-socks5-tunnel.yml"; }
  // Events since `from` of the sequence, without the periodic checks' warnings.
  std::vector<std::string> events_since(std::size_t from) const {
    // Scans a copy of the sequence, keeping only entries after `from` that start with "event
    // tun-".
    auto seq = app->sequence();
    std::vector<std::string> out;
    for (auto i = from; i < seq.size(); ++i)
      if (seq[i].starts_with("event tun-")) out.push_back(seq[i]);
    return out;
  }
  std::vector<std::string> stop_warnings() const { return warnings_from("Failed to stop TUN"); }

  // -1 means no running tunnel is known, and the rotation case reconnects before it runs.
  pid_t tunnel_pid = -1;
};

TEST_F(TunMonitor, TunnelThatDiesFallsBackAtOnceAndDisconnectsCleanly) {
  const auto port = with_state([](AppStateData& st) { return st.active->http_port; });
  const auto from = app->sequence().size();
  // While TUN mode is up, the desktop proxy is unset.
  ASSERT_EQ(desktop.http().mode, "none");

  ::kill(tunnel_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return app->count(R"(event tun-active {"active":false)") == 1; }));

  // Only two tun events: the fallback with its reason, then tun-active false in system-proxy mode.
  EXPECT_EQ(events_since(from),
            (std::vector<std::string>{
                R"x(event tun-fallback {"reason":"Процесс TUN (hev-socks5-tunnel) завершился: signal: 9 (SIGKILL)"})x",
                R"(event tun-active {"active":false,"mode":"system-proxy"})"}));
  EXPECT_TRUE(logs.contains("TUN process exited (signal: 9 (SIGKILL)), falling back to system proxy"));
  EXPECT_EQ(desktop.http().mode, "manual");
  EXPECT_EQ(desktop.http().port, port);
  // The last ip call removes the /32 exclusion route.
  EXPECT_EQ(ip_calls().back(), "route delete 192.0.2.10/32");
  EXPECT_TRUE(stop_warnings().empty());
  // Both the tunnel's configuration and the TUN marker are removed by the fallback.
  EXPECT_FALSE(fs::exists(tun_config()));
  EXPECT_FALSE(fs::exists(tun_marker_path(services->tools)));
  with_state([](AppStateData& st) {
    EXPECT_FALSE(st.tun_process);
    EXPECT_FALSE(st.route_exclusion);
    EXPECT_TRUE(std::holds_alternative<Connected>(st.status));
  });

  // A disconnect after the fallback unsets the proxy, gives no stop warnings and brings no second
  // fallback.
  EXPECT_EQ(runtime.block_on(commands::disconnect_vpn(ctx)), "disconnected");
  EXPECT_TRUE(stop_warnings().empty());
  EXPECT_EQ(desktop.http().mode, "none");
  EXPECT_EQ(app->count("event tun-fallback"), 1u);
}

// A tunnel the client stops itself ends too; its end acts neither after a disconnect nor on the
// tunnel a rotation put in its place. The state read after the stop queues for the lock behind
// the old tunnel's watch, which by then has woken.
TEST_F(TunMonitor, TunnelStoppedByTheClientIsNoFallback) {
  struct Case {
    const char* why;
    std::function<void()> stop;
    // Whether a running tunnel should exist after the stop: only a rotation starts a new one.
    bool tunnel_after;
  } cases[] = {
      {"disconnect", [&] { (void)runtime.block_on(commands::disconnect_vpn(ctx)); }, false},
      {"rotation", [&] { runtime.block_on(commands::rotate_transport(ctx, "Scheduled rotation")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The disconnect case leaves no tunnel, so the next case connects again first.
    if (tunnel_pid < 0) {
      ASSERT_EQ(connect(), "connected");
      tunnel_pid = with_state([](AppStateData& st) { return st.tun_process ? st.tun_process->pid() : -1; });
    }
    const auto from = app->sequence().size();
    c.stop();
    auto now = with_state([](AppStateData& st) -> std::optional<pid_t> {
      // A truthy try_wait means the tunnel has exited, which counts as no tunnel.
      if (!st.tun_process || st.tun_process->try_wait()) return std::nullopt;
      return st.tun_process->pid();
    });
    EXPECT_EQ(now.has_value(), c.tunnel_after);
    EXPECT_EQ(app->count("event tun-fallback"), 0u);
    EXPECT_EQ(desktop.http().mode, "none");
    EXPECT_TRUE(stop_warnings().empty());
    // Without a new tunnel there is nothing more to watch, so the next case starts from a
    // reconnect.
    if (!now) {
      tunnel_pid = -1;
      continue;
    }
    // The rotation's new tunnel announces itself once in TUN mode.
    EXPECT_EQ(events_since(from), (std::vector<std::string>{R"(event tun-active {"active":true,"mode":"tun"})"}));
    // The new tunnel is watched in its turn. The fallback's last event is its outcome, sent after
    // the system proxy is set.
    ::kill(*now, SIGKILL);
    ASSERT_TRUE(eventually([&] { return app->count(R"(event tun-active {"active":false)") == 1; }));
    EXPECT_EQ(events_since(from),
              (std::vector<std::string>{
                  R"(event tun-active {"active":true,"mode":"tun"})",
                  R"x(event tun-fallback {"reason":"Процесс TUN (hev-socks5-tunnel) завершился: signal: 9 (SIGKILL)"})x",
                  R"(event tun-active {"active":false,"mode":"system-proxy"})"}));
  }
}

// A check that ends after its connection has gone neither stores nor announces its address. The
// origin stands in for the proxy: it answers the plain request itself and refuses the tunnel.
TEST_F(Monitor, VerifiedAddressBelongsToTheLiveConnectionOnly) {
  // The origin answers with this address for the plain request.
  OriginServer origin("ip=192.0.2.80\n");
  const std::string warning = "Не удалось настроить системный прокси: denied";
  struct Case {
    const char* name;
    // The generation the check started under. State is set to 7 below, so 6 stands for a reconnect
    // since the check began.
    std::uint64_t measured_on;
    bool connected;
    std::vector<std::string> events;
  } cases[] = {
      {"live", 7, true,
       {R"(event connectivity-verified {"exit_ip":"192.0.2.80"})",
        R"(event connectivity-warning {"message":"Не удалось настроить системный прокси: denied"})"}},
      {"reconnected since", 6, true, {}},
      {"disconnected since", 7, false, {}},
  };
  for (const auto& c : cases) {
    auto before = app->sequence().size();
    // Each case resets status, exit_ip and the stored proxy warning before running the check.
    with_state([&](AppStateData& st) {
      st.generation = 7;
      st.status = c.connected ? ConnectionState(Connected{}) : ConnectionState(Disconnected{});
      st.exit_ip.reset();
      st.proxy_warning = warning;
    });
    runtime.block_on(commands::verify_connection_task(ctx, origin.port(), c.measured_on));
    auto seq = app->sequence();
    // Only the live case emits anything: the verified address, then the stored proxy warning.
    EXPECT_EQ(std::vector<std::string>(seq.begin() + before, seq.end()), c.events) << c.name;
    auto stored = with_state([](AppStateData& st) { return st.exit_ip; });
    // The address is stored only when the events were sent.
    EXPECT_EQ(stored, c.events.empty() ? std::nullopt : std::optional<std::string>("192.0.2.80")) << c.name;
  }
}

}  // namespace
}  // namespace korvanta
