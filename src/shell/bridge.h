// The native side of the page bridge: the injected script, the "ipc" message handler with
// replies, the event plugin's listeners, and event delivery into the page. Main thread only,
// except where noted.
#pragma once

#include "shell/event_listeners.h"
#include "shell/glib_ptr.h"
#include "shell/invocation.h"
#include "shell/permissions.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

namespace korvanta::shell {

using ScriptReplyPtr =
    RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;

class Bridge {
 public:
  Bridge(PermissionList permissions, std::string window_label, InvokeHandler handler);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The handle every invocation carries.
  void set_app_handle(std::shared_ptr<AppHandle> app) { app_ = std::move(app); }

  // Adds the script and the handler to `manager`; then follows `view`'s loads.
  void attach(WebKitUserContentManager* manager, WebKitWebView* view);
  void detach();

  // Messages that arrive before this are held and handled when it is called.
  void open_for_commands();
  std::size_t held_messages() const { return held_.size(); }

  // Sends `payload_json` to every page callback listening to `event`; queued until the page has
  // loaded.
  void deliver_event(const std::string& event, const std::string& payload_json);

 private:
  struct Held {
    GObjectPtr<JSCValue> message;
    ScriptReplyPtr reply;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_script(std::string script);
  InvocationReply reply_channel(WebKitScriptMessageReply* reply, JSCValue* value, std::string cmd);

  PermissionList permissions_;
  std::string window_label_;
  InvokeHandler handler_;
  std::shared_ptr<AppHandle> app_;
  EventListeners listeners_;

  GObjectPtr<WebKitUserContentManager> manager_;
  GObjectPtr<WebKitWebView> view_;
  gulong message_signal_ = 0;
  gulong load_signal_ = 0;

  bool open_ = false;
  std::vector<Held> held_;
  bool page_loaded_ = false;
  std::vector<std::string> queued_scripts_;
};

}  // namespace korvanta::shell
