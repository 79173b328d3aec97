/*
 * Finds the application's folders from the environment and the executable's place, and lists what
 * a launched program's environment should change. It reads the environment and the file system but
 * alters neither; the edits are returned for the caller to apply.
 */
#include "main/app/paths.h"

#include <cstdlib>
#include <system_error>

#include "main/app/config.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {
// A relative value is ignored like an empty one: XDG_DATA_HOME="data" with HOME="/home/u" gives
// "/home/u/.local/share".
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
  // On Linux this link names the running program. If it can't be read, the working folder stands
  // in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

std::vector<EnvEdit> opener_env_edits(const std::function<const char*(const char*)>& get) {
  // Only these names: nothing in the environment chooses what a launched program loses.
  static constexpr const char* kNames[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS"};
  std::vector<EnvEdit> edits;
  // A note QUORVEL_OPENER_XDG_DATA_DIRS="/usr/share" gives two edits: XDG_DATA_DIRS set to
  // "/usr/share", and the note itself unset.
  for (const char* name : kNames) {
    std::string noted_name = std::string("QUORVEL_OPENER_") + name;
    const char* noted = get(noted_name.c_str());
    if (!noted) continue;
    // Empty is unset to the person's programs, as XDG readers treat it.
    edits.push_back({name, *noted ? std::optional<std::string>(noted) : std::nullopt});
    edits.push_back({std::move(noted_name), std::nullopt});
  }
  return edits;
}

std::optional<fs::path> default_resources_dir() {
  std::error_code ec;
  fs::path dir = executable_dir();
  // For a program in /opt/q/bin this tries /opt/q/bin/resources, then
  // /opt/q/share/quorvel/resources. A folder that can't be examined counts as missing.
  for (const fs::path& candidate : {dir / "resources", dir.parent_path() / "share" / "quorvel" / "resources"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorvel
