#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; none without a home.
std::optional<std::filesystem::path> default_data_dir();

// $XDG_CONFIG_HOME, else ~/.config; none without a home.
std::optional<std::filesystem::path> config_home();

// The folder of the running executable.
std::filesystem::path executable_dir();

// The built-in sites: `resources` beside the executable (a build tree), else the
// installed share folder.
std::optional<std::filesystem::path> default_resources_dir();

// One change to a launched program's environment: `name` set to `value`, or unset without one.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvEdit&) const = default;
};

// What the opener changes in the environment of a program it starts, given `get` (this
// process's variable, null when unset): the data folders the person had before scripts/run
// moved ours into the state folder, as it noted them in QUORVEL_OPENER_XDG_DATA_HOME and
// QUORVEL_OPENER_XDG_DATA_DIRS (empty: the person had none), and those notes gone. Nothing
// when they are absent.
std::vector<EnvEdit> opener_env_edits(const std::function<const char*(const char*)>& get);

}  // namespace quorvel
