// Launch to the main window's first paint: the real application (under the display and
// session bus of bench/window/run-first-paint.sh) started afresh each run, against a
// baseline application started the same way in the same run, the two taking turns.
// Per launch: the window first drawn by the toolkit ("[bench] drawn" of
// QUORVEL_BENCH_HEARTBEAT), the page's navigation start and its first contentful paint (the
// page's own paint timing, against the launch on the same wall clock), and the page loaded.
//
//   bash bench/window/run-first-paint.sh --baseline DIR [runs]   (DIR holds the baseline's
//   quorvel, e.g. the build of a checkout of the commit compared against; 7 runs each by
//   default; the medians are printed)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appVariables, privateBus, startBus } from '../../tests/e2e/lib/app.mjs';
import { build } from '../../tests/e2e/lib/harness.mjs';

// Run once the page has loaded: its navigation's start on the wall clock, then its paint
// timing as soon as the first contentful paint is in.
const pageScript = `
(async () => {
  const nav = performance.getEntriesByType('navigation')[0];
  for (let i = 0; i < 200; i++) {
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    if (fcp) {
      console.log('[bench] paint ' + [performance.timeOrigin, fcp.startTime, nav?.domContentLoadedEventEnd ?? 0, nav?.loadEventEnd ?? 0].join(' '));
      return;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  console.log('[bench] paint none');
})();
`;

async function once(binary) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-paint-'));
  const bus = startBus();
  let app;
  try {
    const env = appVariables(dir, await privateBus(bus));
    delete env.QUORVEL_LOG_IPC;
    env.QUORVEL_BENCH_HEARTBEAT = '1';
    mkdirSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
    writeFileSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
    env.QUORVEL_TEST_PAGE_SCRIPT = join(dir, 'page.js');
    writeFileSync(env.QUORVEL_TEST_PAGE_SCRIPT, pageScript);

    const launched = performance.now();
    const launchedWall = performance.timeOrigin + launched;
    app = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const marks = {};
    await new Promise((resolve, reject) => {
      const take = (stream) =>
        createInterface({ input: stream }).on('line', (line) => {
          if (process.env.BENCH_VERBOSE) console.error(`${(performance.now() - launched).toFixed(1)} ${line}`);
          const m = /\[bench\] (\S+) ?(.*)$/.exec(line);
          if (!m) return;
          if (m[1] === 'drawn') marks.drawn ??= performance.now() - launched;
          if (m[1] === 'at') (marks.steps ??= {})[m[2]] ??= performance.now() - launched;
          if (m[1] === 'paint') {
            if (m[2] === 'none') return reject(new Error('the page reported no first contentful paint'));
            const [origin, fcp, dom, load] = m[2].split(' ').map(Number);
            marks.navigation = origin - launchedWall;
            marks.paint = origin + fcp - launchedWall;
            marks.dom = origin + dom - launchedWall;
            marks.load = origin + load - launchedWall;
            resolve();
          }
        });
      take(app.stdout);
      take(app.stderr);
      app.on('exit', (code) => reject(new Error(`the application ended (${code}) before its first paint`)));
    });
    return marks;
  } finally {
    if (app && app.exitCode === null) {
      app.kill('SIGTERM');
      await new Promise((r) => app.once('exit', r));
    }
    bus.kill();
    // The web engine's helpers may still be writing their caches as they end.
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch {}
  }
}

const args = process.argv.slice(2);
const at = args.indexOf('--baseline');
if (at < 0) throw new Error('usage: first-paint.mjs --baseline DIR [runs]');
const baseline = args.splice(at, 2)[1];
const runs = Number(args[0] || 7);
const sides = { baseline: join(baseline, 'quorvel'), now: join(build, 'quorvel') };
const all = { baseline: [], now: [] };
// One launch of each to warm the disk cache, not counted.
for (const binary of Object.values(sides)) await once(binary);
for (let r = 0; r < runs; r++) {
  for (const [side, binary] of Object.entries(sides)) {
    const x = await once(binary);
    all[side].push(x);
    console.log(`run ${r + 1} ${side.padEnd(8)} drawn ${x.drawn.toFixed(0)}  navigation ${x.navigation.toFixed(0)}  ` +
                `first paint ${x.paint.toFixed(0)}  loaded ${x.load.toFixed(0)} ms`);
  }
}
const med = (side, key) => {
  const xs = all[side].map((x) => x[key]).sort((a, b) => a - b);
  return xs[Math.floor(xs.length / 2)];
};
console.log('');
console.log(`medians of ${runs} launches each, ms from launch    baseline      now   ratio`);
for (const [key, label] of [
  ['drawn', 'window first drawn (toolkit)'],
  ['navigation', "page's navigation starts"],
  ['dom', "page's script run (DOMContentLoaded)"],
  ['paint', 'first contentful paint'],
  ['load', 'page loaded'],
]) {
  const a = med('baseline', key);
  const b = med('now', key);
  console.log(`  ${label.padEnd(42)} ${a.toFixed(0).padStart(8)} ${b.toFixed(0).padStart(8)}   ${(b / a).toFixed(2)}`);
}

// Where the native side's time goes: each step of the start as this build says it (the
// baseline, built before these marks, says none).
const steps = {};
for (const x of all.now) for (const [k, v] of Object.entries(x.steps ?? {})) (steps[k] ??= []).push(v);
if (Object.keys(steps).length) {
  console.log('');
  console.log('the start, step by step (now; medians, ms from launch)');
  const order = Object.entries(steps).map(([k, xs]) => [k, xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]]).sort((a, b) => a[1] - b[1]);
  let before = 0;
  for (const [k, v] of order) {
    console.log(`  ${k.padEnd(16)} ${v.toFixed(0).padStart(6)}   (+${(v - before).toFixed(0)})`);
    before = v;
  }
}
