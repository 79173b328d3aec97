#pragma once
// Start-up of the native side, shared by the application and the test harness.
#include "main/app/state.h"

namespace quorvel {

// Runs once when the event loop is ready and returns at once: the name server and the
// slow steps (the node's start, the sites' servers) go on on threads of their own, and
// `ctx.state.startup` tells when the slow steps are done. Failures inside are recorded,
// never fatal.
void setup_app(Context& ctx);

// Its two halves, for a shell that starts the background first and shows its window in
// between: the name server and the slow steps on their threads, then the tray icon.
void start_in_background(Context& ctx);
void build_tray(Context& ctx);
// The name server and the process-wide limits, once; start_in_background starts them too. The application
// calls it before building its web view, so the browser's pages are answered sooner.
void start_core(Context& ctx);

}  // namespace quorvel
