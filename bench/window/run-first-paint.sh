#!/usr/bin/env bash
# Launch to first paint under a display and a session bus of its own (see first-paint.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- node "$here/bench/window/first-paint.mjs" "$@"
