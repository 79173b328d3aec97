#pragma once
// The keep window on GTK and WebKitGTK: an offscreen window (laid out at its full size,
// never on screen, never focused) with a web view of its own ephemeral context, so that
// nothing of the person's browsing reaches the page and nothing of the page is kept.
#include <memory>

#include "main/shell/keep_window.h"
#include "main/base/result.h"

namespace quorvel {

// Builds the window on the main loop and waits for it; must not be called on the main
// thread.
Result<std::unique_ptr<KeepWindow>> open_gtk_keep_window(const KeepWindowSpec& spec);

}  // namespace quorvel
