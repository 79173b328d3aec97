// A window that never waits: the real application (build/quorvel, under the display and
// session bus that bench/window/run.sh provides) while its page stores 5,000 files with
// site_put, a 64 MiB archive with site_keep_car and opens the site with site_open. With
// QUORVEL_BENCH_HEARTBEAT set, the application beats every 10 ms on its main loop and
// reports each late beat; meanwhile this script sends a name-server GET every 20 ms. The
// baseline is the same measures over the 10 s of idleness before the work, in the same run.
// Also printed: launch to the main window drawn, launch to the name server accepting, and
// the application's resident memory after those 10 idle seconds.
//
//   bash bench/window/run.sh
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appVariables, privateBus, startBus } from '../../tests/e2e/lib/app.mjs';
import { build, freePort } from '../../tests/e2e/lib/harness.mjs';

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

const dir = mkdtempSync(join(tmpdir(), 'quorvel-bench-'));
const bus = startBus();
let app;
try {
  const env = appVariables(dir, await privateBus(bus), await freePort());
  delete env.QUORVEL_LOG_IPC;
  env.QUORVEL_BENCH_HEARTBEAT = '1';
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
  const idleGaps = within(gaps, idleFrom, marks.idle).map((g) => g.ms);
  const workGaps = within(gaps, marks.start, marks.end).map((g) => g.ms);
  const idleGets = within(gets, idleFrom, marks.idle).map((g) => g.ms);
  const workGets = within(gets, marks.start, marks.end);
  const badGets = workGets.filter((g) => g.status !== 200).length;
  const phase = (a, b) => stats(within(gaps, marks[a], marks[b]).map((g) => g.ms)).max;
  // A beat reported late by its gap; a gap of 10 ms or less was never reported.
  const beat = (xs) => Math.max(10, stats(xs).max);

  console.log(`launch -> main window drawn        ${f1(marks.drawn - launched)} ms`);
  console.log(`launch -> name server accepting    ${f1(acceptedAt - launched)} ms`);
  console.log(`resident memory after 10 s idle    ${f1(marks.rss)} MiB`);
  console.log(`work: ${FILES} site_put ${f1(marks['put-done'] - marks.start)} ms, ` +
              `site_keep_car ${ARCHIVE_MB} MiB ${f1(marks['car-done'] - marks['car-made'])} ms, ` +
              `site_open ${f1(marks['open-done'] - marks['car-done'])} ms (${marks.url})`);
  console.log('');
  console.log('main-loop beat (10 ms)         idle baseline   during the work   ratio');
  console.log(`  longest gap, ms              ${f1(beat(idleGaps)).padStart(13)}   ${f1(beat(workGaps)).padStart(15)}   ` +
              `${(beat(workGaps) / beat(idleGaps)).toFixed(2)}`);
  console.log(`    while storing files        ${''.padStart(13)}   ${f1(Math.max(10, phase('start', 'put-done'))).padStart(15)}`);
  console.log(`    while keeping the archive  ${''.padStart(13)}   ${f1(Math.max(10, phase('car-made', 'car-done'))).padStart(15)}`);
  console.log(`    while opening the site     ${''.padStart(13)}   ${f1(Math.max(10, phase('car-done', 'end'))).padStart(15)}`);
  const ig = stats(idleGets), wg = stats(workGets.map((g) => g.ms));
  console.log('name-server GET');
  console.log(`  longest wait, ms             ${f1(ig.max).padStart(13)}   ${f1(wg.max).padStart(15)}   ${(wg.max / ig.max).toFixed(2)}`);
  console.log(`  median wait, ms              ${f1(ig.median).padStart(13)}   ${f1(wg.median).padStart(15)}   ${(wg.median / ig.median).toFixed(2)}`);
  console.log(`  requests                     ${String(ig.n).padStart(13)}   ${String(wg.n).padStart(15)}   (${badGets} not 200)`);
  if (failed) process.exitCode = 1;
} finally {
  if (app && app.exitCode === null) {
    app.kill('SIGTERM');
    await new Promise((r) => app.once('exit', r));
  }
  bus.kill();
  rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
