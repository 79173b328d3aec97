// A window that never waits: the real application (build/quorvel, under the display and
// session bus that bench/window/run.sh provides) while its page stores 5,000 files with
// site_put, a 64 MiB archive with site_keep_car, opens the site with site_open and reads the
// archive back with site_car. With
// QUORVEL_BENCH_HEARTBEAT set, the application beats every 10 ms on its main loop and
// reports each late beat; meanwhile this script sends a name-server GET every 20 ms. The
// baseline is the same measures over the 10 s of idleness before the work, in the same run.
// Also printed: launch to the main window drawn, launch to the name server accepting, and
// the application's resident memory after those 10 idle seconds.
//
//   bash bench/window/run.sh [runs]     (3 by default; the medians are printed)
//   BENCH_MOTION=1 bash bench/window/run.sh   the same with the page's animations on
//   BENCH_VERBOSE=1 ...                         every line of the application, timed
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appVariables, privateBus, startBus } from '../../tests/e2e/lib/app.mjs';
import { build } from '../../tests/e2e/lib/harness.mjs';

const FILES = 5000;
const ARCHIVE_MB = 64;
const now = () => performance.now();

// The work, run in the main window once its page has loaded. It waits the 10 idle seconds
// on its own clock (the page knows nothing of this script) and says where it is by its
// console, which goes to the application's standard output.
const pageScript = `
(async () => {
  const q = window.quorvel;
  const say = (s) => console.log('[bench] ' + s);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  await pause(10000);
  say('idle');
  await pause(1000);
  const cid = 'bafybei' + 'q'.repeat(52);
  const enc = new TextEncoder();
  say('start');
  let next = 0;
  const put = async () => {
    while (next < ${FILES}) {
      const i = next++;
      const path = i === 0 ? 'index.html' : 'd' + (i % 50) + '/f' + i + '.txt';
      const body = i === 0 ? enc.encode('<!doctype html><title>bench</title><p>bench</p>')
                           : new Uint8Array(1024 * (1 + (i % 4))).fill(97 + (i % 26));
      await q.invoke('site_put', body, { headers: { 'x-cid': cid, 'x-path': path } });
    }
  };
  await Promise.all([put(), put(), put(), put()]);
  say('put-done');
  const car = new Uint8Array(${ARCHIVE_MB} * 1024 * 1024);
  for (let o = 0; o < car.length; o += 65536) crypto.getRandomValues(car.subarray(o, o + 65536));
  say('car-made');
  await q.invoke('site_keep_car', car, { headers: { 'x-cid': cid } });
  say('car-done');
  const url = await q.invoke('site_open', { name: 'benchsite', cid });
  say('open-done ' + url);
  const back = await q.invoke('site_car', { cid });
  say('car-read ' + back.byteLength);
  await pause(1000);
  say('end');
})().catch((e) => console.log('[bench] failed ' + e));
`;

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// Resolves with the time the port first accepts a connection, trying every 2 ms.
function firstAccept(port) {
  return new Promise((resolve) => {
    const attempt = () => {
      const s = connect(port, '127.0.0.1');
      s.on('connect', () => { resolve(now()); s.destroy(); });
      s.on('error', () => setTimeout(attempt, 2));
    };
    attempt();
  });
}

function get(port, host) {
  return new Promise((resolve) => {
    const began = now();
    const req = request({ host: '127.0.0.1', port, path: '/', headers: { host }, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ ms: now() - began, status: res.statusCode }));
    });
    req.on('error', () => resolve({ ms: now() - began, status: 0 }));
    req.end();
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { max: s.length ? s[s.length - 1] : 0, median: s.length ? s[Math.floor(s.length / 2)] : 0, n: s.length };
};
const f1 = (x) => x.toFixed(1);

async function once() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
  const bus = startBus();
  let app;
  try {
    const env = appVariables(dir, await privateBus(bus));
    if (!process.env.BENCH_VERBOSE) delete env.QUORVEL_LOG_IPC;
    env.QUORVEL_BENCH_HEARTBEAT = '1';
    // The main window's busy dot pulses while the node isn't ready (never, here: the doors
    // are placeholders), and under Xvfb each of its frames is painted in software on the
    // main loop. Without BENCH_MOTION the desktop asks for reduced motion, so the figures
    // are the native side's own; with it, they include that painting.
    if (!process.env.BENCH_MOTION) {
      mkdirSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
      writeFileSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
    }
    env.QUORVEL_TEST_PAGE_SCRIPT = join(dir, 'page.js');
    writeFileSync(env.QUORVEL_TEST_PAGE_SCRIPT, pageScript);

    const launched = now();
    app = spawn(join(build, 'quorvel'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const marks = {};
    const gaps = [];
    let accepting;
    let namePort;
    let failed;
    const done = new Promise((resolve, reject) => {
      const verbose = Boolean(process.env.BENCH_VERBOSE);
      // The heartbeat's lines, and the page's console (which WebKit writes to either stream).
      const take = (stream, name) => createInterface({ input: stream }).on('line', (line) => {
        if (verbose) console.error(`${f1(now() - launched)} ${name} ${line}`);
        const m = /\[bench\] (\S+) ?(.*)$/.exec(line);
        if (!m) return;
        const [, what, rest] = m;
        if (what === 'gap') gaps.push({ ms: Number(rest), at: now() });
        else if (what === 'drawn') marks.drawn ??= now();
        else if (what === 'name-port') {
          namePort = Number(rest);
          accepting = firstAccept(namePort);
        } else {
          marks[what] = now();
          if (what === 'idle') marks.rss = rssMiB(app.pid);
          if (what === 'open-done') marks.url = rest;
          if (what === 'failed') { failed = rest; reject(new Error(rest)); }
          if (what === 'end') resolve();
        }
      });
      take(app.stdout, 'out');
      take(app.stderr, 'err');
      app.on('exit', (code) => reject(new Error(`the application ended (${code}) before the work did`)));
    });

    // Name-server GETs, one every 20 ms, from the first accepted connection to the end.
    const gets = [];
    let getting = true;
    const getLoop = (async () => {
      while (!namePort) await new Promise((r) => setTimeout(r, 5));
      await accepting;
      while (getting) {
        const host = marks['open-done'] ? 'benchsite.localhost' : 'ravelmesh.localhost';
        const g = await get(namePort, host);
        gets.push({ ...g, at: now() });
        await new Promise((r) => setTimeout(r, 20));
      }
    })();

    await done;
    getting = false;
    await getLoop;
    const acceptedAt = await accepting;

    const within = (xs, a, b) => xs.filter((x) => x.at >= a && x.at <= b);
    const idleFrom = marks.drawn + 1000;
    // A beat reported late by its gap; a gap of 10 ms or less was never reported.
    const longest = (a, b) => Math.max(10, stats(within(gaps, a, b).map((g) => g.ms)).max);
    const workGets = within(gets, marks.start, marks.end);
    const idleGets = within(gets, idleFrom, marks.idle).map((g) => g.ms);
    if (failed) throw new Error(failed);
    return {
      drawn: marks.drawn - launched,
      accepting: acceptedAt - launched,
      rss: marks.rss,
      put: marks['put-done'] - marks.start,
      car: marks['car-done'] - marks['car-made'],
      open: marks['open-done'] - marks['car-done'],
      url: marks.url,
      idleGap: longest(idleFrom, marks.idle),
      workGap: longest(marks.start, marks.end),
      putGap: longest(marks.start, marks['put-done']),
      carGap: longest(marks['car-made'], marks['car-done']),
      openGap: longest(marks['car-done'], marks['open-done']),
    readGap: longest(marks['open-done'], marks['car-read']),
    read: marks['car-read'] - marks['open-done'],
      idleGet: stats(idleGets),
      workGet: stats(workGets.map((g) => g.ms)),
      badGets: workGets.filter((g) => g.status !== 200).length,
    };
  } finally {
    if (app && app.exitCode === null) {
      app.kill('SIGTERM');
      await new Promise((r) => app.once('exit', r));
    }
    bus.kill();
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

const runs = Number(process.argv[2] || 3);
const all = [];
for (let r = 0; r < runs; r++) {
  const x = await once();
  all.push(x);
  console.log(`run ${r + 1}: beat ${f1(x.idleGap)} idle / ${f1(x.workGap)} work ms, GET ${f1(x.idleGet.max)} idle / ` +
              `${f1(x.workGet.max)} work ms, drawn ${f1(x.drawn)} ms, accepting ${f1(x.accepting)} ms`);
}
const med = (key, sub) => {
  const xs = all.map((x) => (sub ? x[key][sub] : x[key])).sort((a, b) => a - b);
  return xs[Math.floor(xs.length / 2)];
};
const row = (label, a, b) => console.log(`  ${label.padEnd(28)} ${f1(a).padStart(13)}   ${f1(b).padStart(15)}   ${(b / a).toFixed(2)}`);
const only = (label, b) => console.log(`    ${label.padEnd(26)} ${''.padStart(13)}   ${f1(b).padStart(15)}`);
console.log('');
console.log(`medians of ${runs} runs`);
console.log(`launch -> main window drawn        ${f1(med('drawn'))} ms`);
console.log(`launch -> name server accepting    ${f1(med('accepting'))} ms`);
console.log(`resident memory after 10 s idle    ${f1(med('rss'))} MiB`);
console.log(`work: ${FILES} site_put ${f1(med('put'))} ms, site_keep_car ${ARCHIVE_MB} MiB ${f1(med('car'))} ms, ` +
            `site_open ${f1(med('open'))} ms, site_car back ${f1(med('read'))} ms`);
console.log('');
console.log('main-loop beat (10 ms)         idle baseline   during the work   ratio');
row('longest gap, ms', med('idleGap'), med('workGap'));
only('while storing files', med('putGap'));
only('while keeping the archive', med('carGap'));
only('while opening the site', med('openGap'));
only('while reading it back', med('readGap'));
console.log('name-server GET');
row('longest wait, ms', med('idleGet', 'max'), med('workGet', 'max'));
row('median wait, ms', med('idleGet', 'median'), med('workGet', 'median'));
console.log(`  GETs not answered 200 during the work: ${all.reduce((n, x) => n + x.badGets, 0)}`);
console.log(`worst of the runs: beat ${f1(Math.max(...all.map((x) => x.workGap)))} ms, ` +
            `GET ${f1(Math.max(...all.map((x) => x.workGet.max)))} ms`);
