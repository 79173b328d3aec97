#include "main/platform/gtk_app.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main/app/app.h"
#include "main/app/bridge.h"
#include "main/app/config.h"
#include "main/app/markers.h"
#include "main/app/paths.h"
#include "main/app/quit.h"
#include "main/app/state.h"
#include "main/app/windows.h"
#include "main/shell/shell.h"
#include "main/platform/keep_window.h"
#include "main/platform/main_loop.h"
#include "main/platform/tray.h"

namespace quorvel {
namespace {

bool log_ipc() {
  static const bool on = std::getenv("QUORVEL_LOG_IPC") != nullptr;
  return on;
}

void tray_menu(const std::string& id);

struct AppWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool hidden_with_app = false;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkApplication* app) : app_(app) {}

  void emit(const std::string& event, const json& payload, EventTarget to) override {
    std::string script = "window.__quorvel_event && window.__quorvel_event(" + to_compact(json(event)) + "," +
                         to_compact(payload) + ");";
    on_main([this, script, event, to] {
      for (auto& [label, w] : windows_) {
        if (to == EventTarget::Main && label != "main") continue;
        if (to == EventTarget::Ask && label != "ask") continue;
        if (log_ipc()) std::fprintf(stderr, "[ipc] event %s -> %s\n", event.c_str(), label.c_str());
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  std::optional<std::filesystem::path> data_dir() const override { return default_data_dir(); }
  std::optional<std::filesystem::path> resources_dir() const override { return default_resources_dir(); }
  std::filesystem::path exe_dir() const override { return executable_dir(); }

  Result<void> build_tray() override {
    auto tray = Tray::build(tray_menu);
    if (!tray) return err(tray.error());
    tray_ = std::move(tray.value());
    return {};
  }

  bool set_tray_visible(bool on) override {
    on_main([this, on] {
      if (tray_) tray_->set_visible(on);
    });
    return tray_ != nullptr;
  }

  Result<void> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return take(error);
    return {};
  }

  Result<void> open_path(const std::string& path) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return take(error);
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) return take(error);
    return {};
  }

  bool window_exists(const std::string& label) override {
    return on_main_sync([&] { return windows_.count(label) > 0; });
  }
  bool window_visible(const std::string& label) override {
    return on_main_sync([&] {
      bool visible = false;
      with(label, [&](AppWindow& w) { visible = gtk_widget_get_visible(w.window); });
      return visible;
    });
  }
  bool window_focused(const std::string& label) override {
    return on_main_sync([&] {
      bool focused = false;
      with(label, [&](AppWindow& w) { focused = gtk_window_is_active(GTK_WINDOW(w.window)); });
      return focused;
    });
  }
  Result<void> create_ask_window() override;
  void show_window(const std::string& label) override {
    on_main([this, label] { with(label, [](AppWindow& w) { gtk_widget_show(w.window); }); });
  }
  void hide_window(const std::string& label) override {
    on_main([this, label] { with(label, [](AppWindow& w) { gtk_widget_hide(w.window); }); });
  }
  void unminimise_window(const std::string& label) override {
    on_main([this, label] { with(label, [](AppWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); }); });
  }
  void focus_window(const std::string& label) override {
    on_main([this, label] {
      with(label, [](AppWindow& w) {
        if (gtk_widget_get_visible(w.window)) gtk_window_present(GTK_WINDOW(w.window));
      });
    });
  }
  void hide_app() override {
    on_main([this] {
      for (auto& [label, w] : windows_) {
        if (!gtk_widget_get_visible(w->window)) continue;
        w->hidden_with_app = true;
        gtk_widget_hide(w->window);
      }
    });
  }
  void unhide_app() override {
    on_main([this] {
      for (auto& [label, w] : windows_) {
        if (!w->hidden_with_app) continue;
        w->hidden_with_app = false;
        gtk_widget_show(w->window);
      }
    });
  }

  Result<std::unique_ptr<KeepWindow>> open_keep_window(const KeepWindowSpec& spec) override {
    return open_keep_window_process(spec);
  }

  void exit(int code) override {
    on_main([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(app_));
    });
  }

  int exit_code() const { return exit_code_; }
  GtkApplication* app() const { return app_; }
  std::map<std::string, std::unique_ptr<AppWindow>>& windows() { return windows_; }

 private:
  static Err take(GError* error) {
    Err e = err(error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return e;
  }
  void with(const std::string& label, const std::function<void(AppWindow&)>& fn) {
    auto it = windows_.find(label);
    if (it != windows_.end()) fn(*it->second);
  }

  GtkApplication* app_;
  std::map<std::string, std::unique_ptr<AppWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  int exit_code_ = 0;
};

struct App {
  GtkShell* shell = nullptr;
  AppState state;
  Runtime runtime;
  Context* ctx = nullptr;
  WebKitWebContext* web = nullptr;
  bool started = false;
};

App& the_app() {
  // Threads and tasks hold references into it until the process ends.
  static App* app = new App();
  return *app;
}

void tray_menu(const std::string& id) { on_menu_event(*the_app().ctx, id); }

// The application's own pages, served from the embedded assets with their policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(config::kAppOrigin) + "/";
  std::optional<std::string> bytes;
  std::string path;
  if (uri.rfind(prefix, 0) == 0) {
    path = uri.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    bytes = config::asset_bytes(path);
  }
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = bytes->size();
  GBytes* data = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string type(config::asset_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  static const std::string policy =
      config::served_policy(NodeSettings::from_env().rpc_url(), std::getenv("QUORVEL_TEST_CONNECT"));
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

bool is_app_uri(const char* uri) {
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri && std::string(uri).rfind(prefix, 0) == 0;
}

// The windows stay on the application's own pages; a link out goes to the person's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) && config::opener_may_open(uri)) {
    (void)the_app().shell->open_url(uri);
  }
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Tests drive the real window: QUORVEL_TEST_PAGE_SCRIPT names a script that is run in
// `main` once its page has loaded, and the page's console goes to standard output.
const char* test_page_script() { return std::getenv("QUORVEL_TEST_PAGE_SCRIPT"); }

void run_test_script(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(run_test_script), nullptr);
  gchar* script = nullptr;
  if (!g_file_get_contents(test_page_script(), &script, nullptr, nullptr)) {
    std::fprintf(stderr, "[test] can't read %s\n", test_page_script());
    return;
  }
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(script);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  std::string label = w->label;
  std::string cmd;
  if (log_ipc()) {
    if (auto parsed = parse_json(message); parsed && parsed->is_object() && parsed->contains("cmd") &&
                                           (*parsed)["cmd"].is_string())
      cmd = (*parsed)["cmd"].get<std::string>();
  }
  dispatch_page_message(*the_app().ctx, label, uri ? uri : "", message, [reply, js, label, cmd](std::string text) {
    on_main([reply, js, label, cmd, text] {
      if (log_ipc()) {
        bool ok = text.rfind("{\"error\"", 0) != 0;
        std::fprintf(stderr, "[ipc] %s %s -> %s\n", label.c_str(), cmd.c_str(), ok ? "ok" : "error");
      }
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  return on_close_request(*the_app().ctx, w->label) == Close::Refuse;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  the_app().shell->windows().erase(w->label);
}

AppWindow& create_window(const config::WindowSpec& spec, bool fixed_size) {
  App& app = the_app();
  auto w = std::make_unique<AppWindow>();
  w->label = spec.label;
  w->window = gtk_application_window_new(app.shell->app());
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title);
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(w->window), !fixed_size);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message), w.get());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web, "user-content-manager",
                                         content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("QUORVEL_DEVTOOLS") != nullptr);
  if (test_page_script()) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (w->label == "main") g_signal_connect(w->view, "load-changed", G_CALLBACK(run_test_script), nullptr);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w->view, "create", G_CALLBACK(refuse_new_view), nullptr);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

  std::string url = std::string(config::kAppOrigin) + "/" + spec.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  AppWindow& ref = *w;
  app.shell->windows()[spec.label] = std::move(w);
  return ref;
}

Result<void> GtkShell::create_ask_window() {
  on_main_sync([this] {
    if (windows_.count("ask")) return;
    AppWindow& w = create_window(config::kAskWindow, true);
    gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
    // A dialog's frame offers neither minimising nor maximising.
    gtk_window_set_type_hint(GTK_WINDOW(w.window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
  });
  return {};
}

std::vector<std::string> args_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

void start(GtkApplication* gapp, std::vector<std::string> links) {
  App& app = the_app();
  deep_links().set_current(deep_links_in(links));
  start_core(*app.ctx);

  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = default_data_dir()) {
    std::string base = (*dir / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           (std::filesystem::path(g_get_user_cache_dir()) / config::kIdentifier).c_str(),
                                           nullptr);
  }
  app.web = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(app.web, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  create_window(config::main_window(), false);
  gtk_widget_show_all(app.shell->windows()["main"]->window);

  setup_app(*app.ctx);
  // The application lives on while all its windows are hidden.
  g_application_hold(G_APPLICATION(gapp));
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer) {
  App& app = the_app();
  std::vector<std::string> args = args_of(cmdline);
  if (!app.started) {
    app.started = true;
    start(GTK_APPLICATION(gapp), args);
    return 0;
  }
  on_second_instance(*app.shell);
  deep_links().arrived(*app.shell, deep_links_in(args));
  return 0;
}

// Whether another instance already holds the application's name on the session bus; that
// one answers the browser, and this launch only hands it its arguments.
bool another_instance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", config::kIdentifier), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

gboolean on_signal(gpointer) {
  // An exit request that carries no code: held back while the node stops.
  on_exit_request(*the_app().ctx);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_gtk_app(int argc, char** argv) {
  App& app = the_app();
  GtkApplication* gapp = gtk_application_new(config::kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_set_application_name(config::kProduct);
  app.shell = new GtkShell(gapp);
  app.state.node = std::make_shared<Node>(NodeSettings::from_env());
  app.ctx = new Context(*app.shell, app.state, app.runtime);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);
  // The name server answers the browser before the toolkit and the web engine have loaded.
  if (!another_instance()) start_core(*app.ctx);
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  // The event loop has ended: a node still held is stopped before the process ends.
  stop_node_at_exit(*app.state.node);
  if (status == 0) status = app.shell->exit_code();
  g_object_unref(gapp);
  return status;
}

}  // namespace quorvel
