// The custom URI scheme that serves the embedded pages, with their content-security policy,
// and the rules that tell our own pages (on that scheme, or the dev server) from others.
#include <libsoup/soup.h>

#include "internal.hpp"

namespace murmur::shell {

namespace {

void finish_with(WebKitURISchemeRequest* req, int status, const std::string& content_type,
                 std::string body, const std::optional<std::string>& csp) {
  // WebKit may still be reading the body after this function returns, so the string moves to the
  // heap. The free function deletes it when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes. The size is read above, before ours is
  // dropped.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Without a policy the reply carries no such header at all, as in the error replies.
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string prefix = app->config.asset_scheme + "://";
  std::string rest = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
  auto cut = rest.find_first_of("/?#");
  std::string host = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? std::string() : rest.substr(cut);
  // A URI without the scheme prefix has left the host empty, so it ends here too.
  if (host != "localhost") {
    finish_with(req, 404, "text/plain", "unknown host " + host, std::nullopt);
    return;
  }
  try {
    AssetServerOptions opt;
    opt.csp = app->config.csp;
    opt.frozen_directives = app->config.frozen_csp_directives;
    opt.debug = [](const std::string& line) { log(LogLevel::Debug, kLogTarget, line); };
    ServedAsset served = serve_asset(*app->config.assets, path, opt);
    finish_with(req, served.status, served.content_type, std::move(served.body), served.csp);
  } catch (const std::exception& e) {
    // An exception must not unwind into WebKit's C frames, so it becomes a 500 with its message as
    // the body.
    finish_with(req, 500, "text/plain", e.what(), std::nullopt);
  }
}

}  // namespace

void register_asset_scheme(AppImpl& app) {
  // The context must already be set. It keeps a bare pointer to app with no destroy callback, so
  // app has to outlive the requests on this scheme.
  webkit_web_context_register_uri_scheme(app.context, app.config.asset_scheme.c_str(),
                                         on_scheme_request, &app, nullptr);
  auto* sm = webkit_web_context_get_security_manager(app.context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, app.config.asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, app.config.asset_scheme.c_str());
}

std::string AppImpl::page_url(const std::string& url) const {
  if (protocol::is_full_url(url)) return url;
  // One leading slash goes because both bases below end in one: "/settings" and "settings" give
  // the same address.
  std::string path = url.starts_with('/') ? url.substr(1) : url;
  if (config.dev_url) {
    std::string base = *config.dev_url;
    if (!base.ends_with('/')) base += '/';
    return base + path;
  }
  return config.asset_scheme + "://localhost/" + path;
}

PageContext AppImpl::context_of(const std::string& uri) const {
  // The host has to end right after "localhost", or be followed by a path, query or fragment. A
  // bare prefix test would also take "localhost.example" for our own page.
  std::string own = config.asset_scheme + "://localhost";
  if (uri == own || uri.starts_with(own + "/") || uri.starts_with(own + "?") ||
      uri.starts_with(own + "#"))
    return PageContext::Local;
  if (config.dev_url && uri.starts_with(*config.dev_url)) return PageContext::Local;
  return PageContext::Remote;
}

}  // namespace murmur::shell
