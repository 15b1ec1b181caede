// The tray icon as a StatusNotifierItem of our own on the session bus, its menu served by
// dbusmenu. AppIndicator libraries have no left-click signal; an item whose ItemIsMenu is false
// gets Activate from the host on a left click instead, which reaches the icon handler.
#pragma once

#include "platform/result.h"
#include "shell/app_hooks.h"
#include "shell/glib_ptr.h"
#include "shell/window_icon.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::shell {

class StatusNotifier {
 public:
  // Main thread. Exports the item and its menu, and registers the item with the watcher
  // whenever one is on the bus; with none, logs why there is no tray. With no session bus at
  // all, gives null after logging why. The error is one of exporting the item.
  static Result<std::unique_ptr<StatusNotifier>, std::string> create(TrayLayout layout, const RgbaImage& icon);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Main thread. The text of the tray's label entry; no effect when the tray names none.
  void set_label(std::string_view text);

 private:
  StatusNotifier(TrayLayout layout, const RgbaImage& icon, GObjectPtr<GDBusConnection> bus);

  Result<Unit, std::string> export_item();
  void build_menu();
  void try_register();
  void register_later(guint ms);
  bool menu_exported() const;

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* call, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  TrayLayout layout_;
  int icon_width_ = 0;
  int icon_height_ = 0;
  std::vector<std::uint8_t> icon_argb_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancel_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  int register_attempts_ = 0;
  int menu_waits_ = 0;
  guint retry_source_ = 0;
  GObjectPtr<DbusmenuServer> menu_server_;
  GObjectPtr<DbusmenuMenuitem> menu_root_;
  std::vector<GObjectPtr<DbusmenuMenuitem>> entries_;  // in menu order
  DbusmenuMenuitem* label_entry_ = nullptr;
};

}  // namespace korvanta::shell
