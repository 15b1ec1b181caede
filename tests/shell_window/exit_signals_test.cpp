// A logout, a service stop or Ctrl+C while connected: the test build of the program, connected
// from its tray, gets SIGTERM, SIGHUP or SIGINT, and a second one while it exits. It must exit 0
// as after "Выход", with the user's own proxy settings back and nothing of the connection left.
#include "program_on_bus.h"

#include <algorithm>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace korvanta {
namespace {

class ExitSignals : public ProgramOnBus {
 protected:
  // The user's own proxy: automatic, which a connect in system-proxy mode replaces.
  void set_users_proxy() {
    fs::create_directories(tmp / "home/.config/glib-2.0/settings");
    std::ofstream(tmp / "home/.config/glib-2.0/settings/keyfile") << "[system/proxy]\nmode='auto'\n";
  }

  // The connect has ended, routing included, as the tray's label shows.
  bool connected(bool tun) {
    if (tray.menu().front().label != "Отключить") return false;
    if (tun) return tunnel_up() && fs::exists(data(".tun-process")) && fs::exists(data(".route-exclusion"));
    return contains(settings(), "mode='manual'") && fs::exists(data(".proxy-active"));
  }
};

TEST_F(ExitSignals, EachEndsTheProgramAsTheTrayExitDoes) {
  struct Case {
    int signal;
    bool tun;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGINT, false},
                        {SIGTERM, true},  {SIGHUP, true},  {SIGINT, true}};
  int run = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("SIG{} in {} mode", sigabbrev_np(c.signal), c.tun ? "TUN" : "system-proxy");
    // Without hev-socks5-tunnel the connect falls back to the system proxy.
    if (c.tun && !fs::exists(tmp / "hev-socks5-tunnel-tun")) install_tunnel();
    set_users_proxy();
    start(run);
    ASSERT_FALSE(HasFatalFailure()) << name;
    tray.click("Подключить");
    ASSERT_TRUE(wait_until([&] { return connected(c.tun); }, 90s)) << name << ": " << log();
    const auto started = testing::process_tree(program->pid());

    const std::string received = fmt::format("SIG{} received: exiting", sigabbrev_np(c.signal));
    const auto log_before = log().size();
    ASSERT_EQ(::kill(program->pid(), c.signal), 0);
    auto taken = [&] { return log().find(received, log_before) != std::string::npos; };
    ASSERT_TRUE(wait_until([&] { return taken() || !program->running(); }, 60s)) << name;
    ASSERT_TRUE(taken()) << name << ": the signal ended the program by itself: " << log();
    // While the exit runs: it must not end the program before the exit is done.
    ::kill(program->pid(), c.signal);
    ASSERT_TRUE(wait_until([&] { return !program->running(); }, 60s)) << name << ": " << log();
    const int status = program->stop(SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
    program.reset();

    EXPECT_TRUE(contains(settings(), "mode='auto'")) << name << ": " << settings();
    for (const char* marker : {".proxy-active", ".route-exclusion", ".tun-process", "hev-socks5-tunnel.yml"})
      EXPECT_FALSE(fs::exists(data(marker))) << name << ": " << marker;
    EXPECT_FALSE(route_exclusion()) << name;
    EXPECT_FALSE(tunnel_up()) << name;
    EXPECT_TRUE(wait_until([&] { return std::none_of(started.begin(), started.end(), alive); }, 30s))
        << name << ": a process of the program still runs";
    ++run;
  }
}

}  // namespace
}  // namespace korvanta
