// The test build of the program as a desktop runs it: under a private X server, on a private
// session bus with the real StatusNotifier watcher, with GNOME's settings on the keyfile backend and
// its own home, in the test's network namespace (entered by its main). It connects through the
// window rig's engine and panel.
#pragma once

#include "support/child_program.h"
#include "support/dbus_session.h"
#include "support/netns/private_netns.h"
#include "support/script_file.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"
#include "window_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace korvanta {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::read_text_file;
using testing::wait_until;

inline bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Running, not a zombie waiting for its reaper.
inline bool alive(pid_t pid) {
  std::string stat = read_text_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ProgramOnBus : public ::testing::Test {
 public:
  void SetUp() override {
    KORVANTA_REQUIRE_NETNS();
    if (!testing::V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
    rig.emplace(200);
    ASSERT_TRUE(rig->ok()) << rig->v2ray.error;
    for (const char* d : {"home/.config/korvanta", "data/korvanta"}) fs::create_directories(tmp / d);
    std::ofstream(tmp / "data/korvanta/config.json") << "{\"subscription_url\": \"" << rig->link << "\"}\n";
  }

  // The fake tunnel by the product's name; it creates tun0 when its own name ends in "-tun",
  // maybe only after the program's health check.
  void install_tunnel() {
    auto link = tmp / "hev-socks5-tunnel-tun";
    fs::create_symlink(KORVANTA_FAKE_HEV, link);
    testing::write_script(testing::WindowRig::folder() / "binaries/hev-socks5-tunnel-x86_64-unknown-linux-gnu",
                          fmt::format("exec '{}' \"$@\"\n", link.string()));
  }

  std::map<std::string, std::string> environment() const {
    auto env = testing::private_desktop_env(tmp.path(), x.display());
    env.merge(bus.environment());
    env.insert_or_assign("GSETTINGS_BACKEND", "keyfile");
    return env;
  }

  // Starts the program and waits until its tray is up, which the setup hook builds after the
  // recovery.
  void start(int run) {
    ASSERT_TRUE(wait_until([&] { return tray.registered_items().empty(); }, 60s)) << "the killed run's item stays";
    program = std::make_unique<ChildProgram>(ChildProgram::Options{
        {KORVANTA_RIG_PROGRAM}, environment(), tmp / fmt::format("stdout-{}.txt", run),
        tmp / fmt::format("stderr-{}.txt", run), tmp.path()});
    ASSERT_TRUE(tray.find_item(90s)) << read_text_file(tmp / fmt::format("stderr-{}.txt", run));
  }

  fs::path data(const char* name) const { return tmp / "data/korvanta" / name; }
  std::string settings() const { return read_text_file(tmp / "home/.config/glib-2.0/settings/keyfile"); }
  bool tunnel_up() const { return contains(testing::netns_ip("link show"), "tun0"); }
  bool route_exclusion() const { return !testing::netns_ip("route show 127.0.0.1/32").empty(); }
  std::string log() const { return read_text_file(tmp / "data/korvanta/logs/korvanta.log"); }

  // What the previous run may have left, after the new start's recovery.
  void expect_nothing_left(const std::set<pid_t>& killed, int run, bool tun) {
    // A proxy the killed run had set is switched off; in TUN mode none was set.
    if (!tun) {
      EXPECT_TRUE(contains(settings(), "mode='none'")) << run;
    }
    EXPECT_FALSE(contains(settings(), "mode='manual'")) << run;
    for (const char* marker : {".proxy-active", ".route-exclusion", ".tun-process", "hev-socks5-tunnel.yml"})
      EXPECT_FALSE(fs::exists(data(marker))) << run << ": " << marker;
    EXPECT_FALSE(route_exclusion()) << run;
    EXPECT_FALSE(tunnel_up()) << run;
    EXPECT_TRUE(wait_until(
        [&] {
          for (pid_t p : killed)
            if (alive(p)) return false;
          return true;
        },
        30s))
        << run << ": a process of the killed run still runs";
  }

  // Whether X shows the window "Korvanta VPN" mapped.
  bool window_viewable() {
    auto out = tmp / "xwininfo.txt";
    ChildProgram tool({{"/usr/bin/xwininfo", "-name", "Korvanta VPN"}, {{"DISPLAY", x.display()}}, out, "/dev/null"});
    wait_until([&] { return !tool.running(); }, 30s);
    return contains(read_text_file(out), "IsViewable");
  }

  std::optional<testing::WindowRig> rig;
  testing::XvfbSession x{1024, 768};
  testing::DbusSession bus;
  testing::SniClient tray{bus};
  testing::TempDir tmp;
  std::unique_ptr<ChildProgram> program;
};

}  // namespace korvanta
