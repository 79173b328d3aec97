// Starts the stand-in node program (build/zel) in its test mode on a port it binds itself, and
// gives its base URL and the test controls that fund addresses, mine and set the rules.
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { build, tempDir } from './harness.mjs';

export async function startNode(t) {
  const dir = tempDir(t, 'quorvel-zel-');
  const zel = join(build, 'zel');
  execFileSync(zel, ['genesis', '--out', join(dir, 'genesis.bin')]);
  const child = spawn(zel, ['node', '--datadir', join(dir, 'db'), '--rpc', '127.0.0.1:0', '--genesis',
    join(dir, 'genesis.bin'), '--rpc-allow-any-origin', '--stop-on-stdin-close'],
  { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ZEL_TEST_MODE: '1' } });
  t.after(() => child.stdin.end());
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /serving REST on 127\.0\.0\.1:(\d+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`zel ended with ${code} before serving`)));
  });
  child.stdout.resume();
  const base = `http://127.0.0.1:${port}`;
  const control = async (what, body = {}) => {
    const r = await fetch(`${base}/test/ledger/${what}`, { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  return { base, control };
}
