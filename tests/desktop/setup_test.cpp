/*
 * Tests of the app's startup: setup_app and recover_system, run against a keyfile-backed desktop
 * inside the private namespace. Each test first lays out what a crashed run would leave behind: a
 * proxy and its marker, route exclusions and their record file, a running tunnel with its process
 * marker, and the tunnel configuration. It then runs setup and checks that each of these was
 * undone. It also checks the proxy and tunnel modules' log lines in order, and the tray that setup
 * builds. A FakeDesktop stands in for the shell, and the stale tunnel is identified by pid, start
 * ticks and boot id from /proc.
 */
#include "fake_desktop.h"
#include "lib/setup.h"
#include "proxy/system_proxy.h"
#include "support/keyfile_desktop.h"
#include "support/link_store.h"
#include "support/loopback.h"
#include "support/netns/private_netns.h"
#include "support/process_end.h"
#include "support/recording_app_handle.h"
#include "support/recording_logger.h"
#include "tun/tun_config.h"
#include "tun/tun_marker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;

bool has_route(const std::string& args) { return !testing::netns_ip(args).empty(); }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The spawn is expected to succeed; value() is still called when it fails, which ends the test.
Child spawn(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  auto child = Child::spawn(o);
  EXPECT_TRUE(static_cast<bool>(child));
  return std::move(child).value();
}

// A process other than the tunnel, for its identity in /proc.
Child sleeper() { return spawn({KORVANTA_PROCESS_HELPER, "sleep"}); }

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANTA_REQUIRE_NETNS();
    logs.clear();
    services->tools = desktop.tools();
    services->links = {std::make_shared<testing::LinkStore>(), desktop.tools().data_dir};
    services->proxy = std::make_shared<SystemProxy>(desktop.tools());
    services->timings.startup_update_check_delay = std::chrono::milliseconds(1);
  }

  // The tunnel's stand-in, started under the product's name as the client starts it.
  Child tunnel() {
    // The link's name is the one the client uses when it starts the tunnel, so recovery can
    // recognise it as the tunnel.
    const fs::path link = desktop.root() / "bin" / "hev-socks5-tunnel-x86_64-unknown-linux-gnu";
    if (!fs::is_symlink(link)) {
      fs::create_directories(link.parent_path());
      fs::create_symlink(KORVANTA_FAKE_HEV, link);
    }
    return spawn({link.string(), (desktop.root() / "bin" / "tunnel.yml").string()});
  }

  Result<Unit, std::string> run_setup() {
    SetupApp app{&shell, handle, state, services, runtime.executor()};
    return setup_app(app);
  }
  fs::path data(const char* name) const { return desktop.tools().data_folder() / name; }
  // The recovery's records, in order: what the proxy and tunnel modules logged.
  std::vector<std::string> recovery_logs() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.target == log::target::kProxy || r.target == log::target::kTun) out.push_back(r.message);
    return out;
  }

  testing::RecordingLogger& logs = testing::RecordingLogger::install();
  testing::KeyfileDesktop desktop;
  rt::Runtime runtime{2};
  std::shared_ptr<testing::RecordingAppHandle> handle = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  testing::FakeDesktop shell{handle};
};

TEST_F(SetupTest, UndoesEverythingACrashedRunLeft) {
  // The crashed run's proxy, still pointing at us, with its marker.
  {
    // A SystemProxy in this scope sets the proxy and writes its marker; leaving the scope with
    // nothing undone plays the part of the crash.
    SystemProxy crashed(desktop.tools());
    ASSERT_TRUE(crashed.set(10850));
  }
  // Its route exclusions, recorded with CRLF line ends around an empty and a foreign line.
  testing::netns_ip(fmt::format("route add 192.0.2.7/32 via {}", testing::kNetnsGateway4));
  testing::netns_ip(fmt::format("-6 route add 2001:db8::7/128 via {}", testing::kNetnsGateway6));
  // Both listed addresses must be removed; the empty line and the foreign line must be skipped
  // without any log line.
  write(data(".route-exclusion"), "192.0.2.7\r\n\r\nnot-an-address\r\n2001:db8::7\r\n");
  write(tun_config_path(desktop.tools()), "tunnel: {}\n");
  // Its tunnel, still running.
  Child tunnel = this->tunnel();
  record_tun_process(desktop.tools(), tunnel.pid());
  ASSERT_TRUE(fs::exists(data(".tun-process")));
  logs.clear();

  ASSERT_TRUE(run_setup());

  EXPECT_EQ(desktop.http().mode, "none");
  EXPECT_EQ(desktop.https().mode, "none");
  EXPECT_FALSE(has_route("route show 192.0.2.7/32"));
  EXPECT_FALSE(has_route("-6 route show 2001:db8::7/128"));
  // If recovery had not killed the tunnel, the SIGTERM sent here would end it instead; "signal: 9"
  // shows that recovery killed it first.
  EXPECT_EQ(testing::end_with_sigterm(tunnel), "signal: 9 (SIGKILL)");
  for (const char* name : {".proxy-active", ".route-exclusion", ".tun-process", "hev-socks5-tunnel.yml"})
    EXPECT_FALSE(fs::exists(data(name))) << name;

  // The order is proxy first, then the tunnel, then each route exclusion in the order of the file.
  EXPECT_EQ(recovery_logs(), (std::vector<std::string>{
                                 "Stale proxy detected via system check — cleaning up",
                                 "System proxy disabled",
                                 fmt::format("Stale hev-socks5-tunnel found (pid {}) — stopping it", tunnel.pid()),
                                 "Stale route exclusion marker found (192.0.2.7) — cleaning up",
                                 "Route exclusion removed: 192.0.2.7",
                                 "Stale route exclusion marker found (2001:db8::7) — cleaning up",
                                 "Route exclusion removed: 2001:db8::7",
                             }));
  ASSERT_TRUE(shell.tray);
  EXPECT_TRUE(logs.contains("System tray initialized"));
}

TEST_F(SetupTest, MarkerWithAProxyNoLongerOursStillSwitchesItOff) {
  // The marker names our address, but the settings now point elsewhere; the proxy is still
  // switched off, through the forced path.
  write(desktop.marker(), "http=127.0.0.1:10850");
  desktop.set_http({"manual", "10.1.1.1", 3128});
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(desktop.http().mode, "none");
  EXPECT_FALSE(fs::exists(desktop.marker()));
  EXPECT_EQ(recovery_logs(), (std::vector<std::string>{"Proxy marker file found — verifying cleanup",
                                                        "System proxy force-disabled (crash recovery)"}));
}

TEST_F(SetupTest, NoMarkersLogsNothingAndDeletesTheTunnelConfiguration) {
  // With no markers the configuration file is still deleted, and a manual proxy that is not ours
  // is left alone.
  write(tun_config_path(desktop.tools()), "tunnel: {}\n");
  desktop.set_http({"manual", "10.1.1.1", 3128});
  ASSERT_TRUE(run_setup());
  EXPECT_TRUE(recovery_logs().empty()) << fmt::format("{}", fmt::join(recovery_logs(), "\n"));
  EXPECT_FALSE(fs::exists(tun_config_path(desktop.tools())));
  EXPECT_EQ(desktop.http().mode, "manual");
}

TEST_F(SetupTest, TrayFailureEndsSetupWithItsError) {
  // A tray failure must end setup with exactly the shell's error text.
  shell.tray_error = "cannot reach the session bus";
  auto r = run_setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the session bus");
  EXPECT_FALSE(logs.contains("System tray initialized"));
}

TEST_F(SetupTest, TrayHasTheFourEntriesAndNoMenuOnLeftClick) {
  ASSERT_TRUE(run_setup());
  ASSERT_TRUE(shell.tray);
  const auto& tray = *shell.tray;
  EXPECT_EQ(tray.id, "main");
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_EQ(tray.label_entry, "toggle");
  ASSERT_EQ(tray.menu.size(), 4u);
  EXPECT_EQ(tray.menu[0].id, "toggle");
  EXPECT_EQ(tray.menu[0].text, "Подключить");
  EXPECT_TRUE(tray.menu[1].separator);
  EXPECT_EQ(tray.menu[2].id, "show");
  EXPECT_EQ(tray.menu[2].text, "Показать окно");
  EXPECT_EQ(tray.menu[3].id, "quit");
  EXPECT_EQ(tray.menu[3].text, "Выход");
}

// The stale tunnel is killed only while the very process recorded still runs, and only when it is
// the tunnel.
TEST_F(SetupTest, StaleTunnelMarker) {
  // Writes the marker exactly as it would be written for this process, so only the process itself
  // and its name decide the outcome.
  auto same = [](const ProcessIdentity& id) { return format_tun_marker(id); };
  struct Case {
    const char* name;
    bool is_tunnel;
    std::function<std::string(const ProcessIdentity&)> marker;
    bool killed;
  };
  const Case cases[] = {
      {"the same process", true, same, true},
      {"an unrelated process of the same identity", false, same, false},
      {"a reused pid", true,
       [](const ProcessIdentity& id) { return format_tun_marker({id.pid, id.start_ticks + 1, id.boot_id}); }, false},
      {"another boot", true,
       [](const ProcessIdentity& id) {
         return format_tun_marker({id.pid, id.start_ticks, "00000000-0000-0000-0000-000000000000"});
       },
       false},
      {"a pid alone", true, [](const ProcessIdentity& id) { return fmt::format("{}\n", id.pid); }, false},
      {"not numbers", true, [](const ProcessIdentity&) { return std::string("pid ticks boot\n"); }, false},
  };
  for (const auto& c : cases) {
    Child process = c.is_tunnel ? tunnel() : sleeper();
    auto id = process_identity(process.pid());
    ASSERT_TRUE(id) << c.name;
    write(data(".tun-process"), c.marker(*id));
    recover_system(*services, *handle);
    // A process that was not killed is still alive, so the SIGTERM sent here is what ends it.
    EXPECT_EQ(testing::end_with_sigterm(process), c.killed ? "signal: 9 (SIGKILL)" : "signal: 15 (SIGTERM)")
        << c.name;
    EXPECT_FALSE(fs::exists(data(".tun-process"))) << c.name;
  }
}

TEST(ProcStat, StartTimeCountsFieldsAfterTheCommandName) {
  struct Case {
    const char* stat;
    std::optional<unsigned long long> ticks;
  };
  // After the command name, the state "S" is field 3 and the numbers 1 to 18 are fields 4 to 21,
  // so 4242 lands in field 22, the start time.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20\n";
  const Case cases[] = {
      {"", std::nullopt},
      {"17 (hev) S 1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_start_ticks(c.stat), c.ticks) << c.stat;
  // The command name may hold spaces and parentheses, even text that looks like more fields;
  // counting starts after its last ')', so each of these names still gives 4242.
  for (const char* comm : {"(hev)", "(a) (b c)", "()", "(x y) S 9 9)"})
    EXPECT_EQ(parse_start_ticks(fmt::format("17 {}{}", comm, tail)), 4242ull) << comm;
  // A start-time field that is not a number gives no value.
  EXPECT_EQ(parse_start_ticks("17 (hev) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x 19"), std::nullopt);
}

}  // namespace
}  // namespace korvanta
