/*
 * Tests of the tray and of exiting the app. The first two tests run the tray's icon and menu
 * handlers against a FakeDesktop and need no connection. They compare the window calls recorded
 * and the exit codes requested with the expected ones. The DesktopConnection fixture runs a real
 * connection inside the private namespace, with v2ray as the engine. It checks the tray's toggle
 * action, its labels, and what exit does in system-proxy and TUN modes. Helpers read and set
 * AppState.status by running small coroutines on the rig's runtime with block_on, after taking the
 * state's lock.
 */
#include "fake_desktop.h"
#include "lib/setup.h"
#include "support/connection_rig.h"
#include "support/loopback.h"
#include "support/netns/private_netns.h"
#include "support/script_file.h"
#include "support/v2ray_rig.h"
#include "tray/tray.h"
#include "tun/tun_marker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConnectionRig;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;

// The tray's handlers need no connection.
TEST(TrayIcon, OnlyTheReleaseOfALeftClickTogglesTheWindow) {
  using Kind = TrayIconEvent::Kind;
  // One event and the window's visibility beforehand, with the window calls expected from the
  // handler; an empty list means the event must be ignored.
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool visible_before;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"left release on a visible window", {Kind::Click, MouseButton::Left, ButtonState::Up}, true, {"hide"}},
      {"left release on a hidden window", {Kind::Click, MouseButton::Left, ButtonState::Up}, false, {"show", "focus"}},
      {"left press", {Kind::Click, MouseButton::Left, ButtonState::Down}, true, {}},
      {"right release", {Kind::Click, MouseButton::Right, ButtonState::Up}, true, {}},
      {"middle release", {Kind::Click, MouseButton::Middle, ButtonState::Up}, false, {}},
      {"double click", {Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, true, {}},
      {"pointer entering", {Kind::Enter, MouseButton::Left, ButtonState::Up}, true, {}},
      {"pointer moving", {Kind::Move, MouseButton::Left, ButtonState::Up}, true, {}},
      {"pointer leaving", {Kind::Leave, MouseButton::Left, ButtonState::Up}, true, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a new desktop, so the recorded calls belong to that case alone.
    testing::FakeDesktop desktop(nullptr);
    desktop.main_window.is_visible = c.visible_before;
    on_tray_icon_event(desktop, c.event);
    EXPECT_EQ(desktop.main_window.calls, c.calls) << c.name;
  }
  // With no main window, even a left-click release must do nothing.
  testing::FakeDesktop windowless(nullptr);
  windowless.has_window = false;
  on_tray_icon_event(windowless, {Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(windowless.main_window.calls.empty());
}

TEST(TrayMenu, ShowQuitAndUnknownEntries) {
  struct Case {
    const char* id;
    bool has_window;
    std::vector<std::string> calls;
    std::vector<int> exits;
  };
  // Only the exact ids show and quit act: show opens and focuses the window if there is one, and
  // quit asks to exit with code 0; other ids, including near misses, are ignored.
  const Case cases[] = {
      {"show", true, {"show", "focus"}, {}},
      {"show", false, {}, {}},
      {"quit", true, {}, {0}},
      {"Show", true, {}, {}},
      {"show ", true, {}, {}},
      {"", true, {}, {}},
      {"settings", true, {}, {}},
  };
  for (const auto& c : cases) {
    testing::FakeDesktop desktop(nullptr);
    desktop.has_window = c.has_window;
    on_tray_menu_event(TrayTarget{&desktop, {}, {}}, c.id);
    EXPECT_EQ(desktop.main_window.calls, c.calls) << c.id;
    EXPECT_EQ(desktop.exit_codes, c.exits) << c.id;
  }
}

// Against a real connection: v2ray as the engine, the real gsettings and ip.
class DesktopConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANTA_REQUIRE_NETNS();
    if (!testing::V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
    rig.emplace(testing::quick_timings());
    ASSERT_TRUE(rig->ok()) << rig->error;
    rig->serve(rig->document({{"vless_ws", 1}}));
  }
  void TearDown() override {
    if (!rig) return;
    (void)rig->call("disconnect");
    EXPECT_TRUE(testing::eventually([&] { return rig->stray_children().empty(); }))
        << fmt::format("left running: {}", fmt::join(rig->stray_children(), " "));
  }

  // Runs the tray's toggle action to completion on the rig's runtime, as a click on the toggle
  // menu entry would.
  void toggle() { rig->runtime.block_on(toggle_connection(rig->ctx)); }
  ConnectionState status() {
    // The lock is taken inside a coroutine, because AppState's lock is awaited on the runtime.
    return rig->runtime.block_on([](std::shared_ptr<AppState> state) -> rt::Task<ConnectionState> {
      auto st = co_await state->lock();
      co_return st->status;
    }(rig->ctx.state));
  }
  void set_status(ConnectionState s) {
    rig->runtime.block_on([](std::shared_ptr<AppState> state, ConnectionState s) -> rt::Task<void> {
      auto st = co_await state->lock();
      st->status = s;
    }(rig->ctx.state, s));
  }
  void exit_app() { on_run_event(*rig->ctx.state, *rig->services, *rig->app, RunEvent::ExitRequested); }
  void install_tunnel() {
    auto link = rig->dir / "hev-socks5-tunnel-tun";
    fs::create_symlink(KORVANTA_FAKE_HEV, link);
    rig->install("hev-socks5-tunnel",
                 testing::write_script(rig->dir / "hev", fmt::format("exec '{}' \"$@\"\n", link.string())));
  }
  bool route_exclusion_present() { return !testing::netns_ip("route show 127.0.0.1/32").empty(); }
  bool tunnel_device_present() { return testing::netns_ip("link show").find("tun0") != std::string::npos; }
  fs::path data(const char* name) const { return rig->services->tools.data_folder() / name; }

  std::optional<ConnectionRig> rig;
};

TEST_F(DesktopConnection, ToggleFollowsTheConnection) {
  // An earlier error status must not stop the toggle from connecting.
  set_status(ConnectionError{"earlier failure"});
  toggle();
  ASSERT_TRUE(std::holds_alternative<Connected>(status()));
  EXPECT_EQ(rig->app->tray_labels().back(), "Отключить");

  auto before = rig->app->events().size();
  toggle();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(status()));
  EXPECT_EQ(rig->app->tray_labels().back(), "Подключить");
  auto events = rig->app->events();
  // Disconnecting through the toggle must emit at least one event, the last being the connection
  // status.
  ASSERT_GT(events.size(), before);
  EXPECT_EQ(events.back().name, "connection-status");
}

TEST_F(DesktopConnection, ToggleWhileConnectingDoesNothing) {
  // While a connection is in progress the toggle emits no events and changes no label.
  set_status(Connecting{});
  toggle();
  EXPECT_TRUE(std::holds_alternative<Connecting>(status()));
  EXPECT_TRUE(rig->app->events().empty());
  EXPECT_TRUE(rig->app->tray_labels().empty());
  // The status is put back to Disconnected before TearDown runs.
  set_status(Disconnected{});
}

TEST_F(DesktopConnection, FailedConnectFromTheTrayLeavesTheConnectLabel) {
  // Removing the engine makes the connect fail, so no label may ever switch to the disconnect
  // label.
  rig->uninstall("xray");
  toggle();
  EXPECT_FALSE(std::holds_alternative<Connected>(status()));
  for (const auto& label : rig->app->tray_labels()) EXPECT_EQ(label, "Подключить");
}

TEST_F(DesktopConnection, ExitInSystemProxyModePutsTheEarlierSettingsBack) {
  // An earlier manual proxy is set first; exiting must put it back, not just switch the proxy off.
  rig->desktop.set_http({"manual", "10.1.1.1", 3128});
  ASSERT_TRUE(rig->call("set_proxy_mode", {{"mode", "SystemProxy"}}).ok);
  auto r = rig->call("connect");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(rig->desktop.http().host, "127.0.0.1");

  exit_app();
  auto http = rig->desktop.http();
  EXPECT_EQ(http.mode, "manual");
  EXPECT_EQ(http.host, "10.1.1.1");
  EXPECT_EQ(http.port, 3128);
  EXPECT_FALSE(fs::exists(rig->desktop.marker()));
  // The tunnel configuration is removed on exit even in system-proxy mode.
  EXPECT_FALSE(fs::exists(data("hev-socks5-tunnel.yml")));
  // No disconnect: the page was told nothing.
  EXPECT_TRUE(std::holds_alternative<Connected>(status()));
}

TEST_F(DesktopConnection, ExitInTunModeStopsTheTunnelAndRemovesItsRoute) {
  // Exit is run twice, once with the state free and once while it is locked, so cleanup must work
  // from the marker files even when the state cannot be read.
  for (bool state_busy : {false, true}) {
    install_tunnel();
    auto r = rig->call("connect");
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(tunnel_device_present());
    ASSERT_TRUE(route_exclusion_present());
    ASSERT_TRUE(fs::exists(data(".tun-process")));
    rig->desktop.set_http({"manual", "10.1.1.1", 3128});  // not ours: left alone

    if (state_busy) {
      // A command holds the state: the markers name the tunnel and its route.
      auto held = rig->ctx.state->try_lock();
      ASSERT_TRUE(held);
      exit_app();
    } else {
      exit_app();
    }
    // The tunnel is stopped asynchronously, so the device is polled until it goes away.
    EXPECT_TRUE(testing::eventually([&] { return !tunnel_device_present(); })) << state_busy;
    EXPECT_FALSE(route_exclusion_present()) << state_busy;
    EXPECT_FALSE(fs::exists(data(".tun-process"))) << state_busy;
    EXPECT_FALSE(fs::exists(data("hev-socks5-tunnel.yml"))) << state_busy;
    // Exiting in TUN mode must leave a proxy setting it did not make untouched.
    EXPECT_EQ(rig->desktop.http().host, "10.1.1.1") << state_busy;

    (void)rig->call("disconnect");
    rig->desktop.set_http({"none", "", 0});
    rig->uninstall("hev-socks5-tunnel");
    // The symlink is removed, because create_symlink fails when the link already exists on the
    // next pass.
    fs::remove(rig->dir / "hev-socks5-tunnel-tun");
  }
}

}  // namespace
}  // namespace korvanta
