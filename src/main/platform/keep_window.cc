#include "main/platform/keep_window.h"

#include <functional>
#include <future>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main/platform/main_loop.h"

namespace quorvel {
namespace {

// Lives on the main thread, from building to destroying.
struct View {
  KeepWindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (event == WEBKIT_LOAD_FINISHED && v->spec.on_load_finished) v->spec.on_load_finished();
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

View* build(const KeepWindowSpec& spec) {
  auto* v = new View{spec};
  v->context = webkit_web_context_new_ephemeral();
  g_signal_connect(v->context, "download-started", G_CALLBACK(refuse_download), nullptr);
  v->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(v->context));
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), v);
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
  explicit GtkKeepWindow(View* v) : view_(v) {}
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
  }

 private:
  Result<void> run(const std::string& script, std::function<void(std::string)> done) {
    std::lock_guard lock(mu_);
    if (!view_) return err("the keep window is gone");
    View* v = view_;
    on_main([v, script, done = std::move(done)] {
      Pending* pending = done ? new Pending{done} : nullptr;
      webkit_web_view_evaluate_javascript(v->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          pending ? on_script_value : nullptr, pending);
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
};

}  // namespace

Result<std::unique_ptr<KeepWindow>> open_gtk_keep_window(const KeepWindowSpec& spec) {
  View* v = on_main_sync([&spec] { return build(spec); });
  if (!v) return err("the window could not be built");
  return std::unique_ptr<KeepWindow>(new GtkKeepWindow(v));
}

}  // namespace quorvel
