#include "main/platform/gtk_keep_window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "capture/keep_process.h"
#include "capture/keep_proxy.h"
#include "main/base/files.h"
#include "main/platform/main_loop.h"

namespace quorvel {
namespace {

constexpr const char* kReadingWorld = "quorvel-keep";

// Lives on the main thread, from building to destroying.
struct View {
  KeepWindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool committed = false;  // the page has begun to show
  bool refused = false;    // the filter stopped a navigation before that
  bool failed = false;     // a failure was reported
};

void fail(View* v, KeepFailure f) {
  if (v->failed || !v->spec.on_failed) return;
  v->failed = true;
  v->spec.on_failed(f);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) v->committed = true;
  if (event == WEBKIT_LOAD_FINISHED && v->spec.on_load_finished) v->spec.on_load_finished();
}

// Before anything of the page showed, a failed load leaves nothing to keep: the keeping
// fails with the reason, and the view's own error page never stands in for the page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->committed) return FALSE;
  if (v->refused) {
    fail(v, {KeepFailure::Refused, {}});
  } else if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    fail(v, {KeepFailure::Load, error ? error->message : "it didn't load"});
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  fail(static_cast<View*>(data), {KeepFailure::Stopped, {}});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Whatever the view can't show would become a download: refused.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // no pop-ups
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && v->spec.may_navigate && v->spec.may_navigate(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    if (!v->committed) v->refused = true;
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean cancel_authentication(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// Nobody sees the page: an alert, a question or a prompt is answered at once (false, no
// text) rather than waiting for a person.
gboolean swallow_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  auto kind = webkit_script_dialog_get_dialog_type(dialog);
  if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM || kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM);
  }
  return TRUE;
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

View* build(const KeepWindowSpec& spec, std::uint16_t proxy_port, const capture::ProxyCredential& credential) {
  auto* v = new View{spec};
  v->context = webkit_web_context_new_ephemeral();
  // Every connection of this context goes through the keep proxy, which connects only to
  // public addresses; nothing bypasses it, loopback names included.
  // With the proxy's credential of this start, which only this context knows.
  std::string proxy = "socks5://" + credential.user + ":" + credential.password + "@127.0.0.1:" +
                      std::to_string(proxy_port);
  const char* const no_exceptions[] = {nullptr};
  WebKitNetworkProxySettings* proxying = webkit_network_proxy_settings_new(proxy.c_str(), no_exceptions);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(v->context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxying);
  webkit_network_proxy_settings_free(proxying);
  g_signal_connect(v->context, "download-started", G_CALLBACK(refuse_download), nullptr);
  v->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(v->context));
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->view, "load-failed", G_CALLBACK(on_load_failed), v);
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(v->view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  g_signal_connect(v->view, "authenticate", G_CALLBACK(cancel_authentication), nullptr);
  g_signal_connect(v->view, "script-dialog", G_CALLBACK(swallow_dialog), nullptr);
  g_signal_connect(v->view, "context-menu", G_CALLBACK(no_context_menu), nullptr);

  // An offscreen window is laid out and drawn at its size like a shown one, so the page
  // sees a real viewport, but it never reaches the screen nor takes the focus.
  v->window = gtk_offscreen_window_new();
  gtk_window_set_title(GTK_WINDOW(v->window), spec.title.c_str());
  gtk_window_set_accept_focus(GTK_WINDOW(v->window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(v->window), FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(v->view), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(v->view), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  gtk_widget_show_all(v->window);
  webkit_web_view_load_uri(v->view, spec.url.c_str());
  return v;
}

void tear_down(View* v) {
  // The view stops every load and script with the window; no close request is made.
  gtk_widget_destroy(v->window);
  g_object_unref(v->context);
  delete v;
}

struct Pending {
  std::function<void(std::string)> done;
};

void on_script_value(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value) {
    if (!jsc_value_is_undefined(value)) {
      gchar* json = jsc_value_to_json(value, 0);
      if (json) text = json;
      g_free(json);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  pending->done(std::move(text));
}

class GtkKeepWindow final : public KeepWindow {
 public:
  GtkKeepWindow(View* v, std::unique_ptr<capture::KeepProxy> proxy) : view_(v), proxy_(std::move(proxy)) {}
  ~GtkKeepWindow() override { destroy(); }

  Result<void> run_script(const std::string& script) override {
    return run(script, nullptr);
  }
  Result<void> run_script(const std::string& script, std::function<void(std::string)> done) override {
    return run(script, std::move(done));
  }

  void destroy() override {
    View* v = take();
    if (!v) return;
    // On the main loop itself (the window dropped there), waiting for the main loop
    // would wait forever: on_main_sync runs it at once there.
    on_main_sync([v] { tear_down(v); });
    proxy_.reset();
  }

 private:
  Result<void> run(const std::string& script, std::function<void(std::string)> done) {
    std::lock_guard lock(mu_);
    if (!view_) return err("the keep window is gone");
    View* v = view_;
    on_main([v, script, done = std::move(done)] {
      Pending* pending = done ? new Pending{done} : nullptr;
      // A script whose value is read runs in a world of its own: it shares the page's
      // document but none of the page's script objects, so nothing the page redefined
      // can answer for it.
      webkit_web_view_evaluate_javascript(v->view, script.c_str(), -1, pending ? kReadingWorld : nullptr, nullptr,
                                          nullptr, pending ? on_script_value : nullptr, pending);
    });
    return {};
  }
  View* take() {
    std::lock_guard lock(mu_);
    View* v = view_;
    view_ = nullptr;
    return v;
  }

  std::mutex mu_;
  View* view_;
  std::unique_ptr<capture::KeepProxy> proxy_;
};

}  // namespace

Result<std::unique_ptr<KeepWindow>> open_gtk_keep_window(const KeepWindowSpec& spec) {
  auto proxy = capture::KeepProxy::start();
  if (!proxy) return err(proxy.error());
  std::uint16_t port = proxy.value()->port();
  const capture::ProxyCredential& credential = proxy.value()->credential();
  View* v = on_main_sync([&spec, port, &credential] { return build(spec, port, credential); });
  if (!v) return err("the window could not be built");
  return std::unique_ptr<KeepWindow>(new GtkKeepWindow(v, std::move(proxy.value())));
}

namespace {

std::mutex tell_mu;
int tell_fd = -1;

void tell(const json& message) {
  std::lock_guard lock(tell_mu);
  (void)write_all(tell_fd, to_compact(message) + "\n");
}

bool read_line(FILE* in, std::string& line) {
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, in);
  if (n >= 0) line.assign(buf, static_cast<std::size_t>(n));
  std::free(buf);
  return n >= 0;
}

}  // namespace

int run_keep_process() {
  // Nobody is left to read the page once the application is gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The messages keep descriptors of their own; the web engine's helper processes inherit
  // neither end (they would hold the application's reading end open).
  int in_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  tell_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::close(null);
  FILE* in = ::fdopen(in_fd, "r");
  std::string line;
  if (!in || !read_line(in, line)) return 2;
  auto first = parse_json(line);
  if (!first || !first->is_object()) return 2;
  KeepWindowSpec spec = capture::read_keep_window_message(*first);
  spec.on_load_finished = [] { tell(json{{"load", true}}); };
  spec.on_failed = [](const KeepFailure& f) { tell(capture::failure_message(f)); };

  gtk_init(nullptr, nullptr);
  std::unique_ptr<KeepWindow> window;
  std::thread reader;
  on_main([&] {
    auto opened = open_gtk_keep_window(spec);
    if (!opened) {
      tell(capture::failure_message({KeepFailure::Load, opened.error()}));
      gtk_main_quit();
      return;
    }
    window = std::move(opened.value());
    // For the tests: the web engine aborting as it starts the page's process.
    if (std::getenv("QUORVEL_KEEP_TEST_ABORT")) std::abort();
    reader = std::thread([in, w = window.get(), &window] {
      std::string request;
      while (read_line(in, request)) {
        auto m = parse_json(request);
        if (!m || !m->is_object() || !m->contains("run")) continue;
        std::string script = m->value("run", "");
        int id = m->value("id", 0);
        if (id == 0) (void)w->run_script(script);
        else (void)w->run_script(script, [id](std::string text) { tell(json{{"value", id}, {"text", text}}); });
      }
      // The application is done with the window.
      on_main([&window] {
        window.reset();
        gtk_main_quit();
      });
    });
  });
  gtk_main();
  if (reader.joinable()) reader.join();
  return 0;
}

Result<std::unique_ptr<KeepWindow>> open_keep_window_process(const KeepWindowSpec& spec) {
  return capture::open_keep_process("/proc/self/exe", {kKeepProcessArgument}, spec);
}

}  // namespace quorvel
