#pragma once
// The windows, the tray menu and closing: what the shell's handlers decide.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/state.h"
#include "main/shell/commands.h"
#include "main/shell/shell.h"

namespace quorvel {

// A second launch: show and focus `main` (its links go to the deep-link facility).
void on_second_instance(Shell& shell);

enum class Close { Allow, Refuse };
// A close request of the window with this label.
Close on_close_request(Context& ctx, std::string_view label);

// The tray menu's items: `open` and `quit`; anything else does nothing.
void on_menu_event(Context& ctx, std::string_view id);

// The links of a launch that belong to this application's schemes, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// The deep-link facility: the links the application was started with, and every later
// link handed to the main window as an event.
class DeepLinks {
 public:
  void set_current(std::vector<std::string> links);
  std::vector<std::string> current() const;
  // Records later links and emits them to `main`; nothing for an empty list.
  void arrived(Shell& shell, std::vector<std::string> links);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> current_;
};

DeepLinks& deep_links();

// `clipboard_set` {text}: the main window's copy buttons; no other window may fill the clipboard.
Answer clipboard_set(Context& ctx, const Call& call, const Args& args);

}  // namespace quorvel
