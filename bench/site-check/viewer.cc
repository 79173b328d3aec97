// A bare WebKitGTK window that opens bench://local/page.html from a folder and prints the one
// message the page posts back, so the benchmark runs in the same web view the app uses.
// Usage: site-check-viewer FOLDER [SECONDS]
#include <webkit2/webkit2.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string folder;
int status = 2;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.find("..") != std::string::npos) path = "/missing";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents((folder + path).c_str(), &bytes, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                     : g_str_has_suffix(path.c_str(), ".js") ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".json") ? "application/json"
                                                               : "application/octet-stream";
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  status = g_str_has_prefix(text, "error") ? 1 : 0;
  g_free(text);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  gtk_main_quit();
  return TRUE;
}

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "the page did not answer in time\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The machine's own price of new memory: writing one byte into every page of 64 MiB that
// was never touched, in 4 KiB pages and (where the kernel gives them) in 2 MiB pages. A check
// that hands out 64 MiB of file bytes pays the first figure whenever the web view's allocator
// has no freed memory to reuse; the page's figures are read against it.
double fresh_touch_ms(bool huge) {
  constexpr size_t size = 64u << 20, align = 2u << 20;
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    void* map = mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return -1;
    auto* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map) + align - 1) & ~(uintptr_t{align} - 1));
    if (huge) madvise(at, size, MADV_HUGEPAGE);
    auto start = std::chrono::steady_clock::now();
    for (size_t j = 0; j < size; j += 4096) at[j] = 1;
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    munmap(map, size + align);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [SECONDS]\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 900;
  std::fprintf(stderr, "fresh-memory %.1f %.1f\n", fresh_touch_ms(false), fresh_touch_ms(true));
  gtk_init(&argc, &argv);

  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://local/page.html");
  g_timeout_add_seconds(static_cast<guint>(seconds), on_timeout, nullptr);
  gtk_main();
  return status;
}
