/*
 * Publishes a tray icon as a StatusNotifierItem object on the session bus and serves its menu
 * through a dbusmenu server. create exports the item object and builds the menu. It then asks the
 * bus for a per-process item name and watches for the watcher. Only when the name is owned and a
 * watcher is present does try_register call RegisterStatusNotifierItem, and only after dbusmenu
 * has exported the menu. Retries share a single timeout source, and a shared cancellable lets the
 * destructor drop a registration still in flight. Host property reads, method calls and menu
 * activations arrive through static callbacks that forward to the layout's handlers.
 */
#include "shell/status_notifier.h"

#include "platform/log.h"

#include <fmt/format.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

namespace korvanta::shell {
namespace {

constexpr std::string_view kTarget = log::target::kShell;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Each non-separator menu item carries a copy of its entry id under this key, read back on
// activation.
constexpr const char* kEntryIdKey = "korvanta-entry-id";
// Up to 20 retries after early watcher errors, 250 ms apart, about 5 seconds in all; the count
// restarts each time a watcher appears.
constexpr int kRegisterRetries = 20;
constexpr guint kRegisterRetryMs = 250;
// Up to 500 checks, 10 ms apart, about 5 seconds in all, for dbusmenu to export the menu; this
// count is never reset.
constexpr int kMenuWaits = 500;
constexpr guint kMenuWaitMs = 10;

// Every property the protocol names. Title and tooltip stay empty: the icon has neither.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parses the introspection XML once, on first use, and gives its only interface; the node is kept
// for the life of the process because the returned info points into it.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// Pixmaps on the bus are ARGB32 in network byte order; ours is RGBA.
std::vector<std::uint8_t> argb32(const RgbaImage& image) {
  // Negative sizes count as zero. If the byte count does not match, an empty vector comes back,
  // and later code treats that as no pixmap. For example, 32 x 32 needs 4096 bytes.
  std::size_t pixels = std::size_t(std::max(image.width, 0)) * std::size_t(std::max(image.height, 0));
  if (pixels == 0 || image.rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &image.rgba[i * 4];
    // Alpha moves to the front: bytes 10, 20, 30, 255 in RGBA become 255, 10, 20, 30.
    out[i * 4] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

// An empty a(iiay) for pixmap properties with no image; it is floating, so the enclosing variant
// or the reply takes ownership of it.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Scroll maps to no button, so on_method answers it without calling the icon handler.
std::optional<MouseButton> button_of(std::string_view method) {
  if (method == "Activate") return MouseButton::Left;
  if (method == "SecondaryActivate") return MouseButton::Middle;
  if (method == "ContextMenu") return MouseButton::Right;
  return std::nullopt;  // Scroll
}

// A blocking call to the bus daemon; any failure of the call counts as no owner.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Well-known names of this form are what hosts look for; the number keeps two items of one
// process apart.
std::string item_bus_name() {
  // The atomic counter gives each call in a process a new number, e.g. pid 4242 gives ...-4242-1
  // and then ...-4242-2.
  static std::atomic<int> serial{0};
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
}

}  // namespace

// A missing session bus is not an error: the caller gets success with null, and the application
// runs without a tray.
Result<std::unique_ptr<StatusNotifier>, std::string> StatusNotifier::create(TrayLayout layout, const RgbaImage& icon) {
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    log::warn(kTarget, "No tray icon: the session bus cannot be reached ({}); the window stays usable",
              error->message);
    g_error_free(error);
    return std::unique_ptr<StatusNotifier>();
  }

  // Built with new because the constructor is private and so out of make_unique's reach.
  std::unique_ptr<StatusNotifier> tray(new StatusNotifier(std::move(layout), icon, std::move(bus)));
  // Failing to export the item is the only error returned; the notifier is freed, and its
  // destructor finds no ids to release.
  if (auto exported = tray->export_item(); !exported) return err(std::move(exported.error()));
  // The menu is built before the name is requested, so try_register's menu probe has a server to
  // wait for.
  tray->build_menu();

  // This check only warns; the name watch below registers the item whenever a watcher appears.
  if (!name_has_owner(tray->bus_.get(), kWatcherName))
    log::warn(kTarget,
              "No tray icon: no StatusNotifierWatcher on the session bus (plain GNOME needs the AppIndicator "
              "extension); the window stays usable and the icon appears when a watcher starts");

  // With DO_NOT_QUEUE, a name held by another connection fires the lost callback instead of
  // waiting in line. The callbacks get a raw pointer; the destructor's unown call stops them.
  tray->name_id_ = g_bus_own_name_on_connection(
      tray->bus_.get(), tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer self) {
        auto* me = static_cast<StatusNotifier*>(self);
        // Owning the name is one of the two conditions try_register checks; a present watcher is
        // the other.
        me->name_owned_ = true;
        me->try_register();
      },
      [](GDBusConnection*, const char* name, gpointer self) {
        auto* me = static_cast<StatusNotifier*>(self);
        // The warning appears only if the name was never owned; losing a name that was held just
        // clears the flag.
        if (!me->name_owned_) log::warn(kTarget, "No tray icon: the bus name {} cannot be owned", name);
        me->name_owned_ = false;
      },
      tray.get(), nullptr);

  // Also when the watcher starts later, or again after a restart: it forgets its items.
  tray->watch_id_ = g_bus_watch_name_on_connection(
      tray->bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) {
        auto* me = static_cast<StatusNotifier*>(self);
        me->watcher_present_ = true;
        // Each newly appearing watcher gets a fresh budget of early-error retries.
        me->register_attempts_ = 0;
        me->try_register();
      },
      [](GDBusConnection*, const char*, gpointer self) {
        // Only the flag changes; a pending retry then stops at try_register's first check.
        static_cast<StatusNotifier*>(self)->watcher_present_ = false;
      },
      tray.get(), nullptr);
  return tray;
}

StatusNotifier::StatusNotifier(TrayLayout layout, const RgbaImage& icon, GObjectPtr<GDBusConnection> bus)
    : layout_(std::move(layout)),
      icon_argb_(argb32(icon)),
      bus_(std::move(bus)),
      cancel_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      bus_name_(item_bus_name()) {
  // The size is kept only when the conversion gave pixels, so an empty buffer always goes with
  // zero width and height.
  if (!icon_argb_.empty()) icon_width_ = icon.width, icon_height_ = icon.height;
}

StatusNotifier::~StatusNotifier() {
  // A registration still under way answers into a cancelled call and touches nothing of ours.
  g_cancellable_cancel(cancel_.get());
  // Removes a pending retry, whose callback holds this notifier as a raw pointer.
  if (retry_source_) g_source_remove(retry_source_);
  // Unwatching and unowning stop the name callbacks above from reaching this notifier after it is
  // gone.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  // Activation handlers are disconnected by their data pointer, so an item that outlives this
  // notifier cannot call back into it.
  for (auto& entry : entries_) g_signal_handlers_disconnect_by_data(entry.get(), this);
  menu_server_.reset();
  menu_root_.reset();
}

Result<Unit, std::string> StatusNotifier::export_item() {
  // The vtable is static because the connection keeps a pointer to it while the object is
  // registered; there is no set-property handler, since every property is read-only.
  static const GDBusInterfaceVTable vtable = {&StatusNotifier::on_method, &StatusNotifier::on_get_property, nullptr,
                                              {}};
  GError* error = nullptr;
  // This notifier is passed as user data with no free function; only the destructor's unregister
  // ends these callbacks.
  object_id_ =
      g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &vtable, this, nullptr, &error);
  if (object_id_ == 0) {
    std::string why = fmt::format("the tray icon cannot be put on the session bus: {}", error->message);
    g_error_free(error);
    return err(std::move(why));
  }
  return Unit{};
}

void StatusNotifier::build_menu() {
  menu_root_ = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
  for (const TrayEntry& entry : layout_.menu) {
    auto item = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    // A separator gets only the type property and no label, id or handler, so it can never reach
    // on_menu.
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      // The id is stored on the item, freed along with it, so on_item_activated reads it without
      // going back to the layout.
      g_object_set_data_full(G_OBJECT(item.get()), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&StatusNotifier::on_item_activated), this);
      // A plain pointer is kept, and entries_ owns the item. With duplicate ids, the last matching
      // entry wins.
      if (!layout_.label_entry.empty() && entry.id == layout_.label_entry) label_entry_ = item.get();
    }
    dbusmenu_menuitem_child_append(menu_root_.get(), item.get());
    entries_.push_back(std::move(item));
  }
  // The server is created after the whole tree exists; it exports the menu on its own later, and
  // try_register waits for that.
  menu_server_ = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());
}

void StatusNotifier::set_label(std::string_view text) {
  // When the layout named no label entry, or none matched, nothing changes.
  if (label_entry_)
    dbusmenu_menuitem_property_set(label_entry_, DBUSMENU_MENUITEM_PROP_LABEL, std::string(text).c_str());
}

bool StatusNotifier::menu_exported() const {
  // Exporting an interface twice at one path fails: a probe that succeeds means dbusmenu has not
  // exported its menu yet.
  static GDBusNodeInfo* probe =
      g_dbus_node_info_new_for_xml("<node><interface name='com.canonical.dbusmenu'/></node>", nullptr);
  static const GDBusInterfaceVTable none = {};
  // No error is collected; any failed registration counts as the menu being exported.
  guint id = g_dbus_connection_register_object(bus_.get(), kMenuPath, probe->interfaces[0], &none, nullptr,
                                               nullptr, nullptr);
  if (id == 0) return true;
  // The probe is removed at once, so it never answers calls or stands in the way of dbusmenu's own
  // export.
  g_dbus_connection_unregister_object(bus_.get(), id);
  return false;
}

void StatusNotifier::register_later(guint ms) {
  // At most one timeout is pending; a request made while one waits is dropped, not rescheduled
  // with its own delay.
  if (retry_source_) return;
  retry_source_ = g_timeout_add(
      ms,
      [](gpointer self) -> gboolean {
        auto* me = static_cast<StatusNotifier*>(self);
        // The id is cleared before retrying so try_register can schedule the next timeout.
        me->retry_source_ = 0;
        me->try_register();
        return G_SOURCE_REMOVE;
      },
      this);
}

void StatusNotifier::try_register() {
  // Both the name-acquired and the watcher-appeared callbacks call this, so registration starts
  // when the second of the two conditions becomes true.
  if (!name_owned_ || !watcher_present_) return;
  // dbusmenu exports the menu once it has the bus, which it asks for by itself; a host that
  // found the item before then would find no menu.
  if (!menu_exported()) {
    // Each wait uses one of the 500. Once they are spent, every later call logs the warning and
    // does not register.
    if (menu_waits_++ < kMenuWaits) return register_later(kMenuWaitMs);
    return log::warn(kTarget, "No tray icon: its menu never appeared on the session bus");
  }
  // The call is asynchronous, so the main loop keeps running. The item is named by its bus name,
  // and cancel_ lets the destructor abandon the answer.
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
                         &StatusNotifier::on_registered, this);
}

void StatusNotifier::on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
    log::info(kTarget, "Tray icon registered with the StatusNotifierWatcher");
    return;
  }
  // Cancelled: the item is gone, and `self` with it.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);

  // The notifier is touched only after a cancelled call is ruled out.
  auto* me = static_cast<StatusNotifier*>(self);
  // A local, non-remote error gives null here and an empty name, which does not count as early.
  GFreePtr<char> remote(g_dbus_error_get_remote_error(error));
  std::string_view name = remote ? remote.get() : "";
  // A watcher that has just taken its name may not serve its object yet; ask again shortly.
  bool early = name == "org.freedesktop.DBus.Error.UnknownObject" ||
               name == "org.freedesktop.DBus.Error.UnknownMethod" ||
               name == "org.freedesktop.DBus.Error.UnknownInterface";
  // Each early error uses one of 20 retries; register_attempts_ resets only when a watcher
  // appears.
  if (early && me->register_attempts_++ < kRegisterRetries) {
    me->register_later(kRegisterRetryMs);
  } else {
    // Removes the remote error name from the message, so the log shows only its text.
    g_dbus_error_strip_remote_error(error);
    log::warn(kTarget, "No tray icon: the StatusNotifierWatcher refused it ({})", error->message);
  }
  g_error_free(error);
}

void StatusNotifier::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                               GDBusMethodInvocation* call, gpointer self) {
  // Every method, Scroll included, gets its empty reply at once, before any handler runs.
  g_dbus_method_invocation_return_value(call, nullptr);
  // A host reports activations only; each stands for the release of a click.
  auto button = button_of(method);
  auto* me = static_cast<StatusNotifier*>(self);
  // The icon handler runs only when a button was found and a handler is set; otherwise the call is
  // only answered.
  if (button && me->layout_.on_icon)
    me->layout_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, *button, ButtonState::Up});
}

GVariant* StatusNotifier::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                          GError** error, gpointer self) {
  auto* me = static_cast<StatusNotifier*>(self);
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(me->layout_.id.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  // False makes the host send Activate on a left click instead of opening the menu itself.
  if (n == "ItemIsMenu") return g_variant_new_boolean(me->layout_.menu_on_left_click);
  // The path where the dbusmenu server exports the menu.
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "Title" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
  // Gives one pixmap of icon_width_ by icon_height_, e.g. 32 x 32 with 4096 ARGB bytes; with no
  // converted image, gives an empty array.
  if (n == "IconPixmap") {
    if (me->icon_argb_.empty()) return no_pixmaps();
    // The bytes are copied into the variant, with an element size of 1 for bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, me->icon_argb_.data(), me->icon_argb_.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", me->icon_width_, me->icon_height_, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  // Reached only for names the XML does not declare, since all fifteen declared properties are
  // answered above.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s on %s", name, kItemInterface);
  return nullptr;
}

void StatusNotifier::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* me = static_cast<StatusNotifier*>(self);
  // Separators carry no id, so they give null and are dropped, as are all activations when no menu
  // handler is set.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
  if (id && me->layout_.on_menu) me->layout_.on_menu(id);
}

}  // namespace korvanta::shell
