/*
 * Serves every request on the page's scheme from a PageSource. The request path goes to
 * respond_to_page_request, and the resulting status, type, headers and body are wrapped into a
 * WebKit scheme response. Registration also marks the scheme as secure and CORS-enabled on the
 * context.
 */
#include "shell/page_scheme.h"

#include "shell/glib_ptr.h"
#include "shell/page_origin.h"
#include "shell/page_request.h"

#include <libsoup/soup.h>

#include <string>

namespace korvanta::shell {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const PageSource*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // WebKit may give no path; that is answered as an empty path, which resolves to index.html.
  PageResponse r = respond_to_page_request(source->assets, source->security, path ? path : "");

  // The body moves to the heap so that the GBytes can point into it without copying. The free
  // function deletes the string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(r.body));
  auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));

  // Adopted, like the stream and the bytes, because each constructor returns a new reference that
  // this function owns and releases on return.
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageSource* source) {
  std::string scheme(kPageScheme);
  // No destroy notify is passed, so the source stays the caller's. The const_cast only fits the
  // gpointer parameter; serve reads through a const pointer.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, const_cast<PageSource*>(source), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace korvanta::shell
