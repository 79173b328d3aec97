// scripts/run as a person starts it, on the build the tests made: the local network on its
// fixed ports, then the application. The only test that runs it (its ports are its own).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, tempDir, until } from './lib/harness.mjs';
import { appEnv } from './lib/app.mjs';
import { fakeBrowser, shareWithoutEntries } from './lib/window.mjs';

const opts = { skip: !process.env.DISPLAY && 'needs a display (tests/run provides Xvfb)', timeout: 240_000 };

// The processes whose command line names `text`.
function processesNaming(text) {
  return execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => line.includes(text));
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('quitting with a browser still open ends scripts/run, nothing of the local network runs, and the browser had the person\'s data folders', opts, async (t) => {
  const { dir, env } = await appEnv(t);
  // The person's browser, among their own desktop entries: it stays open after Quorvel quits.
  fakeBrowser(env, dir, { stays: true });
  const pids = join(dir, 'browsers.pid');
  const browsers = () => (existsSync(pids) ? readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  // The network's pieces all name the state folder on their command lines.
  const state = join(tempDir(t, 'quorvel-run-'), 'quorvel-local');
  // The window opens a link in the browser, then quits as the tray's Quit does.
  const script = join(dir, 'page.js');
  writeFileSync(script, `
    (async () => {
      while (!window.quorvelMain) await new Promise((r) => setTimeout(r, 20));
      await window.quorvel.openUrl('http://wren.localhost/');
      console.log('[test] opened');
      await window.quorvel.invoke('quit_app');
    })().catch((e) => console.log('[test] failed ' + e));
  `);
  const { QUORVEL_NODE_PORT: _, ...person } = env;
  // No other browser on this machine than the person's own.
  const share = shareWithoutEntries(dir);
  const run = spawn('bash', [join(root, 'scripts', 'run')], {
    env: {
      ...person,
      XDG_DATA_DIRS: share,
      XDG_STATE_HOME: join(state, '..'),
      QUORVEL_RUN_BUILT: '1',
      QUORVEL_TEST_PAGE_SCRIPT: script,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let said = '';
  run.stdout.on('data', (d) => { said += d; });
  run.stderr.on('data', (d) => { said += d; });
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let over = false;
  ended.then(() => { over = true; });
  t.after(() => {
    for (const pid of browsers()) if (alive(pid)) process.kill(pid, 'SIGKILL');
    // Whatever the script left: its whole group.
    try { process.kill(-run.pid, 'SIGKILL'); } catch {}
  });

  await until(() => over || /\[test\] (opened|failed)/.test(said), 150_000, 'the window to open the browser');
  assert.match(said, /\[test\] opened/);
  await until(() => over, 60_000, `the script to end after the quit; it said:\n${said.slice(-3000)}`);
  assert.deepEqual(await ended, { code: 0, signal: null });
  const [browser] = browsers();
  assert.ok(browser && alive(browser), 'the browser is still open');
  // Its profile goes where the person's is, not into the state folder.
  assert.deepEqual(readFileSync(join(dir, 'browser-env.txt'), 'utf8').split('\n').filter(Boolean),
    [`XDG_DATA_HOME=${env.XDG_DATA_HOME}`, `XDG_DATA_DIRS=${share}`]);
  await until(() => processesNaming(state).length === 0, 20_000,
    `the local network to stop; still running:\n${processesNaming(state).join('\n')}`);
  // The browser's own lines are neither in the script's output nor in the application's log.
  assert.doesNotMatch(said, /the browser says hello/);
  assert.doesNotMatch(readFileSync(join(state, 'quorvel.log'), 'utf8'), /the browser says hello/);
});
