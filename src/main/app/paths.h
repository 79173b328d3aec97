#pragma once
#include <filesystem>
#include <optional>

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

}  // namespace quorvel
