// Fetching a page's resources when they are many and large: 600 addresses of 8 MiB each
// on the fixture site (in a network namespace of its own, so run as root), kept under the
// 30 MiB total. Prints the time taken and the fetching process's peak memory, which the
// total bounds: whatever cannot fit any more is not read.
//
//   node bench/keep-fetch.mjs [count]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const build = process.env.QUORVEL_BUILD || join(root, 'build');
const count = Number(process.argv[2] || 600);

function fetchAll(n) {
  const out = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
  const urls = Array.from({ length: n }, (_, i) => `http://www.shop.example/big/${i}`);
  const started = process.hrtime.bigint();
  const child = spawnSync('unshare', ['-n', '-m', '--propagation', 'private', process.execPath,
    join(root, 'tests', 'e2e', 'keep', 'inside.mjs'), build, out, 'fetch', ...urls], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  rmSync(out, { recursive: true, force: true });
  if (child.status !== 0) {
    process.stderr.write(child.stderr);
    process.exit(1);
  }
  return { ms, result: JSON.parse(child.stdout.trim().split('\n').pop()).lines[0] };
}

const idle = fetchAll(0).result.max_rss_kib;
const { ms, result } = fetchAll(count);
const saved = result.files.reduce((n, f) => n + f.size, 0);
console.log(`resources listed:      ${count} x 8 MiB`);
console.log(`saved:                 ${result.files.length} (${(saved / 1048576).toFixed(1)} MiB), missing ${result.missing}`);
console.log(`time:                  ${(ms / 1000).toFixed(2)} s (namespace and fixture start-up included)`);
console.log(`peak memory (fetcher): ${(result.max_rss_kib / 1024).toFixed(1)} MiB, of which ${(idle / 1024).toFixed(1)} MiB with nothing to fetch`);
