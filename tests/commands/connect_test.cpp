/*
 * These are end-to-end tests of the connect, disconnect, status and prefetch commands, dispatched
 * through dispatch_command against a Rig. The Rig holds a loopback HTTPS panel with pinned test
 * certificates, a recording application handle, gsettings over a keyfile desktop, fake naive and
 * hev-socks5-tunnel binaries, and a shell script standing in for ip. Gates hold a transport start,
 * a link read or a route addition at a chosen point, so a test can inject a disconnect or a second
 * connect mid-flight. Tests check replies, emitted events, tray labels, proxy settings and logged
 * route commands, and that no child processes remain after teardown.
 */
#include "commands/catalogue.h"
#include "commands/connect.h"
#include "lib/dispatcher.h"
#include "link/store_double.h"
#include "manager/events.h"
#include "naive/naive_transport.h"
#include "proxy/gsettings.h"
#include "support/gate.h"
#include "support/keyfile_desktop.h"
#include "support/loopback_https_server.h"
#include "support/netns/private_netns.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tun/route_exclusion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Gate;
using testing::KeyfileDesktop;
using testing::LoopbackHttpsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kPanel = "panel.korvanta.test";
constexpr const char* kGateway = "10.200.0.1";

// A subscription with one group of the given type and hosts.
std::string document(const std::string& type, std::vector<std::string> hosts) {
  // Each host gets port 443 and the same u/p credentials that naive_at uses.
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& h : hosts) servers.push_back({{"host", h}, {"port", 443}, {"username", "u"}, {"password", "p"}});
  nlohmann::json doc = {{"version", 3},
                        {"protocols", {{{"type", type}, {"priority", 1}, {"servers", servers}}}},
                        {"routing", {{"ru_exit", nlohmann::json::array()}, {"warp", nlohmann::json::array()},
                                     {"block", nlohmann::json::array()}}},
                        {"settings", {{"device_limit", 2}, {"expire_at", "2030-01-01"}}}};
  return doc.dump();
}

// A transport whose start has spawned its engine and then waits at the gate (when there is one):
// a race or a routing step held open for as long as the test needs. It may name another server
// than its engine was given.
class GatedTransport : public Transport {
 public:
  GatedTransport(std::shared_ptr<const Transport> inner, std::string name, std::shared_ptr<Gate> gate,
                 std::optional<std::string> server = std::nullopt)
      : inner_(std::move(inner)), name_(std::move(name)), gate_(std::move(gate)), server_(std::move(server)) {}
  std::string name() const override { return name_; }
  // The inner transport starts first, so the engine already exists when the gate is reached. The
  // server name is replaced only on success, which lets a test report a host, such as an IPv6
  // literal, that the engine itself was not given. Tests count arrivals at pass and later release
  // them with open.
  Result<RunningTransport, TransportError> start(const rt::Executor& ex, std::uint16_t port) const override {
    auto started = inner_->start(ex, port);
    if (started && server_) started->server = *server_;
    if (gate_) gate_->pass();
    return started;
  }

 private:
  std::shared_ptr<const Transport> inner_;
  std::string name_;
  std::shared_ptr<Gate> gate_;
  std::optional<std::string> server_;
};

// A link read that waits at the gate: the connect is held before it stores its token.
class GatedStore : public testing::StoreDouble {
 public:
  std::shared_ptr<Gate> gate;
  // With no gate set, this is the plain double's read.
  Result<std::optional<std::string>, SecureStoreError> read() override {
    if (gate) gate->pass();
    return StoreDouble::read();
  }
};

// Live (or unreaped) children of this process, from /proc.
std::vector<pid_t> children() {
  // The fields of /proc/<pid>/stat start with the command name in parentheses, and that name may
  // itself contain spaces or ')'. Parsing therefore starts after the last ')', and +2 skips ") "
  // to reach the state, then the parent pid.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // Entries without a stat file (non-pid names, or processes that exited mid-scan) fail here and
    // are skipped. So stoi below only sees numeric names of matched processes.
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// Released processes are killed at once but reaped by the runtime; wait for that, bounded.
bool no_children_left() {
  // Polls up to 1000 times at 10 ms, about 10 s, before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (children().empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A missing file gives an empty list, which is how "ip never ran" shows up in ip_log.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Reply {
  bool ok;
  std::string text;
  bool operator==(const Reply&) const = default;
};
// Lets gtest print a Reply when an expectation fails.
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << (r.ok ? "ok " : "error ") << r.text; }

// Both get_status's text and the connection-status payload after a disconnect take exactly this
// form.
constexpr const char* kDisconnectedStatus =
    R"({"connected":false,"protocol":null,"server":null,"uptime_secs":0,"error":null,"exit_ip":null})";

// One client: its state, a recording application handle, the services record with short
// timings, a loopback panel, the real gsettings on a keyfile desktop and a stand-in `ip`.
struct Rig {
  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  testing::TempDir dir;
  // NaiveProxy's configurations go to the cache folder.
  testing::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  KeyfileDesktop desktop;
  testing::TestChain chain = testing::make_chain("Panel", {{kPanel}, {"127.0.0.1"}, false});
  LoopbackHttpsServer panel{chain.served_chain_pem(), chain.leaf.key_pem()};
  std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  // The timings are copied into the services only when ctx() first runs. A test may therefore
  // change a field, as the time-limit row and the wide-stagger test do, only before its first
  // command.
  Timings timings{.race_limit = 20s,
                  .race_stagger = 20ms,
                  .health_pause_base = 50ms,
                  .config_delete_delay = 50ms,
                  .naive_socks_check_delay = 300ms,
                  .tun_health_delay = 50ms,
                  // The idle fake tunnel makes no device: the routes go in at once.
                  .tun_device_wait = 0ms,
                  .fetch_timeout = 5s,
                  .fetch_retry_unit = 1ms};
  // Like timings, this is read only when the context is first built. A test replaces it with a
  // refusing wrapper before connecting.
  fs::path gsettings = "gsettings";
  std::optional<CommandContext> made;
  rt::Runtime runtime{4};

  // The fakes are linked under suffixed names in the resource folder, and that is the first place
  // binary resolution looks.
  Rig() {
    logs.clear();
    fs::create_directories(dir / "res");
    install("naive", KORVANTA_FAKE_NAIVE);
    install("hev-socks5-tunnel", KORVANTA_FAKE_HEV);
    app->set_resource_dir(dir / "res");
    // Route commands are recorded; a file "ip-hold" makes a route addition wait for "ip-go".
    testing::write_script(dir / "ip", fmt::format(R"(printf '%s\n' "$*" >> '{0}/ip.log'
case "$*" in
  "route show default") echo "default via {1} dev veth0 proto static" ;;
  *"route add"*) if [ -e '{0}/ip-hold' ]; then
      touch '{0}/ip-held'; i=0
      while [ ! -e '{0}/ip-go' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
    fi ;;
esac
exit 0
)",
                                                  dir.path().string(), kGateway));
    // The store starts holding a link to the loopback panel. Rows that need no link reset this
    // value.
    store->value = link();
  }
  ~Rig() {
    // Whatever a case left up comes down before the runtime goes.
    if (made) call("disconnect");
  }

  void install(const std::string& product, const char* fake) {
    fs::create_symlink(fake, dir / "res" / (product + "-x86_64-unknown-linux-gnu"));
  }
  // After removal, the product can no longer be found in the resource folder.
  void remove_program(const std::string& product) { fs::remove(dir / "res" / (product + "-x86_64-unknown-linux-gnu")); }

  // Uses the panel's actual port, so the link only works through the resolve entry that maps
  // kPanel to loopback.
  std::string link() const { return fmt::format("https://{}:{}/sub/Tk-42", kPanel, panel.port()); }

  // Builds the context lazily and only once, wiring the services to the panel's pinned chain, the
  // keyfile desktop, the fake ip and the chosen gsettings. Later changes to Rig fields have no
  // effect after this point.
  const CommandContext& ctx() {
    if (!made) {
      auto services = std::make_shared<Services>();
      services->timings = timings;
      services->fetch.tls.panel_host = kPanel;
      services->fetch.tls.pins = {chain.leaf.spki_pin(), chain.leaf.spki_pin(), chain.leaf.spki_pin()};
      services->fetch.tls.root_pem = chain.root.cert_pem();
      // This curl-style host:port:address entry sends the panel name to loopback without any DNS
      // lookup.
      services->fetch.resolve = {fmt::format("{}:{}:127.0.0.1", kPanel, panel.port())};
      services->links = LinkStorage{store, desktop.tools().data_dir};
      services->tools = desktop.tools_with(gsettings);
      services->tools.ip = dir / "ip";
      services->proxy = std::make_shared<SystemProxy>(services->tools);
      made = CommandContext{std::make_shared<AppState>(), app, services};
    }
    return *made;
  }
  AppState& state() { return *ctx().state; }

  // Returns a future that always resolves. A command the dispatcher declines is answered with "not
  // a command", so call never blocks forever.
  std::future<Reply> start(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto fut = promise->get_future();
    bool taken = dispatch_command(runtime.executor(), ctx(), name, std::move(args),
                                  {[promise](std::string j) { promise->set_value({true, j}); },
                                   [promise](std::string t) { promise->set_value({false, t}); }});
    if (!taken) promise->set_value({false, "not a command"});
    return fut;
  }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return start(name, std::move(args)).get();
  }
  // Waits at most 60 s, so a hung connect fails the case instead of stalling the run.
  Reply result(std::future<Reply>& f) {
    if (f.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }

  // Runs `body` on the runtime with the state locked.
  template <class F>
  void with_state(F body) {
    // The state and body are passed as coroutine parameters, so they live in the coroutine frame
    // rather than as captures of a temporary lambda. block_on runs the body to completion under
    // the state lock.
    runtime.block_on([](AppState& s, F f) -> rt::Task<void> {
      auto st = co_await s.lock();
      f(*st);
    }(state(), std::move(body)));
  }
  void use_mode(ProxyMode mode) {
    with_state([mode](AppStateData& st) { st.proxy_mode = mode; });
  }
  // Replacing the cached list lets connect run from it without reading the link or fetching.
  void cache(TransportList list) {
    with_state([list](AppStateData& st) { st.transports = list; });
  }
  std::shared_ptr<const Transport> naive_at(const std::string& host) {
    ProtocolServer s;
    s.host = host;
    s.port = 443;
    s.username = "u";
    s.password = "p";
    // A real NaiveTransport over the fake naive engine, resolved from the resource folder.
    return std::make_shared<NaiveTransport>(commands::resolve_binary(*app, "naive"), s, timings);
  }

  // Connectivity-check events may still arrive after a command returns. Leaving them out keeps the
  // lists exact.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events())
      if (!e.from_connectivity_check()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : app->events())
      if (e.name == name && !e.from_connectivity_check()) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> ip_log() const { return lines_of(dir / "ip.log"); }
  // Whether the fake engine was ever started (it notes each configuration it reads).
  bool engine_started() const { return fs::exists(dir / "res" / "seen.log"); }
  // gsettings prints values in its own quoted form, so "no proxy" reads as 'none' with quotes.
  std::string proxy_mode_setting() const { return desktop.get(kProxySchema, "mode"); }
};

class ConnectTest : public ::testing::Test {
 protected:
  std::unique_ptr<Rig> rig = std::make_unique<Rig>();
  // The rig is reset first so its destructor's disconnect and the runtime shutdown happen before
  // the children are counted.
  void TearDown() override {
    rig.reset();
    EXPECT_TRUE(no_children_left()) << children().size() << " child processes left";
  }
};

TEST_F(ConnectTest, SystemProxyConnectFetchesRoutesAndDisconnectUndoesIt) {
  rig->panel.script({{200, document("naive", {"10.9.8.7"})}});
  rig->use_mode(ProxyMode::SystemProxy);
  // A stale exit address from an earlier connection is not announced.
  rig->with_state([](AppStateData& st) { st.exit_ip = "203.0.113.9"; });

  EXPECT_EQ(rig->call("connect"), (Reply{true, R"("connected")"}));
  EXPECT_THAT(rig->event_names(), ElementsAre("tun-active", "connection-status"));
  EXPECT_THAT(rig->payloads("tun-active"), ElementsAre(R"({"active":false,"mode":"system-proxy"})"));
  EXPECT_THAT(rig->payloads("connection-status"),
              ElementsAre(R"({"connected":true,"protocol":"NaiveProxy","server":"10.9.8.7","uptime_secs":0,)"
                          R"("error":null,"exit_ip":null})"));
  EXPECT_THAT(rig->app->tray_labels(), ElementsAre("Отключить"));
  auto http = rig->desktop.http();
  EXPECT_EQ(http.mode, "manual");
  EXPECT_EQ(http.host, "127.0.0.1");
  EXPECT_EQ(http.port, 10800);
  EXPECT_TRUE(rig->ip_log().empty());

  // The current status adds proxy_mode to the six get_status fields, giving seven keys in all.
  auto status = nlohmann::json::parse(rig->call("get_current_status").text);
  EXPECT_EQ(status.size(), 7u);
  EXPECT_EQ(status["proxy_mode"], "system-proxy");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(rig->call("connect"), (Reply{true, R"("already connected")"}));

  // Disconnect sets the proxy mode back to 'none', removes the desktop marker and kills the
  // engines. proxy_mode in the current status then becomes null.
  EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
  EXPECT_EQ(rig->app->events().back().payload, kDisconnectedStatus);
  EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
  EXPECT_FALSE(fs::exists(rig->desktop.marker()));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(rig->call("get_current_status").text,
            R"({"connected":false,"protocol":null,"server":null,"uptime_secs":0,"error":null,"exit_ip":null,)"
            R"("proxy_mode":null})");

  // The next connect runs from the cached list and never reads the link.
  rig->store->read_mode = testing::StoreDouble::Mode::Throws;
  EXPECT_EQ(rig->call("connect"), (Reply{true, R"("connected")"}));
  EXPECT_EQ(rig->panel.requests().size(), 1u);
}

// Each row builds a fresh Rig. Failures before any transport is started (no link, fetch refused)
// answer without setting an error or emitting events. "no transports configured" sets a short
// error and emits nothing. Race failures store the full answer as the error and emit one
// connection-status. No row changes the tray label or leaves a proxy set.
TEST(ConnectFailures, EachRowAnswersItsTextAndSetsItsStatus) {
  struct Case {
  const char* why;
    std::function<void(Rig&)> setup;
    std::string answer;
    std::string error_after;  // get_status's error; empty: null
    bool status_event;
  };
  // The transport never passes its gate because the gate is never opened, so only the race limit
  // ends the connect.
  auto gated = [](Rig& r, std::shared_ptr<Gate> gate) {
    r.cache({std::make_shared<GatedTransport>(r.naive_at("10.9.8.7"), "Held", gate)});
  };
  const std::vector<Case> cases = {
      {"no link", [](Rig& r) { r.store->value.reset(); }, "subscription URL not set", "", false},
      {"fetch refused", [](Rig& r) { r.panel.script({{403}}); }, "subscription expired or inactive", "", false},
      {"every server of an unknown type",
       [](Rig& r) { r.panel.script({{200, document("wireguard", {"10.9.8.7", "10.9.8.8"})}}); },
       "failed to start transport: no transports configured", "no transports configured", false},
      {"no transport healthy",
       [](Rig& r) {
         // The only server's engine is taken out of the resource folder, and the expected answer
         // is that every transport failed.
         r.remove_program("naive");
         r.panel.script({{200, document("naive", {"10.9.8.7"})}});
       },
       "failed to start transport: all transports failed", "failed to start transport: all transports failed",
       true},
      {"time limit",
       [&](Rig& r) {
         r.timings.race_limit = 200ms;
         gated(r, std::make_shared<Gate>());
       },
       "failed to start transport: connection timed out (30s)",
       "failed to start transport: connection timed out (30s)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rig = std::make_unique<Rig>();
    c.setup(*rig);
    EXPECT_EQ(rig->call("connect"), (Reply{false, c.answer}));
    auto status = nlohmann::json::parse(rig->call("get_status").text);
    // An empty error_after means the error field must be JSON null.
    EXPECT_EQ(status["error"], c.error_after.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.error_after));
    EXPECT_EQ(status["connected"], false);
    if (c.status_event) {
      EXPECT_THAT(rig->payloads("connection-status"),
                  ElementsAre(fmt::format(R"({{"connected":false,"protocol":null,"server":null,"uptime_secs":0,)"
                                          R"("error":"{}","exit_ip":null}})",
                                          c.answer)));
    } else {
      EXPECT_TRUE(rig->app->events().empty());
    }
    EXPECT_TRUE(rig->app->tray_labels().empty());
    EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
    // Tearing the rig down first lets its disconnect and the runtime's reaping finish before the
    // children are counted.
    rig.reset();
    EXPECT_TRUE(no_children_left());
  }
}

// Cancelling the stored token while the start is held ends the connect with a "connection
// cancelled" error, and that text is kept as the status error. The gate is opened last so the
// blocked start can return.
TEST_F(ConnectTest, RaceCancelledWhileStillConnectingIsAnError) {
  auto gate = std::make_shared<Gate>();
  rig->use_mode(ProxyMode::SystemProxy);
  rig->cache({std::make_shared<GatedTransport>(rig->naive_at("10.9.8.7"), "Held", gate)});
  auto connect = rig->start("connect");
  ASSERT_TRUE(gate->wait_arrivals(1));
  rig->with_state([](AppStateData& st) { st.cancel_token->cancel(); });
  EXPECT_EQ(rig->result(connect), (Reply{false, "failed to start transport: connection cancelled"}));
  EXPECT_EQ(nlohmann::json::parse(rig->call("get_status").text)["error"],
            "failed to start transport: connection cancelled");
  gate->open();
}

// A disconnect while the race is held succeeds at once. The connect then answers "connection
// interrupted", and the only event is the plain disconnected status, with no tun-active.
TEST_F(ConnectTest, DisconnectDuringTheRaceInterruptsAndLeavesNothingRunning) {
  auto gate = std::make_shared<Gate>();
  rig->use_mode(ProxyMode::SystemProxy);
  rig->cache({std::make_shared<GatedTransport>(rig->naive_at("10.9.8.7"), "Held", gate)});
  auto connect = rig->start("connect");
  ASSERT_TRUE(gate->wait_arrivals(1));
  EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
  EXPECT_EQ(rig->result(connect), (Reply{false, "connection interrupted"}));
  EXPECT_EQ(rig->call("get_status").text, kDisconnectedStatus);
  EXPECT_THAT(rig->payloads("connection-status"), ElementsAre(kDisconnectedStatus));
  EXPECT_THAT(rig->event_names(), ElementsAre("connection-status"));
  // The start still running on the blocking pool hands back its engine; nobody keeps it.
  gate->open();
  EXPECT_TRUE(no_children_left());
}

// Both connects reach the gate before either proceeds, so they race against each other. Exactly
// one wins, and only one connection-status and one tun-active are sent.
TEST_F(ConnectTest, SecondConnectWhileConnectingRacesTooAndOneWins) {
  auto gate = std::make_shared<Gate>();
  rig->use_mode(ProxyMode::SystemProxy);
  rig->cache({std::make_shared<GatedTransport>(rig->naive_at("10.9.8.7"), "Held", gate)});
  auto first = rig->start("connect");
  // The first race's engine holds its port before the second race picks one.
  ASSERT_TRUE(gate->wait_arrivals(1));
  auto second = rig->start("connect");
  ASSERT_TRUE(gate->wait_arrivals(2));
  gate->open();
  std::vector<Reply> answers{rig->result(first), rig->result(second)};
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre(Reply{true, R"("connected")"},
                                                       Reply{false, "connection interrupted"}));
  EXPECT_EQ(rig->payloads("connection-status").size(), 1u);
  EXPECT_EQ(rig->payloads("tun-active").size(), 1u);
  // The loser's engines are gone: only the winner's own instances remain (its SOCKS5 one only
  // when it answered within its check, which a loaded machine can miss).
  std::vector<pid_t> winner;
  // An ASSERT inside this lambda returns only from the lambda. If nothing is active, the pid
  // comparison below fails instead.
  rig->with_state([&winner](AppStateData& st) {
    ASSERT_TRUE(st.active);
    winner.push_back(st.active->process.pid());
    if (st.active->secondary_process) winner.push_back(st.active->secondary_process->pid());
  });
  std::sort(winner.begin(), winner.end());
  auto remaining = [] {
    auto c = children();
    std::sort(c.begin(), c.end());
    return c;
  };
  // The loser's processes are reaped by the runtime, so this polls for up to about 10 s until only
  // the winner's pids remain.
  for (int i = 0; i < 1000 && remaining() != winner; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(remaining(), winner);
}

// The connect is held at its link read. A disconnect there leaves it interrupted before any engine
// starts: seen.log never appears, and one disconnected status is sent.
TEST_F(ConnectTest, DisconnectBeforeTheTokenIsStoredStopsTheConnect) {
  rig->panel.script({{200, document("naive", {"10.9.8.7"})}});
  rig->store->gate = std::make_shared<Gate>();
  auto connect = rig->start("connect");
  ASSERT_TRUE(rig->store->gate->wait_arrivals(1));
  EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
  rig->store->gate->open();
  EXPECT_EQ(rig->result(connect), (Reply{false, "connection interrupted"}));
  EXPECT_FALSE(rig->engine_started());
  EXPECT_THAT(rig->event_names(), ElementsAre("connection-status"));
  EXPECT_EQ(rig->call("get_status").text, kDisconnectedStatus);
}

// While one connect waits at the link read, a second connects from the cached list to 10.9.8.8.
// The released first connect then answers "already connected", sends no events, and leaves the
// server unchanged.
TEST_F(ConnectTest, ConnectFinishedElsewhereBeforeTheTokenIsStored) {
  rig->use_mode(ProxyMode::SystemProxy);
  rig->panel.script({{200, document("naive", {"10.9.8.7"})}});
  rig->store->gate = std::make_shared<Gate>();
  auto held = rig->start("connect");
  ASSERT_TRUE(rig->store->gate->wait_arrivals(1));
  rig->cache({rig->naive_at("10.9.8.8")});
  EXPECT_EQ(rig->call("connect"), (Reply{true, R"("connected")"}));
  // The connectivity check of the connection that was made may still report; the held connect
  // itself sends nothing.
  auto statuses = rig->payloads("connection-status").size();
  auto modes = rig->payloads("tun-active").size();
  rig->store->gate->open();
  EXPECT_EQ(rig->result(held), (Reply{false, "failed to start transport: already connected"}));
  EXPECT_EQ(rig->payloads("connection-status").size(), statuses);
  EXPECT_EQ(rig->payloads("tun-active").size(), modes);
  EXPECT_EQ(nlohmann::json::parse(rig->call("get_status").text)["server"], "10.9.8.8");
}

// Disconnecting when nothing runs still reports the disconnected status and sets the tray entry to
// its connect label. It also clears the remembered winner and runs no route commands.
TEST(Disconnect, WhileDisconnectedOrInError) {
  struct Case {
  const char* why;
    std::function<void(Rig&)> setup;
  };
  const Case cases[] = {
      {"disconnected", [](Rig&) {}},
      {"error", [](Rig& r) { r.with_state([](AppStateData& st) { st.status = ConnectionError{"earlier failure"}; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = std::make_unique<Rig>();
    c.setup(*r);
    // Seeds a remembered winner so the test can see disconnect reset it to kNone.
    r->ctx().services->last_winner->set(0, 1);
    EXPECT_EQ(r->call("disconnect"), (Reply{true, R"("disconnected")"}));
    EXPECT_THAT(r->payloads("connection-status"), ElementsAre(kDisconnectedStatus));
    EXPECT_THAT(r->app->tray_labels(), ElementsAre("Подключить"));
    EXPECT_EQ(r->call("get_status").text, kDisconnectedStatus);
    EXPECT_EQ(r->ctx().services->last_winner->index(), LastWinner::kNone);
    EXPECT_TRUE(r->ip_log().empty());
    EXPECT_EQ(r->proxy_mode_setting(), "'none'");
  }
}

// TUN mode over a NaiveProxy winner's own SOCKS5 port (the secondary Xray has no engine here).
struct TunCase {
  const char* why;
  std::string host;
  bool hev_present;
  std::vector<std::string> events;
  std::string fallback;  // the reason's beginning
  std::vector<std::string> routes;
  std::string current_mode;
};

// The mode is never set here, so each connect uses the state's default mode, which the TUN rows
// show is tun.
void expect_tun_outcomes(const std::vector<TunCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rig = std::make_unique<Rig>();
    if (!c.hev_present) rig->remove_program("hev-socks5-tunnel");
    // NaiveProxy's own URL takes no IPv6 literal; the server is named by the running transport.
    rig->cache({std::make_shared<GatedTransport>(rig->naive_at("10.9.8.7"), "NaiveProxy", nullptr, c.host)});
    EXPECT_EQ(rig->call("connect"), (Reply{true, R"("connected")"}));
    EXPECT_EQ(rig->event_names(), c.events);
    bool tun = c.fallback.empty();
    EXPECT_THAT(rig->payloads("tun-active"),
                ElementsAre(tun ? R"({"active":true,"mode":"tun"})" : R"({"active":false,"mode":"system-proxy"})"));
    if (!tun) {
      ASSERT_EQ(rig->payloads("tun-fallback").size(), 1u);
      EXPECT_THAT(rig->payloads("tun-fallback")[0], HasSubstr(c.fallback));
      EXPECT_EQ(rig->desktop.http().port, 10800);
    } else {
      EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
    }
    // The host route's own lines (the tunnel's split routes are the TUN tests' concern).
    std::vector<std::string> routes;
    // Keeps the ip lines that mention the host. substr with npos keeps a line whole when it has no
    // " dev".
    for (const auto& l : rig->ip_log())
      if (l.find(c.host) != std::string::npos) routes.push_back(l.substr(0, l.find(" dev")));
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(nlohmann::json::parse(rig->call("get_current_status").text)["proxy_mode"], c.current_mode);
    if (tun) {
      // The routing in use is what runs, not the mode chosen for the next connect.
      EXPECT_TRUE(rig->call("set_proxy_mode", {{"mode", "SystemProxy"}}).ok);
      EXPECT_EQ(nlohmann::json::parse(rig->call("get_current_status").text)["proxy_mode"], "tun");
    }
    EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
    EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
    if (tun) {
      // The last ip command of the disconnect removes the host route.
      EXPECT_THAT(rig->ip_log().back(), HasSubstr("route delete " + c.host));
    }
    auto marker = route_marker_path(rig->ctx().services->tools);
    // After disconnect, the route marker is either absent or empty.
    EXPECT_TRUE(!fs::exists(marker) || lines_of(marker).empty());
    rig.reset();
    EXPECT_TRUE(no_children_left());
  }
}

TEST(TunRouting, OutcomesByServerHostAndTunnelProgram) {
  // IPv4 hosts get a /32 route and IPv6 hosts get -6 with /128, both via the IPv4 gateway from the
  // fake default route. Each add is preceded by a delete of the same route.
  expect_tun_outcomes({
      {"IPv4 server", "10.9.8.7", true, {"tun-active", "connection-status"}, "",
       {"route delete 10.9.8.7/32", "route add 10.9.8.7/32 via 10.200.0.1"}, "tun"},
      {"IPv6 literal", "fd00:9::7", true, {"tun-active", "connection-status"}, "",
       {"-6 route delete fd00:9::7/128", "-6 route add fd00:9::7/128 via 10.200.0.1"}, "tun"},
  });
}

// Each crashes the test process in the fallback to the system proxy; enable with the fix.
TEST(TunRouting, FailedTunStepFallsBackToTheProxy) {
  // tun-fallback comes before the other events. With the tunnel program missing, the host route is
  // added and then deleted again. An unresolvable host adds no route at all.
  expect_tun_outcomes({
      {"tunnel program missing", "10.9.8.7", false, {"tun-fallback", "tun-active", "connection-status"},
       "TUN не запустился: ",
       {"route delete 10.9.8.7/32", "route add 10.9.8.7/32 via 10.200.0.1", "route delete 10.9.8.7/32"},
       "system-proxy"},
      {"host that does not resolve", "nowhere.korvanta.invalid", true,
       {"tun-fallback", "tun-active", "connection-status"}, "Не удалось определить IP сервера: ", {},
       "system-proxy"},
  });
}

TEST_F(ConnectTest, ProxyThatCannotBeSetWarnsThePage) {
  // The wrapper refuses every set with a message on stderr and passes all other subcommands to the
  // real gsettings.
  rig->gsettings = rig->desktop.script("gsettings-refusing",
                                       "if [ \"$1\" = set ]; then echo 'backend is read-only' >&2; exit 1; fi\n"
                                       "exec gsettings \"$@\"\n");
  rig->use_mode(ProxyMode::SystemProxy);
  rig->cache({rig->naive_at("10.9.8.7")});
  // The connect still succeeds. A connectivity-warning comes first and carries the refused set's
  // stderr, and the failure is also logged.
  EXPECT_EQ(rig->call("connect"), (Reply{true, R"("connected")"}));
  EXPECT_THAT(rig->event_names(), ElementsAre("connectivity-warning", "tun-active", "connection-status"));
  auto warning = nlohmann::json::parse(rig->payloads("connectivity-warning").at(0));
  EXPECT_THAT(warning["message"].get<std::string>(), HasSubstr("Не удалось настроить системный прокси: "));
  EXPECT_THAT(warning["message"].get<std::string>(), HasSubstr("backend is read-only"));
  EXPECT_TRUE(rig->logs.contains("Failed to set system proxy: "));
}

TEST_F(ConnectTest, TeardownWhileTheRouteIsAddedUndoesTheTunnel) {
  // With ip-hold present, the route add blocks until ip-go appears. The script touches ip-held
  // once it is waiting, and the loop below waits up to 30 s for that.
  std::ofstream(rig->dir / "ip-hold") << "";
  rig->cache({rig->naive_at("10.9.8.7")});
  auto connect = rig->start("connect");
  for (int i = 0; i < 3000 && !fs::exists(rig->dir / "ip-held"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(rig->dir / "ip-held"));
  // Disconnecting during the held route add leaves the connect interrupted. Once released, the
  // host route is deleted last, the proxy stays 'none' and the marker is removed.
  EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
  std::ofstream(rig->dir / "ip-go") << "";
  EXPECT_EQ(rig->result(connect), (Reply{false, "connection interrupted"}));
  EXPECT_THAT(rig->event_names(), ElementsAre("connection-status"));
  EXPECT_EQ(rig->call("get_status").text, kDisconnectedStatus);
  auto log = rig->ip_log();
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr("route delete 10.9.8.7/32"));
  EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
  EXPECT_FALSE(fs::exists(rig->desktop.marker()));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ConnectTest, TeardownWhileTheSecondaryXrayStartsStopsIt) {
  // A wide stagger: the NaiveProxy winner arrives before the race would launch the second entry.
  rig->timings.race_stagger = 1500ms;
  auto gate = std::make_shared<Gate>();
  rig->cache({rig->naive_at("10.9.8.7"), std::make_shared<GatedTransport>(rig->naive_at("10.9.8.8"), "VLESS", gate)});
  // A disconnect while the second entry is held at its gate interrupts the connect before any
  // route command runs, and no engine survives.
  auto connect = rig->start("connect");
  ASSERT_TRUE(gate->wait_arrivals(1));
  EXPECT_EQ(rig->call("disconnect"), (Reply{true, R"("disconnected")"}));
  gate->open();
  EXPECT_EQ(rig->result(connect), (Reply{false, "connection interrupted"}));
  EXPECT_THAT(rig->event_names(), ElementsAre("connection-status"));
  EXPECT_TRUE(rig->ip_log().empty());
  EXPECT_EQ(rig->proxy_mode_setting(), "'none'");
  EXPECT_TRUE(no_children_left());
}

TEST_F(ConnectTest, LinkRemovedBetweenPrefetchAndConnect) {
  rig->panel.script({{200, document("naive", {"10.9.8.7"})}});
  // The prefetch fills the cached list. Clearing the link afterwards still makes connect refuse,
  // without starting an engine or emitting an event.
  rig->runtime.block_on(commands::prefetch_subscription(rig->ctx()));
  EXPECT_EQ(rig->call("set_subscription_url", {{"url", ""}}), (Reply{true, "null"}));
  EXPECT_EQ(rig->call("connect"), (Reply{false, "subscription URL not set"}));
  EXPECT_FALSE(rig->engine_started());
  EXPECT_TRUE(rig->app->events().empty());
}

TEST(Prefetch, FillsTheCacheOrSaysWhyNot) {
  struct Case {
  const char* why;
    std::optional<std::string> reply;  // none: no link stored
    unsigned status;
    std::vector<std::string> logged;
    std::size_t transports;
  };
  const Case cases[] = {
      {"no link", std::nullopt, 0, {}, 0},
      {"fetch refused", "", 403,
       {"prefetching subscription config on startup",
        "failed to prefetch subscription config: subscription expired or inactive"},
       0},
      {"fetched", document("naive", {"10.9.8.7", "10.9.8.8"}), 200,
       {"prefetching subscription config on startup", "subscription config prefetched, transports ready"}, 2},
  };
  // Each row uses a fresh Rig. With no link there are no commands-target records at these levels.
  // A refused fetch logs the start and the failure. A success logs the start and the completion
  // and caches one transport per server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rig = std::make_unique<Rig>();
    if (c.reply)
      rig->panel.script({{c.status, *c.reply}});
    else
      rig->store->value.reset();
    // The context is built before the log is cleared, so only records from the prefetch itself are
    // compared.
    rig->ctx();
    rig->logs.clear();
    rig->runtime.block_on(commands::prefetch_subscription(rig->ctx()));
    std::vector<std::string> logged;
    for (const auto& rec : rig->logs.records())
      if (rec.target == log::target::kCommands && rec.level <= log::Level::Info) logged.push_back(rec.message);
    EXPECT_EQ(logged, c.logged);
    std::size_t cached = 0;
    bool config = false;
    rig->with_state([&](AppStateData& st) {
      cached = st.transports.size();
      config = st.config.has_value();
    });
    EXPECT_EQ(cached, c.transports);
    // A stored config is expected exactly when transports were built.
    EXPECT_EQ(config, c.transports > 0);
  }
}

}  // namespace
}  // namespace korvanta
