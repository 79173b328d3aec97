#!/usr/bin/env bash
# Header sync in the real web view under a display and a session bus of its own (see sync-in-view.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- node "$here/bench/window/sync-in-view.mjs" "$@"
