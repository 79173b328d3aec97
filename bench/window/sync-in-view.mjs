// Syncing a light client over 100,000 headers in the real web view: the page's own thread
// spent on it and the longest task meanwhile, against a baseline in the same page in the same
// run that only fetches and decodes the same pages, and against the same sync with no pause. The stand-in node (build/zel, test mode) is mined here;
// the real application (under the display and session bus of run-sync-in-view.sh) runs the
// rounds in its main window through QUORVEL_TEST_PAGE_SCRIPT, with the pause the window hands
// its name readers.
//
// Both sides read the pages with the client's own reader of the node, six at a time. The page's
// thread time of a run counts every task while it runs (reading the answers included), by a
// probe that takes the thread whenever nothing else does (see `probe` below).
//
//   bash bench/window/run-sync-in-view.sh [count] [rounds]   (100,000 headers, 3 rounds)
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appVariables, privateBus, startBus } from '../../tests/e2e/lib/app.mjs';
import { minedStandIn } from '../lib/zel.mjs';
import { build } from '../../tests/e2e/lib/harness.mjs';

const count = Number(process.argv[2] || 100_000);
const rounds = Number(process.argv[3] || 3);

const pageScript = (base) => `
(async () => {
  while (!window.quorvelMain) await new Promise((r) => setTimeout(r, 20));
  const net = await import('./resolver.js');
  const base = ${JSON.stringify(base)};
  const count = ${count};
  const say = (t) => console.log('[bench] ' + t);

  // The probe: a message to itself answered again and again, so that the thread never idles.
  // Its turns fill what no other task takes; with its rate when the page is otherwise idle,
  // the other tasks' share of a run is its time less the probe's turns. Its longest gap
  // between turns is the longest task of any kind.
  const probe = () => {
    const ch = new MessageChannel();
    const p = { on: true, turns: 0, gap: 0, last: performance.now() };
    ch.port1.onmessage = () => {
      const t = performance.now();
      p.gap = Math.max(p.gap, t - p.last);
      p.last = t;
      p.turns++;
      if (p.on) ch.port2.postMessage(0);
      else ch.port1.close();
    };
    ch.port2.postMessage(0);
    return p;
  };
  const idleRate = async () => {
    const p = probe();
    const t = performance.now();
    await new Promise((r) => setTimeout(r, 300));
    p.on = false;
    return p.turns / (performance.now() - t);
  };
  const probed = async (run) => {
    const rate = await idleRate();
    const p = probe();
    const start = performance.now();
    const out = await run();
    const wall = performance.now() - start;
    p.on = false;
    return { ...out, wall, thread: Math.max(0, wall - p.turns / rate), stall: p.gap };
  };

  const api = net.nodeApi(base, { fetch: window.fetch.bind(window) });

  // Fetch and decode: the same pages read by the client's own reader of the node, six at a time.
  const baseline = () => probed(async () => {
    let got = 0;
    for (let from = 0; from <= count; from += 6 * 2000) {
      const pages = await Promise.all(Array.from({ length: 6 }, (_, k) => api.headers(from + k * 2000, 2000)));
      for (const p of pages) for (const h of p) got += net.hexBytes(h).length === 84 ? 1 : 0;
    }
    return { n: got };
  });

  // The sync's own tasks: one starts when a page it waits for reaches it or its pause hands the
  // thread back, and ends when the pause next hands it back or it next waits for a page (it
  // waits only just after a pause, so the last call of its pause ends that task).
  const sync = (pausing = true) => probed(async () => {
    let longest = 0, tasks = 0, start = performance.now(), lastCall = start, paused = false;
    const close = (end) => { longest = Math.max(longest, end - start); tasks++; };
    // The window's pause, on a clock that tells when it hands the thread back.
    let handedBack = false;
    const clock = { performance, MessageChannel: function () { handedBack = true; return new MessageChannel(); } };
    // Without it, a pause that never hands the thread back marks where the sync waits alone.
    const pageYield = pausing ? net.pagePause(clock) : async () => {};
    const pause = async () => {
      lastCall = performance.now();
      handedBack = false;
      paused = true;
      await pageYield();
      paused = false;
      if (!handedBack) return;
      close(lastCall);
      start = performance.now();
    };
    const arrived = (f) => async (...a) => {
      const v = await f(...a);
      if (!paused) {
        if (lastCall >= start) close(lastCall);
        start = performance.now();
      }
      return v;
    };
    const light = net.lightClient(base, {
      api: { ...api, headers: arrived(api.headers), tip: arrived(api.tip) },
      network: net.profiles.test, anchors: { every: 1000, hashes: [net.profiles.test.firstBlockHash] }, store: null, pause,
    });
    const tip = await light.syncTail();
    close(performance.now());
    return { n: tip.height + 1, longest, tasks };
  });

  const show = (x) => [x.n, x.thread, x.wall, x.stall, x.longest ?? NaN, x.tasks ?? 0].map((v) => +v.toFixed(1)).join(' ');
  try {
    for (let r = 0; r < ${rounds}; r++) {
      // Each side goes first in turn.
      const sides = { baseline: () => baseline(), sync: () => sync(), unpaused: () => sync(false) };
      const order = r % 2 ? ['unpaused', 'sync', 'baseline'] : ['baseline', 'sync', 'unpaused'];
      for (const side of order) say(side + ' ' + show(await sides[side]()));
    }
    say('done');
  } catch (e) {
    say('failed ' + (e && e.stack || e));
  }
})();
`;

const { dir, node, base } = await minedStandIn(build, count, { prefix: 'quorvel-sync-view-', anyOrigin: true });

const bus = startBus();
let app;
const results = { sync: [], baseline: [], unpaused: [] };
try {
  const env = appVariables(join(dir, 'app'), await privateBus(bus));
  delete env.QUORVEL_LOG_IPC;
  mkdirSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
  env.QUORVEL_TEST_PAGE_SCRIPT = join(dir, 'page.js');
  writeFileSync(env.QUORVEL_TEST_PAGE_SCRIPT, pageScript(base));
  app = spawn(join(build, 'quorvel'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  await new Promise((resolve, reject) => {
    const take = (stream) =>
      createInterface({ input: stream }).on('line', (line) => {
        if (process.env.BENCH_VERBOSE) console.error(line);
        const m = /\[bench\] (\S+) ?(.*)$/.exec(line);
        if (!m) return;
        if (m[1] === 'done') return resolve();
        if (m[1] === 'failed') return reject(new Error(m[2]));
        const [n, thread, wall, stall, longest, tasks] = m[2].split(' ').map(Number);
        results[m[1]].push({ n, thread, wall, stall, longest, tasks });
        console.log(`${m[1].padEnd(8)} ${n} headers: page thread ${thread.toFixed(0)} ms, longest task of any kind ${stall.toFixed(1)} ms, ` +
          `wall ${wall.toFixed(0)} ms` + (m[1] === 'baseline' ? '' : `; the sync's own tasks: ${tasks}, the longest ${longest.toFixed(1)} ms`));
      });
    take(app.stdout);
    take(app.stderr);
    app.on('exit', (code) => reject(new Error(`the application ended (${code}) before the rounds did`)));
  });
} finally {
  if (app && app.exitCode === null) {
    app.kill('SIGTERM');
    await new Promise((r) => app.once('exit', r));
  }
  bus.kill();
  node.stdin.end();
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch {}
}

const med = (side, key) => {
  const xs = results[side].map((x) => x[key]).sort((a, b) => a - b);
  return xs[Math.floor(xs.length / 2)];
};
const per100k = (side, key) => (med(side, key) * 100_000) / med(side, 'n');
console.log('');
console.log(`medians of ${rounds} rounds in one page, ${count.toLocaleString('en')} headers     baseline      sync  no pause   sync/baseline`);
const row = (label, key, per = false) => {
  const [a, b, c] = ['baseline', 'sync', 'unpaused'].map((side) => (per ? per100k(side, key) : med(side, key)));
  const f = (x) => (Number.isNaN(x) ? '-' : x.toFixed(1)).padStart(9);
  console.log(`  ${label.padEnd(44)}${f(a)} ${f(b)} ${f(c)}   ${Number.isNaN(a) ? '' : (b / a).toFixed(2)}`);
};
row('page thread per 100,000 headers (ms)', 'thread', true);
row('longest task of any kind (ms)', 'stall');
row("longest of the sync's own tasks (ms)", 'longest');
row('wall time (ms)', 'wall');
