#pragma once
// The hidden private window a page is kept in, as the keeping sees it. The desktop shell
// builds it; every operation may be called from any thread and is carried out on the
// shell's main thread.
#include <functional>
#include <memory>
#include <string>

#include "main/base/result.h"

namespace quorvel {

struct KeepFailure {
  enum Kind {
    Refused,  // the navigation filter stopped the page before it loaded
    Load,     // the page didn't load (detail: the web view's reason)
    Stopped,  // the web view's process ended or crashed
  } kind;
  std::string detail;
};

struct KeepWindowSpec {
  std::string label;  // "keep-<n>"
  std::string url;    // the page, already checked
  std::string title = "Keeping a page";
  int width = 1280;
  int height = 1000;
  // Called for every finished page load (on the main thread, or on the thread that
  // hears from a keep process).
  std::function<void()> on_load_finished;
  // Whether a navigation to this address may happen; the others are stopped.
  std::function<bool(const std::string&)> may_navigate;
  // Called at most once, on any thread, when the page can't be kept: see KeepFailure.
  std::function<void(const KeepFailure&)> on_failed;
};

class KeepWindow {
 public:
  virtual ~KeepWindow() = default;
  // Starts a script without waiting for its value.
  virtual Result<void> run_script(const std::string& script) = 0;
  // Starts a script in a script world of its own, apart from the page's scripts (it sees
  // the same document); `done` later receives its value as JSON text (once, on any
  // thread; an empty text when the script gave no value).
  virtual Result<void> run_script(const std::string& script, std::function<void(std::string)> done) = 0;
  // Destroys the window without a close request; later operations fail.
  virtual void destroy() = 0;
};

}  // namespace quorvel
