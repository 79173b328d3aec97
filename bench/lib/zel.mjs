// The stand-in node (build/zel) for the benchmarks: a fresh chain in test mode in a folder of
// its own, on a port it picks itself, with `count` headers mined past its first block.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function minedStandIn(build, count, { prefix = 'quorvel-bench-', anyOrigin = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const zel = join(build, 'zel');
  execFileSync(zel, ['genesis', '--out', join(dir, 'g.bin')]);
  const node = spawn(zel, ['node', '--datadir', join(dir, 'd'), '--rpc', '127.0.0.1:0',
    ...(anyOrigin ? ['--rpc-allow-any-origin'] : []), '--genesis', join(dir, 'g.bin'), '--stop-on-stdin-close'],
  { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ZEL_TEST_MODE: '1' } });
  const base = await new Promise((ok, fail) => {
    let log = '';
    node.on('exit', () => fail(new Error('zel ended')));
    node.stdout.on('data', (d) => {
      log += d;
      const m = /serving REST on (\S+)/.exec(log);
      if (m) ok(`http://${m[1]}`);
    });
  });
  const post = (path, body) => fetch(base + path, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
  for (let left = count; left > 0; left -= Math.min(left, 50_000)) await post('/test/ledger/mine', { count: Math.min(left, 50_000) });
  return { dir, node, base, post };
}
