// The floor for start-up and memory: a bare GTK + WebKitGTK program that loads a tiny page from
// a custom scheme and receives one script message from it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char kPage[] =
    "<!doctype html><html><body><p>floor</p>"
    "<script>window.webkit.messageHandlers.m.postMessage('up');</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  // With no destroy function the stream reads kPage in place, which holds because kPage lives for
  // the whole program.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  // This drops only this function's own reference to the stream.
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::fprintf(stderr, "floor: message\n");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The detail "m" must match the name registered on the next line and the page's
  // messageHandlers.m, or the message is never delivered.
  g_signal_connect(manager, "script-message-received::m", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "m");
  // The web context and content manager are passed as construct properties, so the view uses the
  // custom scheme and handler from its creation.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_main();
  return 0;
}
