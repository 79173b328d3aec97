#include "main/app/paths.h"

#include <cstdlib>
#include <system_error>

#include "main/app/config.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> xdg(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / fallback_under_home;
}
}  // namespace

std::optional<fs::path> default_data_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / config::kIdentifier;
}

std::optional<fs::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

std::optional<fs::path> default_resources_dir() {
  std::error_code ec;
  fs::path dir = executable_dir();
  for (const fs::path& candidate : {dir / "resources", dir.parent_path() / "share" / "quorvel" / "resources"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorvel
