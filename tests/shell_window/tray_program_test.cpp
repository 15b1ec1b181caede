// The real program's tray over D-Bus: its menu follows the connection, its icon and "Показать
// окно" bring the window back, "Выход" ends the program with 0 and puts the desktop's proxy back.
#include "program_on_bus.h"

#include <sys/wait.h>

namespace korvanta {
namespace {

using TrayProgram = ProgramOnBus;

std::vector<std::string> labels(const std::vector<testing::SniClient::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

TEST_F(TrayProgram, MenuAndIconDriveTheProgram) {
  start(0);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(labels(tray.menu()), (std::vector<std::string>{"Подключить", "-", "Показать окно", "Выход"}));

  // Connect and disconnect from the menu; the entry's label follows.
  tray.click("Подключить");
  ASSERT_TRUE(wait_until([&] { return tray.menu().front().label == "Отключить"; }, 90s)) << log();
  EXPECT_TRUE(contains(settings(), "mode='manual'"));
  tray.click("Отключить");
  ASSERT_TRUE(wait_until([&] { return tray.menu().front().label == "Подключить"; }, 60s)) << log();
  EXPECT_FALSE(contains(settings(), "mode='manual'"));

  // A left click on the icon hides the window and shows it again; "Показать окно" keeps it shown.
  ASSERT_TRUE(wait_until([&] { return window_viewable(); }, 30s));
  tray.activate();
  EXPECT_TRUE(wait_until([&] { return !window_viewable(); }, 30s));
  tray.click("Показать окно");
  EXPECT_TRUE(wait_until([&] { return window_viewable(); }, 30s));
  tray.activate();
  EXPECT_TRUE(wait_until([&] { return !window_viewable(); }, 30s));
  tray.activate();
  EXPECT_TRUE(wait_until([&] { return window_viewable(); }, 30s));

  // Connected again, "Выход" ends the program with 0 and the proxy is no longer ours.
  tray.click("Подключить");
  ASSERT_TRUE(wait_until([&] { return tray.menu().front().label == "Отключить"; }, 90s)) << log();
  tray.click("Выход");
  ASSERT_TRUE(wait_until([&] { return !program->running(); }, 60s)) << log();
  int status = program->stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(contains(settings(), "mode='manual'"));
  EXPECT_FALSE(fs::exists(data(".proxy-active")));
  program.reset();
}

}  // namespace
}  // namespace korvanta
