#include "support/child_program.h"
#include "support/loopback_https_server.h"
#include "support/netns/private_netns.h"
#include "support/script_file.h"
#include "support/test_pki.h"
#include "support/v2ray_rig.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"
#include "window_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string_view>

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

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The screen as 8-bit RGB, row by row.
struct Capture {
  std::string rgb;

  bool complete() const { return rgb.size() == std::size_t{kScreenW} * kScreenH * 3; }
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (std::size_t(y) * kScreenW + x) * 3;
  }
  // The box around every pixel in `area` that `match` takes; empty when none does.
  template <class Match>
  Rect box_of(Rect area, Match match) const {
    int x0 = area.x + area.w, y0 = area.y + area.h, x1 = -1, y1 = -1;
    for (int y = area.y; y < area.y + area.h; ++y)
      for (int x = area.x; x < area.x + area.w; ++x) {
        const unsigned char* p = at(x, y);
        if (!match(p[0], p[1], p[2])) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    return x1 < 0 ? Rect{} : Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
};

// The idle connect button is the one patch of the surface colour (or of its hover colour, should
// the pointer rest on it); the connected one is ringed in the success colour.
bool surface(int r, int g, int b) { return r == g && g == b && (r == 0x1a || r == 0x22); }
bool success(int r, int g, int b) { return std::abs(r - 0x22) < 24 && std::abs(g - 0xc5) < 24 && std::abs(b - 0x5e) < 24; }

struct ShellOptions {
  // A subscription link stored in the fallback file before the program starts.
  std::optional<std::string> link;
  std::string program = KORVANTA_PROGRAM;
  std::map<std::string, std::string> env;  // on top of the program's private environment
};

// The real program in a private X server, with its own home and data folders and no session bus.
class Shell {
 public:
  explicit Shell(const ShellOptions& o = {}) : x_(kScreenW, kScreenH) {
    auto env = testing::private_desktop_env(tmp_.path(), x_.display());
    if (o.link) {
      fs::create_directories(config_file().parent_path());
      std::ofstream(config_file()) << "{\"subscription_url\": \"" << *o.link << "\"}\n";
    }
    env.insert({{"G_MESSAGES_DEBUG", "Korvanta"},
                // A GLib warning in the program or its web processes is a fault.
                {"G_DEBUG", "fatal-warnings"},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    env.insert(o.env.begin(), o.env.end());
    program_.emplace(ChildProgram::Options{{o.program}, env, tmp_ / "stdout.txt", err_, tmp_.path()});
  }

  ChildProgram& program() { return *program_; }
  const testing::TempDir& tmp() const { return tmp_; }
  const std::string& display() const { return x_.display(); }
  std::string log() const { return read_text_file(err_); }
  // The program's own log, beside what GLib wrote.
  std::string logs() const { return log() + read_text_file(tmp_ / "data/korvanta/logs/korvanta.log"); }
  fs::path config_file() const { return tmp_ / "data/korvanta/config.json"; }
  // Where GNOME's settings go on the keyfile backend.
  fs::path gsettings_file() const { return tmp_ / "home/.config/glib-2.0/settings/keyfile"; }

  std::string tool(std::vector<std::string> argv, const std::string& name) {
    return run_tool(x_.display(), std::move(argv), tmp_ / (name + ".txt"));
  }

  // Waits until the page's first command has gone through the bridge and come back (whichever
  // command the page begins with, and whatever the engine answers it).
  bool page_answered() {
    std::regex answered_command(R"(page command [a-z_]+ answered \((resolved|rejected)\))");
    bool answered =
        wait_until([&] { return std::regex_search(log(), answered_command) || !program_->running(); }, 120s);
    return answered && program_->running();
  }

  // Waits until the program has written `line` (the view can change before a command's answer
  // is written), or has ended.
  bool logged(std::string_view line) {
    return wait_until([&] { return log().find(line) != std::string::npos || !program_->running(); }, 60s) &&
           log().find(line) != std::string::npos;
  }

  // The window "Korvanta VPN": its id ("0x..." as xwininfo writes it) and where it lies.
  std::optional<std::pair<std::string, Rect>> window() {
    std::string tree = tool({"/usr/bin/xwininfo", "-root", "-tree"}, "tree");
    std::smatch m;
    if (!std::regex_search(tree, m, std::regex(R"re(0x([0-9a-f]+) "Korvanta VPN".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re")))
      return std::nullopt;
    return std::pair{"0x" + m[1].str(), Rect{std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])}};
  }

  Capture capture() {
    fs::path file = tmp_ / "screen.rgb";
    tool({"/usr/bin/import", "-window", "root", "-depth", "8", "rgb:" + file.string()}, "import");
    return {read_text_file(file)};
  }

  // The first capture that `ready` takes and that the one before it equals: the page has settled.
  std::optional<Capture> settled(const std::function<bool(const Capture&)>& ready, std::chrono::seconds limit) {
    Capture previous, now;
    bool seen = wait_until(
        [&] {
          now = capture();
          bool same = now.complete() && now.rgb == previous.rgb && ready(now);
          previous = now;
          return same;
        },
        limit);
    return seen ? std::optional(now) : std::nullopt;
  }

  // The first capture that `ready` takes, after one before it that it took too: for a view with a
  // running clock, which never settles.
  std::optional<Capture> shown(const std::function<bool(const Capture&)>& ready, std::chrono::seconds limit) {
    Capture now;
    int in_a_row = 0;
    bool seen = wait_until(
        [&] {
          now = capture();
          in_a_row = now.complete() && ready(now) ? in_a_row + 1 : 0;
          return in_a_row == 2;
        },
        limit);
    return seen ? std::optional(now) : std::nullopt;
  }

  // The main view once it has settled, and the idle connect button on it.
  std::optional<std::pair<Capture, Rect>> main_view(const Rect& win) {
    Rect button;
    auto view = settled(
        [&](const Capture& c) {
          button = c.box_of(win, surface);
          return button.w > 100 && button.h > 100;
        },
        60s);
    if (!view) return std::nullopt;
    return std::pair{*view, button};
  }

  void click(const Rect& r) {
    tool({X_INPUT, "click", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)}, "click");
  }

  void save_png(const Capture& c, const fs::path& to) {
    fs::path raw = tmp_ / "saved.rgb";
    std::ofstream(raw, std::ios::binary) << c.rgb;
    tool({"/usr/bin/convert", "-size", std::to_string(kScreenW) + "x" + std::to_string(kScreenH), "-depth", "8",
          "rgb:" + raw.string(), to.string()},
         "convert");
  }

  // Closes the window the way a window manager does; gives the program's wait status.
  std::optional<int> close(const std::string& window_id) {
    tool({X_INPUT, "close", window_id}, "close");
    if (!wait_until([&] { return !program_->running(); }, 60s)) return std::nullopt;
    return program_->stop(SIGKILL);
  }

 private:
  testing::XvfbSession x_;
  testing::TempDir tmp_;
  fs::path err_ = tmp_ / "stderr.txt";
  std::optional<ChildProgram> program_;
};

// Descendants of `root` whose command line holds `word`.
int processes_with(pid_t root, const std::string& word) {
  int n = 0;
  for (pid_t p : testing::process_tree(root))
    if (p != root && read_text_file(fs::path("/proc") / std::to_string(p) / "cmdline").find(word) != std::string::npos) ++n;
  return n;
}

TEST(ShellWindow, LoadsThePageWhichCallsThroughTheBridge) {
  Shell shell;
  ASSERT_TRUE(shell.page_answered()) << "display " << shell.display() << ": " << shell.log();
  // The event plugin's listen is served by the shell, and nothing the page asks for is refused.
  wait_until([&] { return shell.log().find("plugin:event|listen") != std::string::npos; }, 30s);
  std::string log_text = shell.log();
  EXPECT_THAT(log_text, HasSubstr("page command plugin:event|listen"));
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr("not allowed")));
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr("not available in this shell")));

  // The web processes were started with the DMA-BUF renderer off.
  int web_processes = 0;
  for (pid_t p : testing::process_tree(shell.program().pid())) {
    if (p == shell.program().pid()) continue;
    std::string env = read_text_file(fs::path("/proc") / std::to_string(p) / "environ");
    if (env.empty()) continue;
    ++web_processes;
    EXPECT_THAT(env, HasSubstr(std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1") + '\0'));
  }
  EXPECT_GT(web_processes, 0);

  // The window: its title, 420 x 640 in the middle of the screen, no smaller than 360 x 520.
  auto window = shell.window();
  ASSERT_TRUE(window) << shell.tool({"/usr/bin/xwininfo", "-root", "-tree"}, "tree");
  auto [id, place] = *window;
  EXPECT_EQ(place.w, 420);
  EXPECT_EQ(place.h, 640);
  EXPECT_EQ(place.x, (kScreenW - 420) / 2);
  EXPECT_EQ(place.y, (kScreenH - 640) / 2);
  std::string hints = shell.tool({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS"}, "hints");
  EXPECT_THAT(hints, HasSubstr("minimum size: 360 by 520")) << hints;

  // The log begins with the banner.
  fs::path log_path = shell.tmp() / "data/korvanta/logs/korvanta.log";
  std::string log = read_text_file(log_path);
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO korvanta_desktop\] )"
                                                 R"(Korvanta v0\.1\.1 started — log: .*)")))
      << first;
  EXPECT_THAT(first, ::testing::EndsWith(log_path.string()));

  // A picture of the screen, to be looked at, once the page has settled.
  auto screen = shell.settled([](const Capture&) { return true; }, 30s);
  shell.save_png(screen ? *screen : shell.capture(), SCREENSHOT_PATH);
  EXPECT_TRUE(fs::exists(SCREENSHOT_PATH));

  // Closing the window ends the application, with status 0.
  ASSERT_TRUE(shell.program().running()) << shell.log();
  auto status = shell.close(id);
  ASSERT_TRUE(status) << shell.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << " " << shell.log();
}

// A connect that fails raises the error toast over the settings link, which must stay legible
// although WebKitGTK draws no blur behind it here; the picture is kept to be looked at. The link is
// gone by the time connect runs, so any build fails it (no such command yet, or no link), and the
// toast is waited for on the screen, whichever text it carries.
TEST(ShellWindow, ShowsTheErrorToastOfAFailedConnect) {
  Shell shell({.link = "https://panel.example/sub/abc"});
  ASSERT_TRUE(shell.page_answered()) << "display " << shell.display() << ": " << shell.log();
  auto window = shell.window();
  ASSERT_TRUE(window);
  Rect win = window->second;

  auto main_view = shell.main_view(win);
  ASSERT_TRUE(main_view) << shell.log();
  auto [main_screen, button] = *main_view;
  fs::remove(shell.config_file());

  // The toast lies at the window's foot, in the error colour; nothing else there is drawn in it.
  Rect foot{win.x, win.y + win.h - 100, win.w, 100};
  auto error_colour = [](int r, int g, int b) { return r >= 200 && g <= 110 && b <= 110; };
  auto toast_up = [&](const Capture& c) {
    Rect red = c.box_of(foot, error_colour);
    return red.w > 100 && red.h > 5;
  };
  ASSERT_FALSE(toast_up(main_screen));
  // The toast closes by itself after a while; should it go before the screen is caught with it
  // settled, connect is pressed again.
  std::optional<Capture> with_toast;
  for (int attempt = 0; attempt < 3 && !with_toast; ++attempt) {
    shell.click(button);
    with_toast = shell.settled(toast_up, 30s);
  }
  ASSERT_TRUE(with_toast) << shell.log();
  shell.save_png(*with_toast, TOAST_SCREENSHOT_PATH);
  EXPECT_TRUE(fs::exists(TOAST_SCREENSHOT_PATH));
  // Nothing behind shows through along the toast's text: the muted settings link there would
  // draw pixels far greener than anything of the toast's own colour does.
  Rect text = with_toast->box_of(foot, error_colour);
  Rect bright = with_toast->box_of(text, [](int, int g, int) { return g >= 100; });
  EXPECT_EQ(bright.w, 0) << "see " << TOAST_SCREENSHOT_PATH << ": something shows through the toast at "
                         << bright.x << "," << bright.y;
  EXPECT_THAT(shell.log(), HasSubstr("page command connect"));

  auto status = shell.close(window->first);
  ASSERT_TRUE(status) << shell.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << " " << shell.log();
}

// A real connect from the window: the test build of the program fetches from the loopback panel,
// races v2ray as its Xray-core engine, sets the system proxy in GNOME's settings (keyfile backend,
// in the program's own config folder) and shows the connected view; pressing again disconnects.
// The pictures of both views are kept to be looked at. The TUN step finds no hev-socks5-tunnel and
// falls back, inside this test's network namespace. A panel that refuses the start-up prefetch and
// leaves connect's first fetch unanswered holds the connect through the fetch's time-out and its
// retry, longer than WebKit keeps its shared script context: the late answer and the release of
// the page's reply must still go through.
TEST(ShellWindow, ConnectsAndDisconnectsFromTheWindow) {
  KORVANTA_REQUIRE_NETNS();
  if (!testing::V2rayRig::v2ray()) GTEST_SKIP() << "v2ray is not installed";
  using Reply = testing::LoopbackHttpsServer::Reply;
  struct Case {
    const char* panel;
    std::vector<Reply> before;  // the panel's replies before it serves the document
  };
  const Case cases[] = {{"a panel that answers", {}},
                        {"a panel that answers connect late", {{.status = 404}, {.hang = true}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panel);
    testing::WindowRig rig(4, c.before);
    ASSERT_TRUE(rig.ok()) << rig.v2ray.error;

    Shell shell({.link = rig.link,
                 .program = KORVANTA_RIG_PROGRAM,
                 .env = {{"GSETTINGS_BACKEND", "keyfile"}}});
    ASSERT_TRUE(shell.page_answered()) << "display " << shell.display() << ": " << shell.logs();
    auto window = shell.window();
    ASSERT_TRUE(window);
    Rect win = window->second;
    auto idle = shell.main_view(win);
    ASSERT_TRUE(idle) << shell.logs();
    Rect button = idle->second;
    // The start-up prefetch has had its reply, so connect's fetch gets the next one.
    ASSERT_TRUE(rig.panel->wait_for_requests(1));

    shell.click(button);
    auto connected = shell.shown(
        [&](const Capture& cap) {
          Rect ring = cap.box_of({button.x - 12, button.y - 12, button.w + 24, button.h + 24}, success);
          return ring.w > 100 && ring.h > 100;
        },
        90s);
    ASSERT_TRUE(connected) << shell.logs();
    shell.save_png(*connected, CONNECTED_SCREENSHOT_PATH);
    EXPECT_TRUE(shell.logged("page command connect answered (resolved)")) << shell.log();
    EXPECT_GT(rig.panel->requests().size(), c.before.size());
    EXPECT_THAT(read_text_file(shell.gsettings_file()), HasSubstr("mode='manual'"));
    EXPECT_EQ(processes_with(shell.program().pid(), "v2ray"), 1);

    shell.click(button);
    auto disconnected = shell.main_view(win);
    ASSERT_TRUE(disconnected) << shell.logs();
    shell.save_png(disconnected->first, DISCONNECTED_SCREENSHOT_PATH);
    EXPECT_TRUE(shell.logged("page command disconnect answered (resolved)")) << shell.log();
    EXPECT_THAT(read_text_file(shell.gsettings_file()), ::testing::Not(HasSubstr("mode='manual'")));
    EXPECT_TRUE(wait_until([&] { return processes_with(shell.program().pid(), "v2ray") == 0; }, 30s));

    auto status = shell.close(window->first);
    ASSERT_TRUE(status) << shell.logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << " " << shell.logs();
  }
}

}  // namespace
}  // namespace korvanta
