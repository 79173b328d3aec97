#!/usr/bin/env bash
# Checks generated sites in the real web view (WebKitGTK) and prints the time of the full
# check beside a baseline measured in the same run: the same archive only parsed and every
# block hashed with multiformats' SHA-256, and the time of only copying the blocks into new
# memory (the part of a check that hashing doesn't cover). Also times the refusal of two
# hostile archives, and, outside the web view, what writing into 64 MiB of never-touched
# memory costs on this machine: the floor of any check that hands out 64 MiB of files.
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
"${run[@]}" 2> >(tee "$work/viewer.err" >&2) | grep -v '^CONSOLE' > "$work/result.json"

node - "$work/result.json" "$work/viewer.err" <<'JS'
const fs = require('fs');
const r = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
console.log(`web view: ${r.agent}`);
const fresh = /fresh-memory (\S+) (\S+)/.exec(fs.readFileSync(process.argv[3], 'utf8'));
if (fresh) {
  console.log(`this machine: writing into 64 MiB of never-touched memory takes ${fresh[1]} ms in 4 KiB pages, ` +
    `${fresh[2]} ms in 2 MiB pages`);
}
for (const s of r.results) {
  if (s.kind === 'site') {
    console.log(`${s.what} (archive ${(s.car / 1e6).toFixed(1)} MB, ${s.checked} files): ` +
      `check ${s.checkMs.toFixed(0)} ms, baseline ${s.baselineMs.toFixed(0)} ms, ratio ${s.ratio.toFixed(2)}; ` +
      `copying its blocks into new memory alone ${s.copyMs.toFixed(0)} ms; ` +
      `ratio of each run ${s.ratios.map((x) => x.toFixed(2)).join(' ')}`);
  } else {
    console.log(`${s.what} (archive ${(s.car / 1e3).toFixed(1)} kB): refused in ${s.refusedMs.toFixed(0)} ms: ${s.message}`);
  }
}
JS
