#pragma once
// Keeping a live web page: the `page_capture` command, and the keeping it runs on the
// blocking pool, one at a time, in a hidden private keep window.
#include <chrono>
#include <cstddef>
#include <string>

#include "main/base/tasks.h"
#include "main/shell/commands.h"
#include "capture/resources.h"
#include "capture/web_address.h"
#include "main/base/result.h"

namespace quorvel {
class Shell;
}

namespace quorvel::capture {

struct KeepTimings {
  std::chrono::milliseconds load{45000};     // wait for the first finished load
  std::chrono::milliseconds settle{2500};    // after the load
  std::chrono::milliseconds scroll{4500};    // after starting the scroll script
  std::chrono::milliseconds capture{40000};  // wait for the capture script's value
};

struct KeepOptions {
  KeepTimings timings;
  SaveLimits limits;
  std::size_t max_html = 10485760;
};

// What every keeping of this process uses; tests shorten the waits.
KeepOptions keep_options();
void set_keep_options(const KeepOptions& options);

// One keeping of an address that has passed the checks: the bundle, or the error text.
// The caller holds the keeping lock.
Result<std::string> keep_page(Shell& shell, const WebAddress& page, const KeepOptions& options);

// The capture script's value (its JSON text) turned into the page, or the error text.
struct CapturedPage {
  std::string url;
  std::string title;
  std::string html;
  std::vector<std::string> res;
};
Result<CapturedPage> read_capture_result(const std::string& text, std::size_t max_html);

// The page with every placeholder swapped, packed with its saved resources.
std::string pack_kept_page(const CapturedPage& page, const SavedResources& saved);

// The keeping's command, page_capture; the keeping runs on `blocking`, one at a time.
CommandList capture_commands(Shell& shell, TaskPool& blocking);

}  // namespace quorvel::capture
