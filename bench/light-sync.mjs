// Syncing a light client over 100,000 headers from the stand-in node (build/zel, test mode,
// mined by the difficulty rule): headers per second and the peak of the heap while it runs,
// against a baseline in the same run that only fetches and decodes the same pages. Medians of
// ROUNDS (5) rounds, baseline and sync taking turns going first.
//
//   node bench/light-sync.mjs [count]
import { rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { minedStandIn } from './lib/zel.mjs';

const root = resolve(import.meta.dirname, '..');
const build = process.env.QUORVEL_BUILD || join(root, 'build');
const count = Number(process.argv[2] || 100_000);
const { lightClient, profiles, hexBytes } = await import(join(root, 'ui', 'net', 'index.js'));

const { dir, node, base } = await minedStandIn(build, count);

// Peak heap, sampled on every read and on a timer between them.
let peakHeap = 0;
let peakWithBuffers = 0;
const sample = () => {
  const m = process.memoryUsage();
  peakHeap = Math.max(peakHeap, m.heapUsed);
  peakWithBuffers = Math.max(peakWithBuffers, m.heapUsed + m.arrayBuffers);
};
const sampling = setInterval(sample, 2);
const counted = (f) => async (...a) => {
  sample();
  return f(...a);
};
const resetPeak = () => {
  globalThis.gc?.();
  peakHeap = 0;
  peakWithBuffers = 0;
  sample();
};

async function timed(run) {
  resetPeak();
  const start = process.hrtime.bigint();
  const n = await run();
  const s = Number(process.hrtime.bigint() - start) / 1e9;
  return { n, s, rate: n / s, heap: peakHeap, all: peakWithBuffers };
}

// Baseline: the same pages, six at a time, fetched and decoded, nothing checked.
const fetchAndDecode = () => timed(async () => {
  let got = 0;
  for (let from = 0; from <= count; from += 6 * 2000) {
    const pages = await Promise.all(Array.from({ length: 6 }, (_, k) => fetch(`${base}/headers/${from + k * 2000}/2000`).then((r) => r.json())));
    for (const p of pages) for (const h of p.headers) got += hexBytes(h).length === 84 ? 1 : 0;
    sample();
  }
  return got;
});

const anchors = { every: 1000, hashes: [profiles.test.firstBlockHash] };
const syncing = () => timed(async () => {
  const light = lightClient(base, { network: profiles.test, anchors, store: null, fetch: counted(fetch) });
  const tip = await light.syncTail();
  return tip.height + 1;
});

// Several rounds, each side going first in turn; medians are reported.
const rounds = Number(process.env.ROUNDS || 5);
const baselines = [];
const syncs = [];
const ratios = [];
for (let r = 0; r < rounds; r++) {
  let bb;
  let ss;
  if (r % 2) {
    ss = await syncing();
    bb = await fetchAndDecode();
  } else {
    bb = await fetchAndDecode();
    ss = await syncing();
  }
  baselines.push(bb);
  syncs.push(ss);
  ratios.push(ss.s / bb.s);
}
const median = (xs, f = (x) => x) => [...xs].sort((a, b) => f(a) - f(b))[xs.length >> 1];
const baseline = median(baselines, (x) => x.s);
const sync = median(syncs, (x) => x.s);

clearInterval(sampling);
node.stdin.end();
rmSync(dir, { recursive: true, force: true });
const mib = (b) => (b / 1048576).toFixed(1);
console.log(`headers:                 ${count.toLocaleString('en')} from the stand-in on loopback`);
console.log(`baseline (fetch+decode): ${baseline.rate.toFixed(0)} headers/s, ${baseline.s.toFixed(2)} s, peak heap ${mib(baseline.heap)} MiB`);
console.log(`light client sync:       ${sync.rate.toFixed(0)} headers/s, ${sync.s.toFixed(2)} s, peak heap ${mib(sync.heap)} MiB (${mib(sync.all)} MiB with array buffers)`);
console.log(`sync / baseline:         ${median(ratios).toFixed(2)}x the time (median of ${rounds} rounds: ${ratios.map((x) => x.toFixed(2)).join(' ')})`);
