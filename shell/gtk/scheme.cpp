// The custom URI scheme that serves the application's own content from the embedded asset
// store; registered as secure, so that local storage and the Clipboard API work.
#include "asset_serving.hpp"
#include "backend.hpp"

namespace shell {

namespace {

void serve_request_now(WebKitURISchemeRequest* request, AppCore* core) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*core->ctx->assets, path ? path : "/");
  if (!served.ok()) {
    // Finishing with an error makes the page's fetch reject, as for a failed load.
    webkit_uri_scheme_request_finish_error(request, gtk::to_gerror(served.error()).get());
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served.value().body));
  gtk::Bytes bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              body));
  gtk::Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  gtk::Ref<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), served.value().mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
  gtk::guarded([&] { serve_request_now(request, static_cast<AppCore*>(user_data)); });
}

}  // namespace

namespace gtk {

void register_local_scheme(WebKitWebContext* web_context, AppCore& core) {
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, &core, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        scheme.c_str());
}

}  // namespace gtk
}  // namespace shell
