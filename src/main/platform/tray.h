#pragma once
// The menu-bar (tray) icon with its two items. Its backend is hidden: the application
// runs the same with no tray host at all.
#include <functional>
#include <memory>
#include <string>

#include "main/base/result.h"

namespace quorvel {

class Tray {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  // Builds the icon (id `quorvel`, items `open` and `quit`), visible; the error text
  // when it can't be built.
  static Result<std::unique_ptr<Tray>> build(MenuHandler on_menu);
  ~Tray();

  void set_visible(bool on);
  bool visible() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
