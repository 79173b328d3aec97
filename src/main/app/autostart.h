#pragma once
// Start at login: an XDG autostart entry for this application, with no extra arguments.
#include <filesystem>
#include <string>

#include "main/base/result.h"

namespace quorvel {

class Autostart {
 public:
  Autostart(std::filesystem::path entry, std::filesystem::path executable, std::string name);
  // The entry under $XDG_CONFIG_HOME/autostart for the running executable.
  static Autostart for_this_app();

  Result<void> enable() const;
  Result<void> disable() const;
  Result<bool> is_enabled() const;
  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::string name_;
};

}  // namespace quorvel
