#pragma once
// Quitting the application: at once when no node program is held, else the node is
// stopped first, on a thread of its own, and the application ends after it.
#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

// The quit request (menu, command, last window): the main window comes forward while the
// node stops.
void request_quit(Context& ctx);
// An exit request without an exit code (a signal): held back while a node program runs.
void on_exit_request(Context& ctx);

Answer quit_app(Context& ctx, const Call&, const Args&);

}  // namespace quorvel
