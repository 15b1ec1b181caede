// The client's promise that a crash loses nothing: the test build of the program connects from its
// tray, is killed with SIGKILL, and is started again; the new start must leave the desktop as it
// was before the connect.
#include "program_on_bus.h"

#include <signal.h>

namespace korvanta {
namespace {

class KillTrials : public ProgramOnBus {
 protected:
  void trials(int count, bool tun) {
    std::set<pid_t> killed;
    for (int run = 0; run <= count; ++run) {
      start(run);
      if (HasFatalFailure()) return;
      if (run > 0) expect_nothing_left(killed, run, tun);
      if (run == count) break;

      tray.click("Подключить");
      bool connected = wait_until(
          [&] {
            if (tun) return tunnel_up() && fs::exists(data(".tun-process")) && fs::exists(data(".route-exclusion"));
            return contains(settings(), "mode='manual'") && fs::exists(data(".proxy-active"));
          },
          90s);
      ASSERT_TRUE(connected) << run << ": " << log();
      killed = testing::process_tree(program->pid());
      program->stop(SIGKILL);
      program.reset();
    }
    program->stop(SIGTERM);
  }
};

// Without hev-socks5-tunnel the connect falls back to the desktop's system proxy.
TEST_F(KillTrials, SystemProxyModeTwentyTimes) { trials(20, false); }

TEST_F(KillTrials, TunModeFiveTimes) {
  install_tunnel();
  trials(5, true);
}

}  // namespace
}  // namespace korvanta
