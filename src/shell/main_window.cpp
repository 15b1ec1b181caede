/*
 * Builds the one top-level window from its configuration: title, a role from the label, default
 * and minimum size, resizing, decorations, placement and icon. It then puts the web view inside
 * and shows the window when the configuration asks.
 */
#include "shell/main_window.h"

namespace korvanta::shell {

GtkWidget* create_main_window(const WindowConfig& config, const RgbaImage& icon, WebKitWebView* view) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // Only min_width and min_height are read, since GDK_HINT_MIN_SIZE is the only hint passed.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  // The pixbuf borrows the built-in pixels, which live as long as the process.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  // The row stride of width*4 means four bytes per pixel with no padding between rows.
  gtk_window_set_icon(window, pixbuf);
  // The window keeps its own reference to the icon, so dropping this one leaves the icon alive.
  g_object_unref(pixbuf);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (config.visible) {
    gtk_widget_show_all(widget);
    // Focus is given only to a window that was shown.
    if (config.focus) gtk_window_present(window);
  }
  return widget;
}

}  // namespace korvanta::shell
