#include "main/app/autostart.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "main/app/config.h"
#include "main/base/files.h"
#include "main/app/paths.h"

namespace quorvel {
namespace fs = std::filesystem;

Autostart::Autostart(fs::path entry, fs::path executable, std::string name)
    : entry_(std::move(entry)), executable_(std::move(executable)), name_(std::move(name)) {}

Autostart Autostart::for_this_app() {
  fs::path home = config_home().value_or(fs::path("/nonexistent"));
  return Autostart(home / "autostart" / (std::string(config::kIdentifier) + ".desktop"),
                   executable_dir() / "quorvel", config::kProduct);
}

namespace {
// Desktop entries quote an Exec argument with double quotes and escape these characters.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Result<void> Autostart::enable() const {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nComment=" + config::kDescription +
                     "\nExec=" + exec_quoted(executable_.string()) +
                     "\nIcon=" + config::kIdentifier + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return err(ec.message());
  return write_file_atomic(entry_, text);
}

Result<void> Autostart::disable() const {
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return err(std::strerror(errno));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool exists = fs::exists(entry_, ec);
  if (ec) return err(ec.message());
  return exists;
}

}  // namespace quorvel
