/*
 * Connects one web view's page to native command handlers. attach injects the bridge script and
 * follows the "ipc" messages and the view's loads; messages wait until open_for_commands, then are
 * checked for origin, decoded, and either served here (event listen and unlisten), refused, or
 * passed to the invoke handler with a reply channel. That channel may be used from any thread; its
 * answers are posted to the main thread before reaching WebKit. Scripts into the page, event
 * deliveries included, wait until the current document finishes loading, and a committed new load
 * drops listeners and queued scripts.
 */
#include "shell/bridge.h"

#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/main_thread.h"
#include "shell/page_origin.h"

#include <glib.h>

#include <utility>

namespace korvanta::shell {
namespace {

constexpr const char* kHandlerName = "ipc";

// One page call waiting for its answer. The WebKit reply object is only touched on the main
// thread: when the last copy of the channel dies elsewhere, its release is posted there.
struct PendingReply {
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> js;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* ctx)
      : reply(ScriptReplyPtr::ref(r)), js(GObjectPtr<JSCContext>::ref(ctx)) {}
  ~PendingReply() {
    if (!reply) return;
    // The destructor can run on whichever thread drops the last reply closure; moving both
    // references into a posted task makes their release happen on the main thread.
    post_to_main([r = std::move(reply), js = std::move(js)]() mutable {
      r.reset();
      js.reset();
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void send(const std::string& text) {
    // Answers at most once: the reset below makes any later resolve or reject on the same channel
    // do nothing.
    if (!reply) return;
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
    reply.reset();
  }
};

// Used for answers decided inside the message callback, already on the main thread, so the reply
// is used directly without a PendingReply; the string is created in the message value's own
// context.
void answer_now(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  g_debug("page message answered at once: %s", text.c_str());
  GObjectPtr<JSCValue> v =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

// A string message is read whole, NUL bytes included, so that the decoder sees (and refuses) them;
// a C string would end at the first one and let what follows pass unseen.
std::string message_text(JSCValue* value) {
  if (jsc_value_is_string(value)) {
    auto bytes = GBytesPtr::adopt(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    return data ? std::string(data, size) : "";
  }
  // Non-string messages go on as their JSON text; a null conversion gives an empty string, which
  // the decoder refuses as not JSON.
  GFreePtr<gchar> raw(jsc_value_to_json(value, 0));
  return raw ? raw.get() : "";
}

}  // namespace

Bridge::Bridge(PermissionList permissions, std::string window_label, InvokeHandler handler)
    : permissions_(std::move(permissions)), window_label_(std::move(window_label)), handler_(std::move(handler)) {}

Bridge::~Bridge() { detach(); }

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  manager_ = GObjectPtr<WebKitUserContentManager>::ref(manager);
  view_ = GObjectPtr<WebKitWebView>::ref(view);

  std::string source(bridge_script());
  // Injected into the top frame at document start, so window.__KORVANTA__ exists before the page's
  // own scripts run.
  auto script = RefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>::adopt(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());

  // The signal carries this as user data, so the Bridge must outlive the connection; detach, which
  // the destructor runs, disconnects it.
  message_signal_ = g_signal_connect(manager, "script-message-with-reply-received::ipc",
                                     G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  load_signal_ = g_signal_connect(view, "load-changed", G_CALLBACK(&Bridge::on_load_changed), this);
}

// A second call finds the pointers reset and does nothing more; held messages dropped here are
// released without an answer.
void Bridge::detach() {
  if (manager_) {
    if (message_signal_) g_signal_handler_disconnect(manager_.get(), message_signal_);
    webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
  }
  if (view_ && load_signal_) g_signal_handler_disconnect(view_.get(), load_signal_);
  message_signal_ = load_signal_ = 0;
  held_.clear();
  manager_.reset();
  view_.reset();
}

void Bridge::open_for_commands() {
  open_ = true;
  // The list is moved out first so the loop works on its own copy; with open_ now set, handle
  // never adds to held_, and held messages are answered in arrival order.
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) handle(h.message.get(), h.reply.get());
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  // The references taken keep the message and its reply alive past the signal until
  // open_for_commands handles them.
  if (!bridge->open_) {
    bridge->held_.push_back({GObjectPtr<JSCValue>::ref(value), ScriptReplyPtr::ref(reply)});
    // Returning TRUE claims the reply for this handler, whether it is answered now or later.
    return TRUE;
  }
  bridge->handle(value, reply);
  return TRUE;
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  // LOAD_STARTED only marks the page unloaded; LOAD_COMMITTED also forgets listeners and queued
  // scripts, whose handler ids belonged to the old document's callbacks.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's callbacks are gone.
    bridge->page_loaded_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      bridge->listeners_.clear();
      bridge->queued_scripts_.clear();
    }
    return;
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    bridge->page_loaded_ = true;
    // page_loaded_ is set first so run_script evaluates the queued scripts, in their order,
    // instead of queuing them again.
    auto scripts = std::move(bridge->queued_scripts_);
    bridge->queued_scripts_.clear();
    for (auto& s : scripts) bridge->run_script(std::move(s));
  }
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  // Checked on every message against the view's current URI; with no URI, or one is_page_origin
  // rejects, the promise is rejected before the text is decoded.
  if (!uri || !is_page_origin(uri)) {
    g_debug("page message refused: origin %s", uri ? uri : "(none)");
    answer_now(reply, value, reply_rejected("message refused: it does not come from the page's origin"));
    return;
  }

  auto message = decode_bridge_message(message_text(value));
  if (!message) {
    answer_now(reply, value, reply_rejected(message.error()));
    return;
  }
  auto& m = *message;
  g_debug("page command %s", m.cmd.c_str());

  // classify_command decides from the permissions, the command name and the window label whether
  // the shell serves, refuses or passes on the command.
  switch (classify_command(permissions_, m.cmd, window_label_)) {
    case ShellCommand::Listen: {
      auto args = decode_listen_args(m.args);
      if (!args) return answer_now(reply, value, reply_rejected(args.error()));
      // The listener id resolves the promise as a JSON number; id 3 gives {"ok":true,"value":3}.
      auto id = listeners_.listen(std::move(args->event), args->handler);
      return answer_now(reply, value, reply_resolved(std::to_string(id)));
    }
    case ShellCommand::Unlisten: {
      auto args = decode_unlisten_args(m.args);
      if (!args) return answer_now(reply, value, reply_rejected(args.error()));
      listeners_.unlisten(args->event, args->event_id);
      return answer_now(reply, value, reply_resolved("null"));
    }
    case ShellCommand::NotProvided:
      return answer_now(reply, value, reply_rejected(not_provided_text(m.cmd)));
    case ShellCommand::Refused:
      return answer_now(reply, value, reply_rejected(refused_text(m.cmd, window_label_)));
    case ShellCommand::NotShell:
      break;
  }

  // The name is kept because inv is moved into the handler while the not-found text still needs
  // it.
  std::string cmd = m.cmd;
  Invocation inv{m.cmd, std::move(m.args), window_label_, app_, reply_channel(reply, value, m.cmd)};
  // An empty handler, or one returning false, means no such command; the unused channel's
  // PendingReply is then released and the page gets the rejection at once.
  if (!handler_ || !handler_(std::move(inv))) answer_now(reply, value, reply_rejected(command_not_found(cmd)));
}

// Both closures share one PendingReply, and each call posts to the main thread where send answers
// and clears it, so only the first of resolve or reject reaches the page.
InvocationReply Bridge::reply_channel(WebKitScriptMessageReply* reply, JSCValue* value, std::string cmd) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto send = [pending, cmd = std::move(cmd)](std::string text, bool ok) {
    post_to_main([pending, cmd, text = std::move(text), ok] {
      g_debug("page command %s answered (%s)", cmd.c_str(), ok ? "resolved" : "rejected");
      pending->send(text);
    });
  };
  // Resolve takes a JSON value text and reject takes plain error text; both become the reply
  // envelope the page script parses.
  return {[send](std::string json) { send(reply_resolved(json), true); },
          [send](std::string text) { send(reply_rejected(text), false); }};
}

void Bridge::deliver_event(const std::string& event, const std::string& payload_json) {
  // Each listener gets its own script; two listeners of "status" give two evaluations with the
  // same payload.
  for (auto handler : listeners_.handlers_for(event)) run_script(event_delivery_script(handler, payload_json));
}

void Bridge::run_script(std::string script) {
  if (!view_) return;
  // Until the current load finishes, scripts wait in the queue, and a newly committed document
  // drops them.
  if (!page_loaded_) {
    queued_scripts_.push_back(std::move(script));
    return;
  }
  // No callback is passed, so the evaluation's result and any error are not seen here.
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace korvanta::shell
