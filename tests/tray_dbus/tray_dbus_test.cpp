#include "shell/window_icon.h"
#include "support/child_program.h"
#include "support/dbus_session.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::DbusSession;
using testing::SniClient;
using ::testing::HasSubstr;

const testing::XvfbSession* g_x = nullptr;

// One X server for the binary; each test has its own bus and its own shell.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A shell that died must fail its test, not end the binary through a write to its pipe.
    ::signal(SIGPIPE, SIG_IGN);
    x_ = std::make_unique<testing::XvfbSession>(1024, 768);
    g_x = x_.get();
  }
  void TearDown() override {
    g_x = nullptr;
    x_.reset();
  }

 private:
  std::unique_ptr<testing::XvfbSession> x_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// tray_shell under the test's X server, on the given bus, with its own home.
class TrayShell {
 public:
  // `bus` is the environment that puts it on a bus, or on none.
  explicit TrayShell(const std::map<std::string, std::string>& bus) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    commands_ = fds[1];
    auto env = testing::private_desktop_env(tmp_.path(), g_x->display());
    // A GLib warning in the shell or its web processes is a fault.
    env.insert({"G_DEBUG", "fatal-warnings"});
    env.insert(bus.begin(), bus.end());
    program_.emplace(ChildProgram::Options{
        {TRAY_SHELL, std::to_string(fds[0])}, env, tmp_ / "out.txt", tmp_ / "err.txt", tmp_.path(), {fds[0]}});
    ::close(fds[0]);
  }
  ~TrayShell() { close_commands(); }

  void command(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << line;
  }
  void close_commands() {
    if (commands_ >= 0) ::close(commands_);
    commands_ = -1;
  }

  // The first line not taken yet that begins with `prefix`; empty when none comes before the
  // shell ends or the hang guard gives up.
  std::string next(const std::string& prefix) {
    std::string found;
    auto take = [&] {
      std::istringstream in(testing::read_text_file(tmp_ / "out.txt"));
      std::string line;
      for (std::size_t i = 0; std::getline(in, line); ++i) {
        if (in.eof()) break;  // not a whole line yet
        if (taken_.contains(i) || !line.starts_with(prefix)) continue;
        taken_.insert(i);
        found = line;
        return true;
      }
      return false;
    };
    testing::wait_until([&] { return take() || !program_->running(); }, 60s);
    if (found.empty()) take();
    if (found.empty()) ADD_FAILURE() << "no line \"" << prefix << "...\"; the shell said:\n" << output();
    return found;
  }

  // The visibility of the window, as the shell sees it.
  std::string visible() {
    command("visible");
    return next("visible ");
  }

  // Waits for the end; the exit code, or nothing when it was killed or did not end.
  std::optional<int> exit_code() {
    if (!testing::wait_until([&] { return !program_->running(); }, 60s)) return std::nullopt;
    int status = program_->stop(SIGKILL);
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }

  std::string output() const {
    return testing::read_text_file(tmp_ / "out.txt") + testing::read_text_file(tmp_ / "err.txt");
  }

 private:
  testing::TempDir tmp_;
  int commands_ = -1;
  std::optional<ChildProgram> program_;
  std::set<std::size_t> taken_;
};

// A shell whose tray has registered with the watcher of a bus of its own.
class TrayDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(shell_.next("tray "), "tray built");
    ASSERT_TRUE(client_.find_item()) << shell_.output();
  }

  DbusSession bus_;
  TrayShell shell_{bus_.environment()};
  SniClient client_{bus_};
};

TEST_F(TrayDbus, ItemRegistersWithItsPropertiesAndTheWindowIcon) {
  EXPECT_EQ(client_.registered_items().size(), 1u);
  EXPECT_THAT(shell_.next("log INFO "), HasSubstr("korvanta_desktop::shell: Tray icon registered"));

  struct Case {
    const char* property;
    const char* printed;
  };
  for (const Case& c : std::initializer_list<Case>{{"Category", "'ApplicationStatus'"},
                                                   {"Id", "'tray-test'"},
                                                   {"Status", "'Active'"},
                                                   {"ItemIsMenu", "false"},  // a left click activates
                                                   {"Menu", "objectpath '/MenuBar'"},
                                                   {"Title", "''"},
                                                   {"IconName", "''"},
                                                   {"ToolTip", "('', @a(iiay) [], '', '')"}}) {
    auto value = client_.property(c.property);
    gchar* printed = g_variant_print(value.get(), TRUE);
    EXPECT_EQ(std::string(printed), c.printed) << c.property;
    g_free(printed);
  }

  // The window icon, each RGBA pixel as ARGB in network byte order.
  auto icon = shell::default_window_icon();
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4)
    argb.insert(argb.end(), {icon.rgba[i + 3], icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  auto pixmaps = client_.icon_pixmaps();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  EXPECT_TRUE(pixmaps[0].argb == argb) << "the pixmap is not the window icon as ARGB32";
}

TEST_F(TrayDbus, MenuLayoutHoldsTheEntriesInOrder) {
  auto menu = client_.menu();
  ASSERT_EQ(menu.size(), 4u);
  struct Row {
    const char* type;
    const char* label;
  };
  const Row expected[] = {{"standard", "Подключить"}, {"separator", ""}, {"standard", "Показать окно"},
                          {"standard", "Выход"}};
  std::set<int> ids;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].type, expected[i].type) << i;
    EXPECT_EQ(menu[i].label, expected[i].label) << i;
    EXPECT_TRUE(menu[i].enabled) << i;
    EXPECT_TRUE(menu[i].visible) << i;
    ids.insert(menu[i].id);
  }
  EXPECT_EQ(ids.size(), menu.size()) << "entries share an id";
}

TEST_F(TrayDbus, ClickedEntriesReachTheMenuHandlerWithTheirIds) {
  for (auto [label, line] : {std::pair{"Показать окно", "menu show"}, {"Подключить", "menu toggle"},
                             {"Показать окно", "menu show"}}) {
    client_.click(label);
    EXPECT_EQ(shell_.next("menu "), line) << label;
  }
}

TEST_F(TrayDbus, ActivationsReachTheIconHandlerAsReleasedClicks) {
  ASSERT_EQ(shell_.visible(), "visible yes");
  struct Case {
    const char* method;
    const char* event;
    const char* visible_after;  // the test's handler toggles on a released left click only
  };
  for (const Case& c : std::initializer_list<Case>{{"Activate", "icon click left up", "visible no"},
                                                   {"SecondaryActivate", "icon click middle up", "visible no"},
                                                   {"ContextMenu", "icon click right up", "visible no"},
                                                   {"Activate", "icon click left up", "visible yes"}}) {
    client_.activate(c.method);
    EXPECT_EQ(shell_.next("icon "), c.event) << c.method;
    EXPECT_EQ(shell_.visible(), c.visible_after) << c.method;
  }

  // A scroll is no click: the next event is the activation after it.
  client_.scroll(1, "vertical");
  client_.activate("SecondaryActivate");
  EXPECT_EQ(shell_.next("icon "), "icon click middle up");
}

TEST_F(TrayDbus, LabelIsAppliedBeforeSetTrayLabelReturns) {
  // Read at once after the call returned: a label still on its way would show the old text.
  for (auto [command, text] : {std::pair{"label", "Отключить"}, {"label-on-main", "Подключить"},
                               {"label", "Отключить"}}) {
    shell_.command(std::string(command) + " " + text);
    ASSERT_EQ(shell_.next("label set"), "label set") << command;
    EXPECT_EQ(client_.menu().at(0).label, text) << command;
  }
}

TEST_F(TrayDbus, QuitEndsTheShellAndTakesTheItemOffTheBus) {
  std::string item = client_.registered_items().at(0);
  std::string service = item.substr(0, item.find('/'));
  ASSERT_TRUE(bus_.name_has_owner(service));

  client_.click("Выход");
  EXPECT_EQ(shell_.next("menu "), "menu quit");
  ASSERT_EQ(shell_.next("shell gone"), "shell gone");
  // The process still runs: the name went with the shell, not with the process.
  EXPECT_FALSE(bus_.name_has_owner(service));
  EXPECT_TRUE(testing::wait_until([&] { return client_.registered_items().empty(); }, 60s));

  // Nothing is left to set and nobody waits for a loop that no longer runs.
  shell_.command("label Отключить");
  EXPECT_EQ(shell_.next("label set"), "label set");
  shell_.close_commands();
  EXPECT_EQ(shell_.exit_code(), 0) << shell_.output();
}

TEST(TrayWithoutWatcher, WindowStaysAndTheItemRegistersWhenAWatcherStarts) {
  DbusSession bus(/*with_watcher=*/false);
  TrayShell shell(bus.environment());
  ASSERT_EQ(shell.next("tray "), "tray built");
  EXPECT_THAT(shell.next("log WARN "), HasSubstr("no StatusNotifierWatcher on the session bus"));
  EXPECT_EQ(shell.visible(), "visible yes");
  shell.command("label Отключить");
  EXPECT_EQ(shell.next("label set"), "label set");

  bus.start_watcher();
  SniClient client(bus);
  ASSERT_TRUE(client.find_item()) << shell.output();
  EXPECT_EQ(client.menu().at(0).label, "Отключить");
}

TEST(TrayWithoutWatcher, NoSessionBusLeavesTheWindowAndTheLabelCallsReturn) {
  TrayShell shell(
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvanta-test-bus"}});
  ASSERT_EQ(shell.next("tray "), "tray built");
  EXPECT_THAT(shell.next("log WARN "), HasSubstr("the session bus cannot be reached"));
  EXPECT_EQ(shell.visible(), "visible yes");
  for (const char* command : {"label Отключить", "label-on-main Подключить"}) {
    shell.command(command);
    EXPECT_EQ(shell.next("label set"), "label set") << command;
  }
}

}  // namespace
}  // namespace korvanta
