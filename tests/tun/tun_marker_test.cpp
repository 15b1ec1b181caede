/*
 * Tests the tunnel process marker. record_tun_process writes the child's pid to a marker under the
 * data folder. cleanup_stale_tun_process takes a function that names the program the client would
 * start now, kills the recorded process only when it is the tunnel program, and removes the marker
 * either way. The children are real processes from Child::spawn. The text end_with_sigterm returns
 * shows whether cleanup's SIGKILL reached a child before the test's own SIGTERM.
 */
#include "platform/exit_status.h"
#include "platform/process.h"
#include "support/child_program.h"
#include "support/process_end.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "tun/tun_marker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

namespace korvanta {
namespace {

namespace fs = std::filesystem;

class TunMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log().clear();
    tools.data_dir = dir / "data";
    fs::create_directories(tools.data_dir);
  }
  static testing::RecordingLogger& log() { return testing::RecordingLogger::install(); }

  // `argv` started and recorded as the client records its tunnel.
  Child start_recorded(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    auto child = Child::spawn(o);
    EXPECT_TRUE(child) << os_error_text(child.error());
    record_tun_process(tools, child->pid());
    // The marker must exist before each cleanup; otherwise the later check that it is gone would
    // prove nothing.
    EXPECT_TRUE(fs::exists(tun_marker_path(tools)));
    return std::move(child).value();
  }
  fs::path link(const fs::path& name, const fs::path& to) const {
    fs::create_directories((dir / name).parent_path());
    fs::create_symlink(to, dir / name);
    return dir / name;
  }
  // A copy is a different file with the same bytes, so cases can tell the client's program by file
  // from one that only has the same content.
  fs::path copy_of_fake(const fs::path& name) const {
    fs::create_directories((dir / name).parent_path());
    fs::copy_file(KORVANTA_FAKE_HEV, dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
  }

  testing::TempDir dir;
  SystemTools tools;
};

// A marker names a pid, a start time and a boot; only a process that is also the tunnel program
// is killed, whatever else the user runs under that identity.
TEST_F(TunMarkerTest, KillsOnlyTheTunnelProgram) {
  const std::string config = (dir / "tunnel.yml").string();
  struct Case {
    const char* name;
    std::function<Child()> start;
    std::function<void()> after_start;
    fs::path client_program;  // the one the client would start now
    bool killed;
  };
  const Case cases[] = {
      {"the tunnel by its product name",
       [&] { return start_recorded({link("named/hev-socks5-tunnel-x86_64-unknown-linux-gnu", KORVANTA_FAKE_HEV), config}); },
       [] {}, dir / "not-installed" / "hev-socks5-tunnel", true},
      {"the client's program under a name of its own", [&] { return start_recorded({KORVANTA_FAKE_HEV, config}); },
       [] {}, link("bin/hev-socks5-tunnel", KORVANTA_FAKE_HEV), true},
      {"the client's program, replaced since it started",
       [&] { return start_recorded({copy_of_fake("tunnel").string(), config}); },
       [&] {
         fs::remove(dir / "tunnel");
         copy_of_fake("tunnel");
       },
       dir / "tunnel", true},
      {"an unrelated process", [&] { return start_recorded({KORVANTA_PROCESS_HELPER, "sleep"}); }, [] {},
       link("other/hev-socks5-tunnel", KORVANTA_FAKE_HEV), false},
      {"another program, the client's elsewhere", [&] { return start_recorded({KORVANTA_FAKE_HEV, config}); },
       [] {}, copy_of_fake("else/hev-socks5-tunnel"), false},
  };
  for (const auto& c : cases) {
    log().clear();
    Child process = c.start();
    c.after_start();
    // Killed: a program named like the product even though the client's program is not installed,
    // the client's program started directly while the client names it through a link, and a client
    // program replaced on disk after the start. Not killed: a helper that sleeps, and the real
    // program while the client's copy sits elsewhere.
    cleanup_stale_tun_process(tools, [&] { return c.client_program; });
    // A killed child ends by SIGKILL; any other child lives until the test's SIGTERM.
    EXPECT_EQ(testing::end_with_sigterm(process), c.killed ? "signal: 9 (SIGKILL)" : "signal: 15 (SIGTERM)") << c.name;
    EXPECT_EQ(log().contains(fmt::format("Stale hev-socks5-tunnel found (pid {}) — stopping it", process.pid())),
              c.killed)
        << c.name;
    EXPECT_FALSE(fs::exists(tun_marker_path(tools))) << c.name;
  }
}

TEST_F(TunMarkerTest, LinkAtTheMarkerIsNotWrittenThrough) {
  std::ofstream(dir / "users-file") << "the user's own";
  // A symbolic link already at the marker path makes recording fail with error 40. The failure is
  // only logged, and the linked file keeps its content.
  fs::create_symlink(dir / "users-file", tun_marker_path(tools));
  SpawnOptions o;
  o.argv = {KORVANTA_PROCESS_HELPER, "sleep"};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  record_tun_process(tools, child->pid());
  EXPECT_TRUE(log().contains("Failed to record the TUN process: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(testing::read_text_file(dir / "users-file"), "the user's own");
}

}  // namespace
}  // namespace korvanta
