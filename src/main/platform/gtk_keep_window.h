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

// The argument that makes the application's executable a keep process.
constexpr const char* kKeepProcessArgument = "--keep-window";

// The keep process's whole life (capture/keep_process.h): GTK is set up here; the exit code.
int run_keep_process();

// A keep window in a keep process started from this executable.
Result<std::unique_ptr<KeepWindow>> open_keep_window_process(const KeepWindowSpec& spec);

}  // namespace quorvel
