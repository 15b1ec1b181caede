// Keeps the web view on the page: navigations and new windows that leave the page's origin are
// ignored, and the page cannot open a file chooser.
#pragma once

#include <webkit2/webkit2.h>

namespace korvanta::shell {

// Connects the guards to `view`; they go with the view.
void guard_web_view(WebKitWebView* view);

}  // namespace korvanta::shell
