/*
 * Runs a private dbus-daemon for a test and gives the test process its own GDBus connection to it,
 * with a tray-host client on top. The constructor writes a bus configuration into its temporary
 * folder, starts the daemon with its address written to a pipe, reads that address, connects, and
 * may start the watcher and wait until it answers. call is the single blocking path every query
 * takes; SniClient uses it to read the watcher's item list, take the first item, read its
 * properties and dbusmenu layout, and send clicks and activations. The destructor closes the
 * connection, then stops the watcher, then the daemon.
 */
#include "support/dbus_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace korvanta::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// A session bus as the Debian one is, less service activation and the standard folders.
std::string bus_config(const std::filesystem::path& socket) {
  // Listens only on the socket in the test's folder, accepts EXTERNAL authentication, and lets any
  // connection own any name, send anywhere and eavesdrop.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The first line a child writes to the pipe `fd` (without its line end); empty when it writes
// none within the hang guard.
std::string first_line(int fd) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  // Each poll waits up to 30 s afresh; reading stops at the first newline, end of file, a read
  // error or a quiet 30 s. Without a newline the text read so far is returned whole, since find
  // gives npos.
  while (text.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

std::string string_of(GVariant* dict, const char* key, const char* fallback) {
  const char* s = nullptr;
  // "&s" borrows the string from the dictionary, so it is copied into the result before the
  // dictionary goes; a missing or non-string key gives the fallback.
  return g_variant_lookup(dict, key, "&s", &s) ? s : fallback;
}

bool bool_of(GVariant* dict, const char* key, bool fallback) {
  gboolean b = fallback;
  // g_variant_lookup leaves b untouched when the key is missing or not a boolean, so the fallback
  // survives.
  g_variant_lookup(dict, key, "b", &b);
  return b;
}

}  // namespace

DbusSession::DbusSession(bool with_watcher) {
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(dir_ / "bus.conf") << bus_config(dir_ / "bus");
  int fds[2];
  // Both ends are close-on-exec so no child inherits them; only the write end is passed on,
  // through keep_fds.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildProgram::Options o;
  o.argv = {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
            "--print-address=" + std::to_string(fds[1])};
  o.stderr_file = dir_ / "daemon.log";
  o.keep_fds = {fds[1]};
  daemon_ = std::make_unique<ChildProgram>(o);
  ::close(fds[1]);
  // The daemon prints its address once it accepts connections.
  address_ = first_line(fds[0]);
  ::close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not report its address");

  GError* error = nullptr;
  // The flags make the connection authenticate and register with the bus, so it can call bus
  // methods and has a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    // The message is copied before the GError is freed.
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the test bus: " + why);
  }
  if (with_watcher) start_watcher();
}

DbusSession::~DbusSession() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // Members are destroyed after this body in reverse order, so dir_, declared first, goes last and
  // the log files outlive both children.
  if (watcher_) watcher_->stop(SIGTERM);
  if (daemon_) daemon_->stop(SIGTERM);
}

std::map<std::string, std::string> DbusSession::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"NO_AT_BRIDGE", "1"}};
}

void DbusSession::start_watcher() {
  ChildProgram::Options o;
  o.argv = {"/usr/bin/status-notifier-watcher"};
  o.env_overrides = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  o.stdout_file = dir_ / "watcher.log";
  o.stderr_file = dir_ / "watcher.err";
  watcher_ = std::make_unique<ChildProgram>(o);
  // It takes its name before it serves its object: ready once the object answers.
  auto serves = [&] {
    try {
      call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kWatcherName, "ProtocolVersion"));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  // The wait also ends when the watcher exits, and the second running check tells that from
  // success: a watcher that dies at start makes the lambda true, then throws with its stderr.
  if (!wait_until([&] { return serves() || !watcher_->running(); }, 30s) || !watcher_->running())
    throw std::runtime_error("status-notifier-watcher did not come up: " + read_text_file(dir_ / "watcher.err"));
}

bool DbusSession::name_has_owner(const std::string& name) const {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

VariantPtr DbusSession::call(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& method, GVariant* args) const {
  GError* error = nullptr;
  // The call consumes a floating args reference, so a fresh g_variant_new result can be passed
  // straight in; replies are not type-checked and time out after 30 s.
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                                nullptr, &error);
  if (!reply) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error(method + " on " + destination + path + " failed: " + why);
  }
  return VariantPtr(reply);
}

std::vector<std::string> SniClient::registered_items() const {
  auto reply = bus_.call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"));
  GVariant* v = nullptr;
  // Properties.Get answers a tuple holding one variant; the inner value, taken as a new reference
  // and owned by value, is iterated as strings.
  g_variant_get(reply.get(), "(v)", &v);
  VariantPtr value(v);
  std::vector<std::string> items;
  GVariantIter it;
  g_variant_iter_init(&it, value.get());
  const char* item = nullptr;
  while (g_variant_iter_next(&it, "&s", &item)) items.emplace_back(item);
  return items;
}

bool SniClient::find_item(std::chrono::milliseconds limit) {
  std::vector<std::string> items;
  // The assignment inside the predicate keeps the last non-empty list for use below.
  if (!wait_until([&] { return !(items = registered_items()).empty(); }, limit)) return false;
  // Hosts name an item by its bus name, followed by its object path when that is not the usual one.
  const std::string& item = items.front();
  auto slash = item.find('/');
  service_ = item.substr(0, slash);
  path_ = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  return true;
}

VariantPtr SniClient::property(const std::string& name) const {
  auto reply = bus_.call(service_, path_, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name.c_str()));
  GVariant* v = nullptr;
  g_variant_get(reply.get(), "(v)", &v);
  return VariantPtr(v);
}

std::vector<SniClient::Pixmap> SniClient::icon_pixmaps() const {
  auto value = property("IconPixmap");
  std::vector<Pixmap> pixmaps;
  GVariantIter it;
  g_variant_iter_init(&it, value.get());
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out a new reference each round; the bytes are copied with element size 1 before it
  // is released.
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    pixmaps.push_back({w, h, std::vector<std::uint8_t>(data, data + n)});
    g_variant_unref(bytes);
  }
  return pixmaps;
}

std::vector<SniClient::MenuEntry> SniClient::menu() const {
  auto menu_path = property("Menu");
  // The Menu property holds an object path; GetLayout from root id 0 with depth -1 asks for every
  // level and an empty list asks for every property.
  auto layout = bus_.call(service_, g_variant_get_string(menu_path.get(), nullptr), kMenuInterface, "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The layout is (id, properties, children); child 2 is the array of boxed children, and only
  // those top-level entries are read.
  g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
  VariantPtr root_owned(root);
  VariantPtr children(g_variant_get_child_value(root, 2));

  std::vector<MenuEntry> entries;
  GVariantIter it;
  g_variant_iter_init(&it, children.get());
  GVariant* boxed = nullptr;
  while (g_variant_iter_next(&it, "v", &boxed)) {
    VariantPtr child(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    // Each child is boxed in a variant; its own layout gives the id at 0 and properties at 1, and
    // missing properties take the defaults standard, empty label, enabled and visible.
    g_variant_get_child(child.get(), 0, "i", &id);
    g_variant_get_child(child.get(), 1, "@a{sv}", &props);
    VariantPtr props_owned(props);
    entries.push_back({id, string_of(props, "type", "standard"), string_of(props, "label", ""),
                       bool_of(props, "enabled", true), bool_of(props, "visible", true)});
  }
  return entries;
}

void SniClient::click(int entry_id) const {
  auto menu_path = property("Menu");
  bus_.call(service_, g_variant_get_string(menu_path.get(), nullptr), kMenuInterface, "Event",
            g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u));
}

void SniClient::click(std::string_view label) const {
  for (const MenuEntry& e : menu())
    if (e.label == label) return click(e.id);
  throw std::runtime_error("the tray menu has no entry " + std::string(label));
}

void SniClient::activate(const std::string& method) const {
  // (ii) gives the x and y position, both 0 here.
  bus_.call(service_, path_, kItemInterface, method, g_variant_new("(ii)", 0, 0));
}

void SniClient::scroll(int delta, const std::string& orientation) const {
  // delta and orientation are passed as given, with no check.
  bus_.call(service_, path_, kItemInterface, "Scroll", g_variant_new("(is)", delta, orientation.c_str()));
}

}  // namespace korvanta::testing
