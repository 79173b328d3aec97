/*
 * Answers the web view's requests for the application's own addresses. serve_asset reduces the
 * address to a path, hands paths under the call prefix to serve_call and looks up the rest among
 * the embedded assets. A found asset goes out through finish_with, which builds the response and
 * its headers; an unknown address ends in a not-found error.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include "main/platform/gtk_shell.h"

namespace quorvel {

// The application's own pages, served from the embedded assets with their policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(config::kAppOrigin) + "/";
  std::optional<std::string> bytes;
  std::string path;
  if (uri.starts_with(prefix)) {
    // The prefix ends in a slash, and stepping back one keeps it: the path of "<origin>/a.js?v=1"
    // becomes "/a.js" once the next line cuts the query.
    path = uri.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    constexpr std::string_view kCall = "/.quorvel/call/";
    if (path.starts_with(kCall)) {
      // Taken from the full address, since `path` has already lost its query. For "name?a=1#z" the
      // query passed on is "a=1". Both views point into local strings, so they are valid only
      // until this function returns.
      std::string_view rest = std::string_view(uri).substr(prefix.size() - 1 + kCall.size());
      std::size_t q = rest.find('?');
      std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
      return serve_call(request, std::string_view(path).substr(kCall.size()), query.substr(0, query.find('#')));
    }
    bytes = config::asset_bytes(path);
  }
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Built once, when the first asset is served; later changes to the environment have no effect.
  static const std::string policy =
      config::served_policy(NodeSettings::from_env().rpc_url(), std::getenv("QUORVEL_TEST_CONNECT"));
  finish_with(request, std::move(*bytes), std::string(config::asset_type(path)), policy.c_str());
}

void finish_with(WebKitURISchemeRequest* request, std::string body, const std::string& type, const char* policy) {
  // The stream takes the bytes over as they are: tens of megabytes are never copied here.
  auto* owned = new std::string(std::move(body));
  gsize size = owned->size();
  // The string is freed with the last reference to the GBytes, so it lives as long as the stream
  // needs it, even after the unref below.
  GBytes* data = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // A null policy leaves the header out.
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace quorvel
