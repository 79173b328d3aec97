// The node under the harness: its commands, the stand-in's REST interface, and the stop
// when the harness's input closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, build, until } from './lib/harness.mjs';

test('the node runs under the harness, answers REST and stops when the input closes', { timeout: 60_000 }, async (t) => {
  // The node takes a free port itself and the harness reports the one it took.
  const h = await Harness.start(t);
  const state = await until(async () => {
    const s = await h.call('node_state');
    return s.phase === 'running' && s;
  }, 15000, 'the node to run');
  const port = readFileSync(join(h.data, 'node', 'node.log'), 'utf8').match(/\[zel\] serving REST on 127\.0\.0\.1:(\d+)\n/)[1];
  assert.notEqual(port, '0');
  assert.deepEqual(state, { phase: 'running', message: '', progress: null, rpc: `http://127.0.0.1:${port}`, datadir: join(h.data, 'node') });
  assert.ok(h.events('node-changed').length >= 1);

  const base = state.rpc;
  const tip = await fetch(`${base}/tip`, { headers: { origin: 'http://site.localhost' } });
  assert.equal(tip.status, 200);
  assert.equal(tip.headers.get('access-control-allow-origin'), '*');
  const at = await tip.json();
  assert.equal(at.height, 0);
  assert.match(at.hash, /^0x[0-9a-f]{64}$/);  // the ledger's first block
  assert.deepEqual(await (await fetch(`${base}/health`)).json(), { best_peer_height: 0, height: 0, ok: true, peer_count: 0 });
  assert.equal((await fetch(`${base}/nothing-here`)).status, 404);
  const preflight = await fetch(`${base}/tx/submit`, {
    method: 'OPTIONS',
    headers: { origin: 'http://site.localhost', 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get('access-control-allow-origin'), '*');
  assert.match(preflight.headers.get('access-control-allow-methods'), /POST/);
  assert.equal(preflight.headers.get('access-control-allow-headers'), 'content-type');

  assert.equal(await h.call('restart'), null);
  assert.equal((await h.call('node_state')).phase, 'starting');
  assert.deepEqual(await h.call('doors'), ['https://door1.ravelmesh.example', 'https://door2.ravelmesh.example', 'https://door3.ravelmesh.example']);

  assert.deepEqual(await h.close(), { code: 0, signal: null });
  assert.match(readFileSync(join(h.data, 'node', 'node.log'), 'utf8'), /\[zel\] standard input closed; stopping\n\[zel\] stopped\n$/);
});

test('the stand-in node program refuses what it does not know', async () => {
  const { execFile } = await import('node:child_process');
  const zel = join(build, 'zel');
  const cases = [
    [['node', '--datadir', 'd', '--rpc', '127.0.0.1:1', '--genesis', 'g', '--bogus'], /unknown option: --bogus/],
    [['node', '--rpc', '127.0.0.1:1'], /--datadir, --rpc and --genesis are required/],
    [['genesis', '--out'], /usage: zel genesis --out PATH/],
    [['mine'], /unknown command: mine/],
  ];
  for (const [args, message] of cases) {
    const { code, stderr } = await new Promise((res) => {
      execFile(zel, args, (error, _stdout, stderr) => res({ code: error?.code ?? 0, stderr }));
    });
    assert.equal(code, 2, args.join(' '));
    assert.match(stderr, message);
  }
});
