// Writes release_chain.json: a few blocks the stand-in node mined at the release network's
// proof-of-work limit, with two merkle proofs, so the light client is tested at the real limit.
// Usage (slow: each block is real work): node release_chain.mjs [path to build/zel]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const zel = process.argv[2] ?? join(import.meta.dirname, '..', '..', '..', 'build', 'zel');
const dir = mkdtempSync(join(tmpdir(), 'release-chain-'));
execFileSync(zel, ['genesis', '--out', join(dir, 'g.bin')]);
const child = spawn(zel, ['node', '--datadir', join(dir, 'd'), '--rpc', '127.0.0.1:0', '--genesis', join(dir, 'g.bin'),
  '--stop-on-stdin-close'], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ZEL_TEST_MODE: '1', ZEL_TEST_RELEASE_POW: '1' } });
const base = await new Promise((resolve) => {
  let log = '';
  child.stdout.on('data', (d) => {
    log += d;
    const m = /serving REST on (\S+)/.exec(log);
    if (m) resolve(`http://${m[1]}`);
  });
});
const get = async (path) => (await fetch(base + path)).json();
const post = async (path, body) => (await fetch(base + path, { method: 'POST', body: JSON.stringify(body) })).json();

const fund = await post('/test/ledger/fund', { address: '0x' + '11'.repeat(20), value: 5 });
await post('/test/ledger/mine', { count: 3 });
const tip = (await get('/tip')).height;
const headers = (await get(`/headers/0/${tip + 1}`)).headers;
const reward3 = (await get('/block/height/3')).txids[0];
const proofs = {};
for (const id of [fund.txid, reward3]) proofs[id.slice(2)] = await get(`/proof/tx/${id.slice(2)}`);
const out = { hashes: [(await get('/block/height/0')).hash], tip, headers, proofs, fund: fund.txid, oneTx: reward3 };
writeFileSync(join(import.meta.dirname, 'release_chain.json'), JSON.stringify(out, null, 1) + '\n');
child.stdin.end();
rmSync(dir, { recursive: true, force: true });
