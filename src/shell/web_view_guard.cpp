/*
 * Installs two signal handlers on a web view. One lets through only navigations that stay on the
 * page's origin; the other refuses every file chooser request.
 */
#include "shell/web_view_guard.h"

#include "shell/page_origin.h"

namespace korvanta::shell {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the default handling; only navigation and new-window decisions
  // are checked.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // New-window requests are refused even toward the page's origin, and so are requests with no
  // URI.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_page_origin(uri)) {
    g_debug("navigation to %s ignored", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  // Cancelling and returning TRUE keeps the default dialog from opening.
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

}  // namespace

void guard_web_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
}

}  // namespace korvanta::shell
