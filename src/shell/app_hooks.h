// What the shell runs of the application inside its event loop: the setup hook, called once on
// the main thread right after the window exists and before any page command is handled, and the
// handler of the loop's run events. The `Desktop` is what the hook and the tray's handlers may
// ask of the shell; it holds no GTK type, so the application's logic builds without a display.
#pragma once

#include "platform/app_handle.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::shell {

enum class RunEvent {
  Ready,
  ExitRequested,  // the last window closed, or an exit was asked for; never refused
  Exit,
};

enum class MouseButton { Left, Middle, Right };
enum class ButtonState { Up, Down };

// What happened on the tray icon. A status-notifier host reports only activations, which the
// shell gives as released clicks; the other kinds exist so handlers say what they ignore.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// One row of the tray menu: an entry with an id and a text, or a separator.
struct TrayEntry {
  std::string id;
  std::string text;
  bool separator = false;
};

struct TrayLayout {
  std::string id;                    // the icon's id
  std::vector<TrayEntry> menu;       // top to bottom
  std::string label_entry;           // the entry whose text AppHandle::set_tray_label changes
  bool menu_on_left_click = false;   // a left click activates the icon instead
  std::function<void(std::string_view entry_id)> on_menu;  // main thread
  std::function<void(const TrayIconEvent&)> on_icon;       // main thread
};

// The window the configuration names. Every call is on the main thread; failures are reported
// as false and callers may ignore them.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool visible() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool focus() = 0;
  virtual bool minimized() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual std::shared_ptr<AppHandle> handle() const = 0;
  // Builds the tray icon, with the default window icon as its image, and registers its label
  // entry for set_tray_label. With no tray host on the session bus the window stays usable and
  // this succeeds after logging why; the error is the shell's own.
  virtual Result<Unit, std::string> build_tray(TrayLayout layout) = 0;
  // Null when no window of that label exists.
  virtual Window* window(std::string_view label) = 0;
  // Asks the loop to end with `code`; the run-event handler sees ExitRequested first.
  virtual void exit(int code) = 0;
};

using SetupHook = std::function<Result<Unit, std::string>(Desktop& desktop)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent event)>;

}  // namespace korvanta::shell
