#include "support/child_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <regex>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::read_text_file;
using testing::wait_until;
using ::testing::HasSubstr;

constexpr int kScreenW = 1280, kScreenH = 800;

std::string run_tool(const std::string& display, std::vector<std::string> argv, const fs::path& out) {
  ChildProgram tool({std::move(argv), {{"DISPLAY", display}}, out, "/dev/null"});
  wait_until([&] { return !tool.running(); }, 60s);
  return read_text_file(out);
}

TEST(ShellWindow, LoadsThePageWhichCallsThroughTheBridge) {
  testing::XvfbSession x(kScreenW, kScreenH);
  testing::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "data");
  fs::path err = tmp / "stderr.txt";

  ChildProgram program({{KORVANTA_PROGRAM},
                        {{"DISPLAY", x.display()},
                         {"HOME", (tmp / "home").string()},
                         {"XDG_DATA_HOME", (tmp / "data").string()},
                         {"XDG_CONFIG_HOME", (tmp / "home/.config").string()},
                         {"XDG_CACHE_HOME", (tmp / "home/.cache").string()},
                         {"XDG_RUNTIME_DIR", tmp.path().string()},
                         {"G_MESSAGES_DEBUG", "Korvanta"},
                         // A GLib warning in the program or its web processes is a fault.
                         {"G_DEBUG", "fatal-warnings"},
                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                        tmp / "stdout.txt",
                        err,
                        tmp.path()});

  // The page's first command has gone through the bridge and come back (whichever command the
  // page begins with, and whatever the engine answers it).
  std::regex answered_command(R"(page command [a-z_]+ answered \((resolved|rejected)\))");
  bool answered = wait_until(
      [&] { return std::regex_search(read_text_file(err), answered_command) || !program.running(); }, 120s);
  std::string log_text = read_text_file(err);
  ASSERT_TRUE(answered && program.running()) << "display " << x.display() << ": " << log_text;
  // The event plugin's listen is served by the shell, and nothing the page asks for is refused.
  wait_until([&] { return read_text_file(err).find("plugin:event|listen") != std::string::npos; }, 30s);
  log_text = read_text_file(err);
  EXPECT_THAT(log_text, HasSubstr("page command plugin:event|listen"));
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr("not allowed")));
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr("not available in this shell")));

  // The web processes were started with the DMA-BUF renderer off.
  int web_processes = 0;
  for (pid_t p : testing::process_tree(program.pid())) {
    if (p == program.pid()) continue;
    std::string env = read_text_file(fs::path("/proc") / std::to_string(p) / "environ");
    if (env.empty()) continue;
    ++web_processes;
    EXPECT_THAT(env, HasSubstr(std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1") + '\0'));
  }
  EXPECT_GT(web_processes, 0);

  // The window: its title, 420 x 640 in the middle of the screen, no smaller than 360 x 520.
  std::string tree = run_tool(x.display(), {"/usr/bin/xwininfo", "-root", "-tree"}, tmp / "tree.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tree, m, std::regex(R"re(0x([0-9a-f]+) "Korvanta VPN".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re")))
      << tree;
  EXPECT_EQ(std::stoi(m[2]), 420);
  EXPECT_EQ(std::stoi(m[3]), 640);
  EXPECT_EQ(std::stoi(m[4]), (kScreenW - 420) / 2);
  EXPECT_EQ(std::stoi(m[5]), (kScreenH - 640) / 2);
  std::string hints = run_tool(x.display(), {"/usr/bin/xprop", "-id", "0x" + m[1].str(), "WM_NORMAL_HINTS"},
                               tmp / "hints.txt");
  EXPECT_THAT(hints, HasSubstr("minimum size: 360 by 520")) << hints;

  // The log begins with the banner.
  fs::path log_path = tmp / "data/korvanta/logs/korvanta.log";
  std::string log = read_text_file(log_path);
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO korvanta_desktop\] )"
                                                 R"(Korvanta v0\.1\.1 started — log: .*)")))
      << first;
  EXPECT_THAT(first, ::testing::EndsWith(log_path.string()));

  // A picture of the screen, to be looked at, once the page has settled: two captures in a row
  // are the same.
  std::string previous;
  wait_until(
      [&] {
        run_tool(x.display(), {"/usr/bin/import", "-window", "root", "rgb:" + (tmp / "screen.rgb").string()},
                 tmp / "import.txt");
        std::string now = read_text_file(tmp / "screen.rgb");
        bool same = !now.empty() && now == previous;
        previous = std::move(now);
        return same;
      },
      30s);
  run_tool(x.display(), {"/usr/bin/import", "-window", "root", SCREENSHOT_PATH}, tmp / "import.txt");
  EXPECT_TRUE(fs::exists(SCREENSHOT_PATH));

  // Closing the window ends the application, with status 0.
  ASSERT_TRUE(program.running()) << read_text_file(err);
  run_tool(x.display(), {CLOSE_WINDOW, "0x" + m[1].str()}, tmp / "close.txt");
  ASSERT_TRUE(wait_until([&] { return !program.running(); }, 60s)) << read_text_file(err);
  int status = program.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << read_text_file(err);
}

}  // namespace
}  // namespace korvanta
