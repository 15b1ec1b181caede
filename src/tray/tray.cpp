/*
 * Builds the tray layout and turns its callbacks into actions. Icon clicks and the show entry act
 * on the main window through the desktop, and quit exits. The toggle entry spawns a task that
 * connects or disconnects according to the shared connection state. build_tray hands the layout to
 * the desktop and logs only on success.
 */
#include "tray/tray.h"

#include "commands/connect.h"
#include "commands/disconnect.h"
#include "platform/log.h"

namespace korvanta {
namespace {

constexpr auto kTarget = log::target::kTray;
constexpr std::string_view kWindow = "main";

enum class ToggleAction { Ignore, Connect, Disconnect };

// Every state other than connecting or connected leads to connecting.
ToggleAction toggle_action(const ConnectionState& status) {
  if (std::holds_alternative<Connecting>(status)) return ToggleAction::Ignore;
  if (std::holds_alternative<Connected>(status)) return ToggleAction::Disconnect;
  return ToggleAction::Connect;
}

}  // namespace

shell::TrayLayout tray_layout(TrayTarget target) {
  shell::TrayLayout layout;
  layout.id = "main";
  // An entry with empty id and text and the separator flag set becomes the separator; label_entry
  // lets the toggle entry's text change later.
  layout.menu = {{"toggle", "Подключить"}, {"", "", true}, {"show", "Показать окно"}, {"quit", "Выход"}};
  layout.label_entry = "toggle";
  // False makes the host report a left click as Activate, which reaches on_icon instead of opening
  // the menu.
  layout.menu_on_left_click = false;
  // target is captured by value, so the handler keeps its context and executor after build_tray
  // returns.
  layout.on_menu = [target](std::string_view id) { on_tray_menu_event(target, id); };
  layout.on_icon = [desktop = target.desktop](const shell::TrayIconEvent& event) {
    on_tray_icon_event(*desktop, event);
  };
  return layout;
}

void on_tray_icon_event(shell::Desktop& desktop, const shell::TrayIconEvent& event) {
  // Only the release of a left click acts; presses and other buttons are dropped.
  if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up)
    return;
  shell::Window* window = desktop.window(kWindow);
  if (!window) return;
  if (window->visible()) {
    (void)window->hide();
  } else {
    (void)window->show();
    (void)window->focus();
  }
}

void on_tray_menu_event(const TrayTarget& target, std::string_view id) {
  if (id == "show") {
    if (shell::Window* window = target.desktop->window(kWindow)) {
      (void)window->show();
      (void)window->focus();
    }
  } else if (id == "quit") {
    target.desktop->exit(0);
  } else if (id == "toggle") {
    // The toggle runs as a task on the executor because it must await the state lock and the
    // command.
    rt::spawn(target.executor, toggle_connection(target.ctx), "toggle_connection");
  }
}

rt::Task<void> toggle_connection(CommandContext ctx) {
  ToggleAction action = ToggleAction::Ignore;
  {
    // The lock lives only in this block and is released before the command is awaited.
    auto st = co_await ctx.state->lock();
    action = toggle_action(st->status);
  }
  switch (action) {
    case ToggleAction::Ignore:
      log::debug(kTarget, "Toggle ignored — already connecting");
      break;
    case ToggleAction::Disconnect:
      (void)co_await commands::disconnect_vpn(std::move(ctx));
      break;
    case ToggleAction::Connect:
      (void)co_await commands::connect_vpn(std::move(ctx));
      break;
  }
}

Result<Unit, std::string> build_tray(TrayTarget target) {
  shell::Desktop* desktop = target.desktop;
  // desktop is read before target is moved into the layout.
  auto built = desktop->build_tray(tray_layout(std::move(target)));
  if (!built) return built;
  log::info(kTarget, "System tray initialized");
  return Unit{};
}

}  // namespace korvanta
