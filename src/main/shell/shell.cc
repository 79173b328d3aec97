#include "main/shell/shell.h"

namespace quorvel {

void show_main_window(Shell& shell) {
  shell.unhide_app();
  if (!shell.window_exists("main")) return;
  shell.unminimise_window("main");
  shell.show_window("main");
  shell.focus_window("main");
}

std::optional<std::filesystem::path> data_path(const Shell& shell, std::string_view file) {
  auto dir = shell.data_dir();
  if (!dir) return std::nullopt;
  return *dir / file;
}

}  // namespace quorvel
