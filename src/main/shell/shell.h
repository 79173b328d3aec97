#pragma once
// What the native core asks of the desktop shell. The GTK/WebKit shell and the test
// harness each implement it; nothing else in the core knows which one runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/base/json.h"
#include "main/base/result.h"

namespace quorvel {

class KeepWindow;
struct KeepWindowSpec;

enum class EventTarget { All, Main, Ask };

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivered on the shell's main loop; callable from any thread.
  virtual void emit(const std::string& event, const json& payload, EventTarget to = EventTarget::All) = 0;

  // The per-user data folder; none when it can't be named.
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  // The folder of the built-in sites; none when it can't be found.
  virtual std::optional<std::filesystem::path> resources_dir() const = 0;
  // The folder of the running executable (the node program lies beside it).
  virtual std::filesystem::path exe_dir() const = 0;

  // Builds the tray icon with its menu (visible); the shell's error text when it can't.
  virtual Result<void> build_tray() = 0;
  // Shows or hides the tray icon; false when there is no tray icon (building it failed).
  virtual bool set_tray_visible(bool on) = 0;

  // The system's default handlers. The caller has already checked what may be opened.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::string& path) = 0;
  // Puts text in the desktop's clipboard (the page's own clipboard needs a real click).
  virtual Result<void> set_clipboard(const std::string& text) = 0;

  // Window operations, each addressed by label; a missing window is ignored.
  virtual bool window_exists(const std::string& label) = 0;
  virtual bool window_visible(const std::string& label) = 0;
  virtual bool window_focused(const std::string& label) = 0;
  // Creates the approval window `ask` (fixed 400 x 260, kept above, focused); its error text.
  virtual Result<void> create_ask_window() = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;
  virtual void unminimise_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // The whole application: every window hidden by hide_app comes back with unhide_app.
  virtual void hide_app() = 0;
  virtual void unhide_app() = 0;

  // Builds a hidden, unfocused, private window that loads a page to be kept
  // (keep_window.h); callable from any thread but the main one.
  virtual Result<std::unique_ptr<KeepWindow>> open_keep_window(const KeepWindowSpec& spec) = 0;

  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;
};

// Unhide the application, then unminimise, show and focus `main`; each failure ignored.
void show_main_window(Shell& shell);

// A file of the per-user data folder; none when the folder can't be named.
std::optional<std::filesystem::path> data_path(const Shell& shell, std::string_view file);

}  // namespace quorvel
