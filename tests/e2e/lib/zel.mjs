// Starts the stand-in node program (build/zel) in its test mode on a port it picks itself, with
// its test controls (fund, mine, rules, faults, the request log), and doors of it: `zel door`
// instances that answer the read routes from that node and lie when told to. Each reports the
// port it bound in its log.
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { build, tempDir } from './harness.mjs';

const zel = join(build, 'zel');

function start(t, args, env = {}) {
  const child = spawn(zel, [...args, '--rpc', '127.0.0.1:0', '--rpc-allow-any-origin', '--stop-on-stdin-close'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, ZEL_TEST_MODE: '1', ...env },
  });
  t.after(() => child.stdin.end());
  return new Promise((resolve, reject) => {
    let log = '';
    child.on('exit', (code) => reject(new Error(`zel ended (${code}) before serving: ${log}`)));
    child.stdout.on('data', (d) => {
      log += d;
      const m = /serving REST on (\S+)/.exec(log);
      if (m) resolve({ child, base: `http://${m[1]}` });
    });
  });
}

async function post(base, path, body = {}) {
  const r = await fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
  const j = await r.json();
  if (!r.ok) throw new Error(`${path}: ${JSON.stringify(j)}`);
  return j;
}

// The requests a stand-in has answered since the last `clear`, as "METHOD target".
const requests = (base) => ({
  list: async () => (await (await fetch(`${base}/test/requests`)).json()).requests,
  clear: () => post(base, '/test/requests'),
});

export async function startNode(t, env = {}) {
  const dir = tempDir(t, 'quorvel-zel-');
  execFileSync(zel, ['genesis', '--out', join(dir, 'genesis.bin')]);
  const { base } = await start(t, ['node', '--datadir', join(dir, 'db'), '--genesis', join(dir, 'genesis.bin')], env);
  // A control's answer, refusals included.
  const control = async (what, body = {}) =>
    (await fetch(`${base}/test/ledger/${what}`, { method: 'POST', body: JSON.stringify(body) })).json();
  return {
    base,
    control,
    mine: async (count, spacing) => (await post(base, '/test/ledger/mine', { count, ...(spacing ? { spacing } : {}) })).height,
    hashAt: async (h) => (await (await fetch(`${base}/block/height/${h}`)).json()).hash,
    requests: requests(base),
  };
}

export async function startDoor(t, node) {
  const { base } = await start(t, ['door', '--upstream', node.base]);
  return { base, lie: (what, body) => post(base, `/test/door/${what}`, body), requests: requests(base) };
}
