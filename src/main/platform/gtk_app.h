#pragma once

namespace quorvel {

// The application on GTK and WebKitGTK: single instance on the session bus, the main
// window, the tray, deep links; returns the exit code.
int run_gtk_app(int argc, char** argv);

}  // namespace quorvel
