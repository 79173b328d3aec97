#include "main/platform/gtk_app.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>

#include "main/app/app.h"
#include "main/app/paths.h"
#include "main/app/quit.h"
#include "main/app/windows.h"
#include "main/sites/asks.h"
#include "main/platform/gtk_shell.h"

namespace quorvel {

App& the_app() {
  // Threads and tasks hold references into it until the process ends.
  static App* app = new App();
  return *app;
}

void tray_menu(const std::string& id) { on_menu_event(*the_app().ctx, id); }

namespace {
// The rendering settings this process set for itself.
std::vector<const char*>& own_settings() {
  static std::vector<const char*> set;
  return set;
}
}  // namespace

void paint_in_software() {
  // The windows paint in software (app_windows.cc), yet without these the toolkit and the web
  // engine load and set up OpenGL in this process and in each web process as it starts, and
  // the window's first paint waits for the web process's. A person's own setting stays.
  static const std::pair<const char*, const char*> settings[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  };
  for (const auto& [name, value] : settings) {
    if (g_getenv(name)) continue;
    g_setenv(name, value, TRUE);
    own_settings().push_back(name);
  }
}

namespace {
GAppLaunchContext* launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const char* name : own_settings()) g_app_launch_context_unsetenv(context, name);
  // Under scripts/run our data folder is the state folder's: a browser keeps its profile with
  // the person's, not there.
  for (const EnvEdit& edit : opener_env_edits(g_getenv)) {
    if (edit.value) {
      g_app_launch_context_setenv(context, edit.name.c_str(), edit.value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, edit.name.c_str());
    }
  }
  return context;
}

// The program GIO would open `uri` with: the default for its scheme, else for the file's type.
GAppInfo* default_handler(const char* uri) {
  gchar* scheme = g_uri_parse_scheme(uri);
  GAppInfo* info = scheme && *scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (info) return info;
  GFile* file = g_file_new_for_uri(uri);
  info = g_file_query_default_handler(file, nullptr, nullptr);
  g_object_unref(file);
  return info;
}
}  // namespace

bool launch_default(const char* uri, GError** error) {
  GAppLaunchContext* context = launch_context();
  GAppInfo* info = default_handler(uri);
  bool ok = false;
  if (info && G_IS_DESKTOP_APP_INFO(info)) {
    // A browser outlives us: on our standard output it would keep the pipe of whoever reads us
    // (a terminal's tee) open after we end, and fill our log with its own lines.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    ok = g_desktop_app_info_launch_uris_as_manager_with_fds(G_DESKTOP_APP_INFO(info), &uris, context,
                                                             G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                                             nullptr, null, null, null, error);
    if (null >= 0) close(null);
  } else {
    // No desktop entry to launch by hand: GIO's own way, and its reason when there is none.
    ok = g_app_info_launch_default_for_uri(uri, context, error);
  }
  if (info) g_object_unref(info);
  g_object_unref(context);
  return ok;
}

namespace {

std::vector<std::string> args_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

void start(GtkApplication* gapp, std::vector<std::string> links) {
  bench_mark("start");
  App& app = the_app();
  deep_links().set_current(deep_links_in(links));
  // The name server and the node's start begin while the window is being built.
  start_in_background(*app.ctx);
  bench_mark("background");

  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = default_data_dir()) {
    std::string base = (*dir / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           (std::filesystem::path(g_get_user_cache_dir()) / config::kIdentifier).c_str(),
                                           nullptr);
  }
  bench_mark("data-manager");
  app.web = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  bench_mark("context-new");
  if (data) g_object_unref(data);
  std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(app.web, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  bench_mark("context");
  create_window(config::main_window(), false);
  bench_mark("window");
  GtkWidget* main_window = app.shell->windows()["main"]->window;
  start_heartbeat(main_window);
  gtk_widget_show_all(main_window);
  bench_mark("shown");
  build_tray(*app.ctx);
  bench_mark("tray");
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
  bench_mark("main");
  paint_in_software();
  App& app = the_app();
  GtkApplication* gapp = gtk_application_new(config::kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_set_application_name(config::kProduct);
  app.shell = new GtkShell(gapp);
  app.state.node = std::make_shared<Node>(NodeSettings::from_env());
  // Tests only: a site ask's wait shortened, as the harness's --ask-deadline-ms does.
  if (const char* ms = std::getenv("QUORVEL_ASK_DEADLINE_MS"); ms && std::atol(ms) > 0) {
    Asks::Limits limits;
    limits.deadline = std::chrono::milliseconds(std::atol(ms));
    app.state.sites.asks = std::make_shared<Asks>(limits);
  }
  app.ctx = new Context(*app.shell, app.state, app.runtime);
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);
  // The name server answers the browser before the toolkit and the web engine have loaded.
  bench_mark("toolkit");
  if (!another_instance()) start_core(*app.ctx);
  bench_mark("core");
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  // The event loop has ended: a node still held is stopped before the process ends.
  stop_node_at_exit(*app.state.node);
  if (status == 0) status = app.shell->exit_code();
  g_object_unref(gapp);
  return status;
}

}  // namespace quorvel
