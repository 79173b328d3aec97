#pragma once
// The application on GTK and WebKitGTK, as its parts see each other: the windows by label,
// the shell that the native core calls, and the one application object. Only the main loop
// touches the windows.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main/app/config.h"
#include "main/app/paths.h"
#include "main/app/state.h"
#include "main/base/tasks.h"
#include "main/platform/gtk_keep_window.h"
#include "main/platform/main_loop.h"
#include "main/platform/tray.h"
#include "main/shell/shell.h"

namespace quorvel {

// QUORVEL_LOG_IPC: each command's name and outcome, and each event, on standard error.
bool log_ipc();
void tray_menu(const std::string& id);
// The settings this process gives itself to paint in software (gtk_app.cc), before the toolkit
// and the web engine start; and the opening of `uri` with the person's default program for it
// (their browser, their file manager), as g_app_info_launch_default_for_uri does, except that
// the program gets neither these settings nor this process's standard streams.
void paint_in_software();
bool launch_default(const char* uri, GError** error);

struct AppWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool hidden_with_app = false;
  bool minimised = false;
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
    if (!launch_default(url.c_str(), &error)) return take(error);
    return {};
  }

  Result<void> set_clipboard(const std::string& text) override {
    // GTK's clipboard belongs to the main loop; the text is copied before it goes there.
    on_main([text] {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    });
    return {};
  }

  Result<void> open_path(const std::string& path) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return take(error);
    bool ok = launch_default(uri, &error);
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
    on_main([this, label] {
      with(label, [](AppWindow& w) {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        // Asked back: a focus that follows at once needn't wait for the window manager's word.
        w.minimised = false;
      });
    });
  }
  void focus_window(const std::string& label) override {
    // Presenting a window also brings it back from minimised; focusing a minimised window
    // is meant to do nothing (a second launch leaves it where the person put it).
    on_main([this, label] {
      with(label, [](AppWindow& w) {
        if (gtk_widget_get_visible(w.window) && !w.minimised) gtk_window_present(GTK_WINDOW(w.window));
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
  // The pages' messages are read, checked and run here, one at a time in arrival order,
  // so that a large one never holds up the main loop.
  SerialWorker bridge;
};

// Never destroyed: threads and tasks hold references into it until the process ends.
App& the_app();

// The window `spec` with its web view on the application's pages (app_windows.cc).
AppWindow& create_window(const config::WindowSpec& spec, bool fixed_size);
// The quorvel:// scheme: the embedded assets with their policy (asset_scheme.cc).
void serve_asset(WebKitURISchemeRequest* request, gpointer);
// Answers a request of that scheme with these bytes, never cached, with the policy when given.
void finish_with(WebKitURISchemeRequest* request, std::string body, const std::string& type, const char* policy);
// A page's call to the native side (script_bridge.cc).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
// A page's call whose arguments are bytes, sent as the body of a request to
// quorvel://app/.quorvel/call/<command>, a large body in parts with the query
// "id=<id>&part=<i>&parts=<n>" (script_bridge.cc).
void serve_call(WebKitURISchemeRequest* request, std::string_view cmd, std::string_view query);
// QUORVEL_BENCH_HEARTBEAT, for the benchmark only (heartbeat.cc).
void start_heartbeat(GtkWidget* main_window);
// A step of the start, said to the benchmark when it runs.
void bench_mark(const char* step);

}  // namespace quorvel
