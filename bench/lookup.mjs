// Name lookups through the own node (the stand-in build/zel, caught up, with a stand-in name
// history listing each name's records): names with 10, 200 and 2,000 records. For each, a cold
// lookup (a new reader) and a warm one (the same reader again), with the requests made and the
// round trips they took one after another, and the time; beside each, the same lookup by the
// client as it is on `main` (checked out into a temporary folder), in the same run. Requests go
// through a pool of 6 connections a host, as a web view's do.
//
//   node bench/lookup.mjs [--base <commit>] [count ...]
import { join, resolve } from 'node:path';
import { startNode } from '../tests/e2e/lib/zel.mjs';
import { startHistory } from '../tests/e2e/lib/name_history.mjs';
import { clientAt } from './lib/base.mjs';

const root = resolve(import.meta.dirname, '..');
// The client as it is on main (or the commit `--base <commit>` names), beside this one.
const baseline = clientAt();
const baseRef = baseline.ref;
const sizes = process.argv.slice(2).map(Number);
if (!sizes.length) sizes.push(10, 200, 2000);
const RUNS = 3;
const ZEL = 100_000_000n;
const RECORD_FEE = 25_000_000n;

// Cleanups run at the end, as a test's would.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

const now = await import(join(root, 'ui', 'net', 'index.js'));
const before = await import(baseline.module('index.js'));
const { nodeApi, classicSigner, signTx, profiles, makeRecord, RECORD_DOMAIN } = now;
const NET = profiles.test;

const node = await startNode(t);
const history = await startHistory(t);
const api = nodeApi(node.base);
await node.mine(36_800);
const writers = sizes.map((_, i) => classicSigner('0x' + String(i + 1).padStart(2, '0').repeat(32)));
for (const w of writers) await node.control('fund', { address: w.address, value: String(1000n * ZEL) });
await node.mine(1);

// Each name: registered, then its profile set again and again, one record a block.
for (const [i, count] of sizes.entries()) {
  const who = writers[i];
  const name = `bench${count}`;
  const ids = [];
  let [coin] = await api.utxos(who.address);
  for (let k = 0; k < count; k++) {
    const fields = k === 0 ? { t: 'name', name } : { t: 'nprofile', name, p: { url: `https://${name}.example/${k}` } };
    const fee = k === 0 ? 1n * ZEL : 0n;
    const { uri, payloadHash } = makeRecord(fields);
    const value = BigInt(coin.value) - RECORD_FEE - fee;
    const tx = signTx({
      version: 1,
      inputs: [{ txid: coin.txid, vout: coin.vout, scriptSig: new Uint8Array(0) }],
      outputs: [...(fee ? [{ addr20: NET.treasury, value: fee }] : []), { addr20: who.address, value }],
      locktime: 0,
      app: { kind: 'propose', domain: RECORD_DOMAIN, payloadHash, uri, expiresEpoch: 10_000_000n },
    }, who, NET);
    const id = await api.submit(tx);
    ids.push(id);
    await node.mine(1);
    coin = { txid: id, vout: fee ? 1 : 0, value };
  }
  history.set(name, ids, true);
}
await node.mine(3);
const tip = await api.tip();
await node.control('fault', { path: '/health', status: 200, body: JSON.stringify({ height: tip, peer_count: 1, best_peer_height: tip }) });

// A fetch as a web view's: at most 6 connections to a host, the other requests queued until
// one is free (node's own fetch would open a socket for each, past what a node accepts).
const HOST_CONNECTIONS = 6;
function pooled() {
  const waiting = new Map(); // host -> [start]
  const busy = new Map(); // host -> connections in use
  return async (url, init) => {
    const host = new URL(url).host;
    if ((busy.get(host) ?? 0) >= HOST_CONNECTIONS) await new Promise((go) => (waiting.get(host) ?? waiting.set(host, []).get(host)).push(go));
    else busy.set(host, (busy.get(host) ?? 0) + 1);
    try {
      const res = await fetch(url, init);
      // The connection is free once the body is read, as the caller reads it at once.
      const body = await res.arrayBuffer();
      return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
    } finally {
      const next = waiting.get(host)?.shift();
      if (next) next();
      else busy.set(host, busy.get(host) - 1);
    }
  };
}

// A fetch that counts requests and the longest chain of them, each begun after the one before
// it ended: the round trips a lookup waits for one after another.
function counted() {
  const ended = []; // depth of each ended request
  let inFlight = 0;
  const c = { requests: 0, depth: 0 };
  const pool = pooled();
  c.fetch = async (...a) => {
    const depth = 1 + (ended.length ? Math.max(...ended) : 0);
    c.requests++;
    inFlight++;
    try {
      return await pool(...a);
    } finally {
      inFlight--;
      ended.push(depth);
      c.depth = Math.max(c.depth, depth);
    }
  };
  c.reset = () => {
    ended.length = 0;
    c.requests = 0;
    c.depth = 0;
  };
  return c;
}

async function measure(client, name) {
  const c = counted();
  const net = { ...NET, nameService: history.base };
  const reader = client.nameReader({ network: net, node: node.base, storage: null, fetch: c.fetch });
  const out = {};
  for (const kind of ['cold', 'warm']) {
    c.reset();
    const started = performance.now();
    const r = await reader.lookup(name);
    out[kind] = { ms: performance.now() - started, requests: c.requests, trips: c.depth, open: r.open ?? r.why };
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const fmt = (r) => `${r.ms.toFixed(0).padStart(6)} ms ${String(r.requests).padStart(5)} requests ${String(r.trips).padStart(4)} round trips`;

try {
  for (const count of sizes) {
    const name = `bench${count}`;
    const runs = { now: [], before: [] };
    for (let i = 0; i < RUNS; i++) {
      runs.before.push(await measure(before, name));
      runs.now.push(await measure(now, name));
    }
    for (const kind of ['cold', 'warm']) {
      const pick = (list) => {
        const m = median(list.map((r) => r[kind].ms));
        return { ...list.find((r) => r[kind].ms === m)[kind] };
      };
      const a = pick(runs.now);
      const b = pick(runs.before);
      if (a.open !== b.open) throw new Error(`the answers differ: ${a.open} / ${b.open}`);
      console.log(`${String(count).padStart(5)} records, ${kind}: ${fmt(a)}   ${baseRef}: ${fmt(b)}   ${(a.ms / b.ms).toFixed(2)}× the time`);
    }
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
