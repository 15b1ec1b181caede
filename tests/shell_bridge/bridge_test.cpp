/*
 * Runs the bridge end to end in a real WebKit view on an Xvfb display. A global environment starts
 * GTK once with a temporary home and fatal GLib warnings; each fixture serves a bridge page
 * through the page scheme under a policy holding the document's hash, attaches a Bridge with the
 * default permissions to the view, and loads the document. Tests drive the page with JavaScript
 * run through the view, and wait_for turns the main loop until each awaited result arrives. The
 * application's handler records every call and answers some from separate threads, which TearDown
 * joins after detaching the bridge and destroying the window.
 */
#include "shell/bridge.h"
#include "shell/page_origin.h"
#include "shell/page_scheme.h"
#include "shell/shell_app_handle.h"
#include "shell/web_view_guard.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <thread>

namespace korvanta::shell {

namespace bridge_page {
AssetTable assets();
std::string_view document_script_hash();
}  // namespace bridge_page

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the main loop until `done` holds, waking for its events only. Gives up after `limit`
// (a hang guard, far beyond any real wait) with a failure that names what never came.
bool wait_for(std::string_view what, const std::function<bool()>& done, guint limit_seconds = 60) {
  // Set by the timeout callback; being local, each wait has its own flag.
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      limit_seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        // Returning G_SOURCE_REMOVE destroys the source, which is why it is removed below only
        // when it never fired; removing an unknown source logs a critical message, and those are
        // fatal here.
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done()) {
    if (expired) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    // Blocks until some source is ready; the timeout is itself a source, so an expired limit wakes
    // the loop and is seen on the next pass.
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!expired) g_source_remove(guard);
  return true;
}

// One X server and GTK for the whole binary; WebKit's files go to a temporary home.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<testing::TempDir>();
    // Web processes started later inherit this environment, so their caches and data land in the
    // temporary directory too.
    for (const char* var : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
      setenv(var, tmp_->path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // A GLib warning is a fault here, whichever library logs it, in this process or in the web
    // processes it starts.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    setenv("G_DEBUG", "fatal-warnings", 1);
    x_ = std::make_unique<testing::XvfbSession>(800, 600);
    // DISPLAY must name the Xvfb server before gtk_init_check opens it.
    setenv("DISPLAY", x_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    // Tears down in the reverse order of SetUp.
    x_.reset();
    tmp_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> tmp_;
  std::unique_ptr<testing::XvfbSession> x_;
};

// GoogleTest takes ownership of the environment and runs its SetUp before any test; the constant
// only forces the registration at static initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// A copy of what the handler saw, kept so tests can check arguments, window and app handle after
// the call has been answered.
struct Call {
  std::string cmd;
  std::string args;
  std::string window;
  std::shared_ptr<AppHandle> app;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // register_page_scheme gets the address of page_, which as a member lives until the fixture is
    // destroyed.
    page_ = {bridge_page::assets(),
             {"default-src 'self'; style-src 'self' 'unsafe-inline'",
              {{"/index.html", {std::string(bridge_page::document_script_hash())}}}}};
    // An ephemeral context keeps no website data on disk.
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    register_page_scheme(context_.get(), &page_);
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", manager.get(), nullptr));
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);

    // The handler lambda captures this; the bridge and app handle point at each other, and both
    // links are set before attach.
    bridge_ = std::make_shared<Bridge>(default_permissions(), "main", [this](Invocation inv) { return handle(inv); });
    handle_ = std::make_shared<ShellAppHandle>(bridge_, std::nullopt);
    bridge_->set_app_handle(handle_);
    bridge_->attach(manager.get(), view_);
    // open_at_once_ is read here, after construction, so a derived fixture can clear it in its
    // constructor and keep commands held.
    if (open_at_once_) bridge_->open_for_commands();
    // The document loads only after the bridge is attached, so the page the tests drive is one the
    // bridge is attached to.
    load(page_url("index.html"), nullptr);
  }

  void TearDown() override {
    // The bridge is detached before the window and view go away, and the repliers are joined last
    // because destroying a joinable std::thread terminates the program.
    bridge_->detach();
    gtk_widget_destroy(window_);
    for (auto& t : repliers_) t.join();
  }

  // The application's command handler: answers two names from another thread, like the runtime.
  bool handle(Invocation& inv) {
    {
      std::lock_guard lk(m_);
      calls_.push_back({inv.cmd, inv.args.dump(), inv.window, inv.app});
    }
    // Every invocation is recorded, even those refused here; returning false leaves the bridge to
    // answer with its not-found text.
    if (inv.cmd != "get_status" && inv.cmd != "fail" && inv.cmd != "set_subscription_url") return false;
    // The invocation moves into the thread, so its reply is resolved or rejected off the main
    // thread, after handle has returned true.
    repliers_.emplace_back([inv = std::move(inv)] {
      if (inv.cmd == "fail")
        inv.reply.reject("boom");
      else if (inv.cmd == "get_status")
        inv.reply.resolve(R"({"connected":false})");
      else
        inv.reply.resolve("null");
    });
    return true;
  }

  void load(const std::string& uri, const char* html) {
    // Connected before the load starts, so the finish event cannot be missed; loaded_ is cleared
    // after connecting and before loading.
    gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer f) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(f) = true;
                                 }),
                                 &loaded_);
    loaded_ = false;
    // With html given, the URI is the document's base, so the page's origin is that URI's and not
    // the page scheme's.
    if (html)
      webkit_web_view_load_html(view_, html, uri.c_str());
    else
      webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(wait_for("the load of " + uri, [&] { return loaded_; }));
    // Disconnected so later loads and navigations no longer reach this handler.
    g_signal_handler_disconnect(view_, id);
  }

  // Runs an async function body in the page and gives its result as text.
  std::string js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    // The body runs as an async function, so it may await; its return value or exception comes
    // back through the callback.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* error = nullptr;
          auto v = GObjectPtr<JSCValue>::adopt(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error));
          if (v) {
            GFreePtr<char> s(jsc_value_to_string(v.get()));
            o->text = s ? s.get() : "";
          } else {
            // A thrown exception becomes text with an EXCEPTION prefix, so callers compare strings
            // either way.
            o->text = std::string("EXCEPTION: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          o->done = true;
        },
        &out);
    // out lives on this frame, and wait_for keeps the frame alive until the callback sets done.
    wait_for("the script " + body, [&] { return out.done; });
    return out.text;
  }

  // invoke(cmd, args) through the page's bridge: {"ok":true,"v":...} or {"ok":false,"e":"..."}.
  nlohmann::json invoke(const std::string& cmd, const std::string& args_js = "{}") {
    // cmd is JSON-encoded into a JavaScript string literal, while args_js is pasted as raw
    // JavaScript, so it can be an object literal or hold values JSON cannot represent.
    auto text = js("try { return JSON.stringify({ok: true, v: await window.__KORVANTA__.invoke(" +
                   nlohmann::json(cmd).dump() + ", " + args_js +
                   ")}); } catch (e) { return JSON.stringify({ok: false, e: String(e)}); }");
    // Parsing without exceptions yields a discarded value for bad text, which the check reports
    // along with the text.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
  }

  // Returns a copy taken under the lock, as calls_ is only touched while holding m_.
  std::vector<Call> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }

  bool open_at_once_ = true;
  PageSource page_;
  GObjectPtr<WebKitWebContext> context_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ShellAppHandle> handle_;
  bool loaded_ = false;
  std::mutex m_;
  std::vector<Call> calls_;
  std::vector<std::thread> repliers_;
};

TEST_F(BridgeTest, PageRunsUnderItsPolicy) {
  // The document's hashed script runs; a second inline script is blocked by the policy.
  EXPECT_EQ(js("return String(window.hashed) + ',' + String(window.unhashed)"), "true,undefined");
  EXPECT_EQ(js("return typeof window.__KORVANTA__.invoke"), "function");
}

TEST_F(BridgeTest, CommandsAndShellCommands) {
  struct Case {
    std::string cmd;
    std::string args;
    bool ok;
    std::string want;  // the JSON answer, or a part of the rejection text
  } cases[] = {
      {"get_status", "{}", true, R"({"connected":false})"},
      {"set_subscription_url", R"({url: "https://example.com/t"})", true, "null"},
      {"fail", "{}", false, "boom"},
      {"no_such", "{}", false, "Command no_such not found"},
      {"Get_Status", "{}", false, "Command Get_Status not found"},
      {"plugin:window|create", "{}", false, "plugin:window|create not allowed on window \"main\""},
      {"plugin:fs|read_file", "{path: '/etc/passwd'}", false, "not allowed"},
      {"plugin:window|title", "{}", false, "plugin:window|title is not available in this shell"},
      {"plugin:event|listen", "{event: 5, handler: 1}", false, "expected a string"},
      {"plugin:event|unlisten", "{event: 'tun-active', eventId: 99}", true, "null"},
  };
  // An unlisten of an id that was never issued still resolves to null.
  for (const auto& c : cases) {
    auto r = invoke(c.cmd, c.args);
    ASSERT_EQ(r["ok"], c.ok) << c.cmd << " " << r.dump();
    if (c.ok)
      EXPECT_EQ(r["v"].dump(), c.want) << c.cmd;
    else
      EXPECT_THAT(r["e"].get<std::string>(), HasSubstr(c.want)) << c.cmd;
  }
  // Only application names reach the handler, with the page's arguments and the window.
  auto seen = calls();
  // The five names outside `plugin:` reach the handler in case order and the plugin commands never
  // do, which puts set_subscription_url at index 1.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].cmd, "set_subscription_url");
  EXPECT_EQ(seen[1].args, R"({"url":"https://example.com/t"})");
  EXPECT_EQ(seen[1].window, "main");
  // The handler gets the very app handle the fixture set on the bridge.
  EXPECT_EQ(seen[1].app, handle_);
}

TEST_F(BridgeTest, MalformedMessagesAreRejectedAndReachNothing) {
  struct Case {
    std::string message_js;
    std::string error;
  } cases[] = {
      {"'not json'", "not JSON"},
      {"5", "expected an object"},
      {"[1, 2]", "expected an object"},
      {"null", "expected an object"},
      {"JSON.stringify({args: {}})", "missing command name"},
      {"JSON.stringify({cmd: 7})", "non-empty string"},
      {"({cmd: 'get_status', args: 5})", "must be an object"},
      {"JSON.stringify({cmd: 'get_status', args: ['x']})", "must be an object"},
      // Whatever follows a NUL byte would otherwise go unseen.
      {"JSON.stringify({cmd: 'get_status'}) + '\\u0000\\u00ff'", "not JSON"},
  };
  for (const auto& c : cases) {
    // Posts straight to the message handler, skipping invoke, and awaits the reply text the bridge
    // returns for that message.
    std::string reply = js("return await window.webkit.messageHandlers.ipc.postMessage(" + c.message_js + ")");
    auto doc = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.message_js << ": " << reply;
    EXPECT_EQ(doc["ok"], false) << c.message_js;
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.error)) << c.message_js;
  }
  // Arguments that cannot be sent reject the call instead of throwing.
  auto unsendable = invoke("get_status", "{n: 1n}");
  EXPECT_EQ(unsendable["ok"], false);
  EXPECT_THAT(unsendable["e"].get<std::string>(), HasSubstr("BigInt"));
  // None of the malformed messages, nor the unsendable call, reached the handler.
  EXPECT_TRUE(calls().empty());
  // The bridge still works afterwards.
  EXPECT_EQ(invoke("get_status")["ok"], true);
}

TEST_F(BridgeTest, EventsReachListenersUntilTheyUnlisten) {
  js("window.got = []; return 0");
  // callback registers the page function and gives back the number passed as handler; listen
  // resolves to an unsigned listener id.
  auto status = invoke("plugin:event|listen",
                       "{event: 'connection-status', target: {kind: 'Any'}, handler: window.__KORVANTA__.callback("
                       "(p) => window.got.push(['status', p]))}");
  auto tun = invoke("plugin:event|listen",
                    "{event: 'tun-active', target: {kind: 'Any'}, handler: window.__KORVANTA__.callback("
                    "(p) => window.got.push(['tun', p]))}");
  ASSERT_TRUE(status["ok"] == true && tun["ok"] == true) << status.dump() << tun.dump();
  ASSERT_TRUE(status["v"].is_number_unsigned());
  EXPECT_NE(status["v"], tun["v"]);

  // Emitted from another thread, as the engine does.
  std::thread([&] { EXPECT_TRUE(handle_->emit("connection-status", R"({"connected":true})").ok()); }).join();
  auto got = [&] { return nlohmann::json::parse(js("return JSON.stringify(window.got)")); };
  // got re-reads window.got through the page on every poll.
  ASSERT_TRUE(wait_for("the first event", [&] { return got().size() == 1; }));
  EXPECT_EQ(got()[0], nlohmann::json::parse(R"(["status", {"connected": true}])"));

  ASSERT_EQ(invoke("plugin:event|unlisten", "{event: 'connection-status', eventId: " + status["v"].dump() + "}")["ok"],
            true);
  // This status event follows its unlisten and must not be delivered.
  EXPECT_TRUE(handle_->emit("connection-status", R"({"connected":false})").ok());
  EXPECT_TRUE(handle_->emit("tun-active", R"({"active":true,"mode":"tun"})").ok());
  // Delivery keeps its order, so once the second event is in, the first would have been too.
  ASSERT_TRUE(wait_for("the second event", [&] { return got().size() >= 2; }));
  auto all = got();
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[1], nlohmann::json::parse(R"(["tun", {"active": true, "mode": "tun"}])"));

  // An invalid JSON payload fails, while an event that nothing listens to still succeeds.
  EXPECT_FALSE(handle_->emit("tun-active", "{not json").ok());
  EXPECT_TRUE(handle_->emit("emergency-cdn-mode", "true").ok());
}

class BridgeBeforeSetupTest : public BridgeTest {
 protected:
  // Set in the constructor because BridgeTest::SetUp reads the flag.
  BridgeBeforeSetupTest() { open_at_once_ = false; }
};

TEST_F(BridgeBeforeSetupTest, CommandsWaitUntilTheShellOpensForThem) {
  js("window.early = window.__KORVANTA__.invoke('get_status', {}); return 0");
  // The page's message is held, not dispatched, until open_for_commands is called.
  ASSERT_TRUE(wait_for("the held message", [&] { return bridge_->held_messages() == 1; }));
  EXPECT_TRUE(calls().empty());
  bridge_->open_for_commands();
  // Opening dispatches the held message, whose promise then resolves with the handler's answer.
  EXPECT_EQ(js("return JSON.stringify(await window.early)"), R"({"connected":false})");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(bridge_->held_messages(), 0u);
}

TEST_F(BridgeTest, GuardedViewStaysOnThePage) {
  guard_web_view(view_);
  // A page asset is reachable; another origin and a new window are not.
  js("location.href = 'korvanta://localhost/index.html?again'; return 0");
  ASSERT_TRUE(wait_for("the second load",
                       [&] { return std::string(webkit_web_view_get_uri(view_)).ends_with("?again"); }));
  // Waits for the new document to finish, so the next script runs in it rather than in the one
  // being replaced.
  ASSERT_TRUE(wait_for("the loaded document", [&] { return js("return document.readyState") == "complete"; }));
  js("location.href = 'https://evil.example/'; window.open('https://evil.example/'); return 0");
  // Round trips through the page and the bridge: the page is still ours and still answers.
  EXPECT_EQ(invoke("get_status")["ok"], true);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)), "korvanta://localhost/index.html?again");
  EXPECT_EQ(js("return location.origin + location.pathname"), "korvanta://localhost/index.html");
}

TEST_F(BridgeTest, MessagesFromAnotherOriginAreRefused) {
  // The HTML gets the foreign URI as its base, so the page's origin is not the page scheme's.
  load("https://evil.example/", "<p>elsewhere</p>");
  auto r = invoke("get_status");
  EXPECT_EQ(r["ok"], false);
  // The rejection names the origin, and the handler never sees the call.
  EXPECT_THAT(r["e"].get<std::string>(), HasSubstr("origin"));
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace korvanta::shell
