#!/usr/bin/env bash
# Checks generated sites in the real web view (WebKitGTK) and prints the time of the full
# check beside a baseline measured in the same run: the same archive only parsed and every
# block hashed with multiformats' SHA-256, and the time of only copying the blocks into new
# memory (the part of a check that hashing doesn't cover). Also times the refusal of two
# hostile archives.
# Usage: bash bench/site-check/run.sh   (needs scripts/setup done; runs under Xvfb when
# there is no display)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$(mktemp -d)}
trap '[ -z "${BENCH_DIR:-}" ] && rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -o "$work/viewer" "$here/viewer.cc" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
node "$here/make.mjs" "$work/page"

run=("$work/viewer" "$work/page" 900)
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"); fi
"${run[@]}" | grep -v '^CONSOLE' > "$work/result.json"

node - "$work/result.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
console.log(`web view: ${r.agent}`);
for (const s of r.results) {
  if (s.kind === 'site') {
    console.log(`${s.what} (archive ${(s.car / 1e6).toFixed(1)} MB, ${s.checked} files): ` +
      `check ${s.checkMs.toFixed(0)} ms, baseline ${s.baselineMs.toFixed(0)} ms, ratio ${s.ratio.toFixed(2)}; ` +
      `copying its blocks into new memory alone ${s.copyMs.toFixed(0)} ms`);
  } else {
    console.log(`${s.what} (archive ${(s.car / 1e3).toFixed(1)} kB): refused in ${s.refusedMs.toFixed(0)} ms: ${s.message}`);
  }
}
JS
