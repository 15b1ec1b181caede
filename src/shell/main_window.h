// The application's one window: a GTK window holding the page's web view.
#pragma once

#include "shell/context.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace korvanta::shell {

// Creates, sizes, places and shows the window around `view`. The window owns the view.
GtkWidget* create_main_window(const WindowConfig& config, const RgbaImage& icon, WebKitWebView* view);

}  // namespace korvanta::shell
