#pragma once
// The hidden private window a page is kept in, as the keeping sees it. The desktop shell
// builds it; every operation may be called from any thread and is carried out on the
// shell's main thread.
#include <functional>
#include <memory>
#include <string>

#include "main/base/result.h"

namespace quorvel {

struct KeepWindowSpec {
  std::string label;  // "keep-<n>"
  std::string url;    // the page, already checked
  std::string title = "Keeping a page";
  int width = 1280;
  int height = 1000;
  // Called on the main thread for every finished page load.
  std::function<void()> on_load_finished;
  // Whether a navigation to this address may happen; the others are stopped.
  std::function<bool(const std::string&)> may_navigate;
};

class KeepWindow {
 public:
  virtual ~KeepWindow() = default;
  // Starts a script without waiting for its value.
  virtual Result<void> run_script(const std::string& script) = 0;
  // Starts a script; `done` later receives its value as JSON text (once, on any thread;
  // an empty text when the script gave no value).
  virtual Result<void> run_script(const std::string& script, std::function<void(std::string)> done) = 0;
  // Destroys the window without a close request; later operations fail.
  virtual void destroy() = 0;
};

}  // namespace quorvel
