// Replaying the name ledger: generated events (tokens, offers, fills, claims, cancels, commits,
// reveals and finalizes spread over the rule changes, about one event a block), by default
// 10,000, 100,000 and 1,000,000. For each size it prints the replay's time and transient memory
// per event beside two baselines measured in the same run: the replay as it is on `main`
// (checked out into a temporary folder), and a floor: parsing and hashing every record, the
// least any replay must do with its input. The machine is shared, so the ratios are the figures.
//
//   node --expose-gc bench/ledger-replay.mjs [--base <commit>] [count ...]
import { GCProfiler } from 'node:v8';
import { sha256 } from '../ui/node_modules/@noble/hashes/sha2.js';
import { replay } from '../ui/net/names/replay.js';
import { randomHistory, TREASURY } from '../ui/net/test/ledger-fixture.mjs';
import { clientAt } from './lib/base.mjs';

const baseline = clientAt();
const baseRef = baseline.ref;
const { replay: mainReplay } = await import(baseline.module('names', 'replay.js'));

const sizes = process.argv.slice(2).map(Number);
if (!sizes.length) sizes.push(10_000, 100_000, 1_000_000);
const FROM = 39_900;
const RUNS = 3;
const gc = globalThis.gc ?? (() => {});
const enc = new TextEncoder();

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// Bytes allocated while `fn` runs that were garbage by the end: the sum over collections of
// what each found dead, plus what a final collection frees.
function measured(fn) {
  gc();
  const profiler = new GCProfiler();
  profiler.start();
  const started = process.hrtime.bigint();
  const out = fn();
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  gc();
  const { statistics } = profiler.stop();
  let freed = 0;
  for (const s of statistics) freed += Math.max(0, s.beforeGC.heapStatistics.usedHeapSize - s.afterGC.heapStatistics.usedHeapSize);
  return { ms, freed, out };
}

function floor(events) {
  let n = 0;
  for (const e of events) {
    if (e.kind !== 'propose') continue;
    n += JSON.parse(e.uri).v;
    n += sha256(enc.encode(e.uri))[0];
  }
  return n;
}

function size(count) {
  const events = randomHistory(count, 42, { from: FROM, to: FROM + count });
  const tip = FROM + count + 100;
  const runs = count >= 1_000_000 ? 1 : RUNS;
  const rs = [];
  const ms0 = [];
  const fs = [];
  let state;
  for (let i = 0; i < runs; i++) {
    fs.push(measured(() => floor(events)).ms);
    const m = measured(() => mainReplay(events, tip, { treasury: TREASURY }));
    ms0.push(m);
    const r = measured(() => replay(events, tip, { treasury: TREASURY }));
    rs.push(r);
    state = r.out;
    if (JSON.stringify(m.out.events) !== JSON.stringify(r.out.events)) throw new Error(`the replays differ from ${baseRef}`);
  }
  const ms = median(rs.map((r) => r.ms));
  const before = median(ms0.map((r) => r.ms));
  const base = median(fs);
  const kb = median(rs.map((r) => r.freed)) / 1024 / count;
  const kb0 = median(ms0.map((r) => r.freed)) / 1024 / count;
  const applied = state.events.filter((e) => e.ok).length;
  const us = (x) => (x * 1000 / count).toFixed(2);
  console.log(
    `${String(count).padStart(8)} events: ${us(ms).padStart(6)} µs an event (${baseRef} ${us(before)}: ${(ms / before).toFixed(2)}×; ` +
      `${(ms / base).toFixed(2)}× the parse+hash floor of ${us(base)}); transient ${kb.toFixed(2)} KB an event (${baseRef} ${kb0.toFixed(2)}: ` +
      `${(kb / kb0).toFixed(2)}×)  [${applied} applied, ${Object.keys(state.offers).length} offers, ${Object.keys(state.names).length} names]`,
  );
  return ms / count;
}

// Warm the code first, so the smaller run isn't the one that pays for compiling it.
replay(randomHistory(2_000, 7, { from: FROM, to: FROM + 2_000 }), FROM + 2_100, { treasury: TREASURY });
const per = sizes.map(size);
if (sizes.length > 1)
  console.log(`per-event time at ${sizes.at(-1)} is ${(per.at(-1) / per[0]).toFixed(2)}× that at ${sizes[0]} (linear: 1)`);
