#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "main/app/windows.h"
#include "main/platform/gtk_shell.h"

namespace quorvel {
namespace {

bool is_app_uri(const char* uri) {
  std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri && std::string_view(uri).starts_with(prefix);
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
// `main` each time its page has loaded (a reload too, so a test can drive what the page
// takes up again), and the page's console goes to standard output.
const char* test_page_script() { return std::getenv("QUORVEL_TEST_PAGE_SCRIPT"); }

void run_test_script(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  gchar* script = nullptr;
  if (!g_file_get_contents(test_page_script(), &script, nullptr, nullptr)) {
    std::fprintf(stderr, "[test] can't read %s\n", test_page_script());
    return;
  }
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(script);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  return on_close_request(*the_app().ctx, w->label) == Close::Refuse;
}

// Whether the window is minimised, as the window manager last said.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<AppWindow*>(data)->minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  the_app().shell->windows().erase(w->label);
}

}  // namespace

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
  // The application's own pages are plain documents: painted in software they show without
  // first setting up the GPU's context and compiling its shaders in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("QUORVEL_DEVTOOLS") != nullptr);
  if (test_page_script()) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (w->label == "main") g_signal_connect(w->view, "load-changed", G_CALLBACK(run_test_script), nullptr);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w->view, "create", G_CALLBACK(refuse_new_view), nullptr);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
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

}  // namespace quorvel
