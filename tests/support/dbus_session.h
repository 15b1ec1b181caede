// A private session bus for tests, and a tray host's view of a StatusNotifier item on it.
//
// The bus is a dbus-daemon of its own, listening in a temporary folder, with no service
// activation: nothing runs on it but what the test starts. The watcher is Debian's
// status-notifier-watcher, the one a panel without its own would run. Programs under test get
// `address()` as their DBUS_SESSION_BUS_ADDRESS; the test process itself talks over a connection
// of its own and never changes its environment.
#pragma once

#include "support/child_program.h"
#include "support/temp_dir.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::testing {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

class DbusSession {
 public:
  // Starts the bus, and the watcher on it unless told not to; throws when either does not come up.
  explicit DbusSession(bool with_watcher = true);
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  const std::string& address() const { return address_; }
  // What a program under test needs to live on this bus: its address, and no accessibility
  // bridge (the bus provides no accessibility bus, and GTK warns when it finds none).
  std::map<std::string, std::string> environment() const;
  // The test's own connection; its blocking calls work from any thread.
  GDBusConnection* connection() const { return connection_; }

  // Starts the watcher, for a bus made without one, and waits until it owns its name.
  void start_watcher();
  bool name_has_owner(const std::string& name) const;

  // A blocking call; throws with D-Bus's message when it fails.
  VariantPtr call(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& method, GVariant* args) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProgram> daemon_;
  std::unique_ptr<ChildProgram> watcher_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// What a panel's tray host does with an item: finds it through the watcher, reads its
// properties and its menu (com.canonical.dbusmenu), and sends it activations and clicks.
class SniClient {
 public:
  struct MenuEntry {
    int id = 0;
    std::string type;  // "standard" or "separator"
    std::string label;
    bool enabled = true;
    bool visible = true;
  };
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // network byte order
  };

  explicit SniClient(const DbusSession& bus) : bus_(bus) {}

  // The items the watcher holds, as it names them.
  std::vector<std::string> registered_items() const;
  // Waits until the watcher holds an item and takes it as this client's (gives up after
  // `limit`, a hang guard).
  bool find_item(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The found item's property, read as a host reads it.
  VariantPtr property(const std::string& name) const;
  std::vector<Pixmap> icon_pixmaps() const;
  // The menu's top-level entries, top to bottom.
  std::vector<MenuEntry> menu() const;
  // A "clicked" event on an entry, as a host sends it when the user chooses it.
  void click(int entry_id) const;
  // The entry with that label; throws when there is none.
  void click(std::string_view label) const;
  // Activate, SecondaryActivate or ContextMenu at (0, 0).
  void activate(const std::string& method = "Activate") const;
  void scroll(int delta, const std::string& orientation) const;

 private:
  const DbusSession& bus_;
  std::string service_;
  std::string path_;
};

}  // namespace korvanta::testing
