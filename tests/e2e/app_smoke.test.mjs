// The real application under Xvfb: its window loads, its page calls commands through the
// bridge and receives events, a second launch hands over its link and exits 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { build, until } from './lib/harness.mjs';
import { App, appEnv, run, trayChanges, trayStatus } from './lib/app.mjs';
import { shareWithoutEntries, shotWindow, xwindows } from './lib/window.mjs';

// A page script that logs the hint line under the form as the page shows it, after `more`.
function hintScript(dir, more = '') {
  const script = join(dir, 'page.js');
  writeFileSync(script, `
    ${more}
    const hint = document.getElementById('nameStatus');
    new MutationObserver(() => console.log('[test] hint ' + hint.textContent))
      .observe(hint, { childList: true, characterData: true, subtree: true });
  `);
  return script;
}

test('main window, bridge, events, second launch, SIGTERM', async (t) => {
  const { env, dir } = await appEnv(t);
  const script = hintScript(dir);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script });
  // The page's script runs only if the policy's hashes match it, and it asks at once.
  await app.waitForLog(/\[ipc\] main node_state -> ok/);
  await app.waitForLog(/\[ipc\] main plugin:app\|version -> ok/);
  assert.equal(await trayStatus(env), 'Active');

  const mark = app.log.length;
  const second = await run(join(build, 'quorvel'), ['web+zel:demo'], { env, timeout: 20000 });
  assert.equal(second.stderr.includes('[ipc]'), false);  // it ran no window of its own
  await app.waitForLog(/\[ipc\] event deep-link:\/\/new-url -> main/, { from: mark });
  // The page took the event and looks the name up.
  await app.waitForLog(/\[test\] hint Looking up demo…/, { from: mark });
  assert.ok(app.running);

  const shots = join(build, 'screenshots');
  mkdirSync(shots, { recursive: true });
  // A loaded display may not have painted the page yet. A window of bare background is a
  // handful of colours; drawn text and buttons bring hundreds (anti-aliasing).
  await until(async () => {
    await run('import', ['-window', 'root', join(shots, 'main.png')], { env });
    const { stdout } = await run('identify', ['-format', '%k', join(shots, 'main.png')], { env });
    return Number(stdout) > 64;
  }, 15000, 'a screenshot with the page drawn');

  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('the tray is hidden at start when no-tray exists', async (t) => {
  const { env, data } = await appEnv(t);
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'no-tray'), '');
  const app = App.start(t, env);
  await app.waitForLog(/\[ipc\] main tray_shown -> ok/);
  assert.equal(await trayStatus(env), 'Passive');
  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.ok(existsSync(join(data, 'no-tray')));
});

test('the page is refused shell commands outside its grants and file: links', async (t) => {
  const { env, dir } = await appEnv(t);
  const script = join(dir, 'page.js');
  writeFileSync(script, `
    (async () => {
      const q = window.quorvel;
      const outcome = (p) => p.then((v) => 'ok ' + JSON.stringify(v), (e) => 'refused ' + e);
      console.log('[test] size ' + await outcome(q.invoke('plugin:window|set_size', { width: 10, height: 10 })));
      console.log('[test] file ' + await outcome(q.openUrl('file:///etc/passwd')));
      console.log('[test] version ' + await outcome(q.version()));
      console.log('[test] tray off ' + await outcome(q.invoke('set_tray', { on: false })));
      console.log('[test] tray on ' + await outcome(q.invoke('set_tray', { on: true })));
    })();
  `);
  const changes = await trayChanges(t, env);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script });
  await app.waitForLog(/\[test\] version ok "0\.2\.24"/);
  assert.match(app.log, /\[test\] size refused plugin:window\|set_size not allowed/);
  assert.match(app.log, /\[test\] file refused Not allowed to open url file:\/\/\/etc\/passwd/);

  // set_tray switches the indicator at once, as its status changes on the session bus show.
  await app.waitForLog(/\[test\] tray off ok null/);
  await app.waitForLog(/\[test\] tray on ok null/);
  await until(() => changes().length >= 2, 10000, 'both changes on the bus');
  assert.deepEqual(changes(), ['Passive', 'Active']);
  assert.equal(await trayStatus(env), 'Active');
});

test('a second launch shows a hidden main window and leaves a minimised one minimised', async (t) => {
  const { env, dir } = await appEnv(t);
  const script = hintScript(dir, "document.addEventListener('visibilitychange', () => console.log('[test] page ' + document.visibilityState));");
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script });
  await app.waitForLog(/\[ipc\] main node_state -> ok/);
  const pid = String(app.child.pid);
  const onScreen = async () => (await xwindows(env, 'list', pid)).trim() !== '';
  await until(onScreen, 15000, 'the main window on the screen');

  // Closed with the tray on, it is hidden; a second launch brings it back.
  await xwindows(env, 'close', pid);
  await until(async () => !(await onScreen()), 15000, 'the main window hidden');
  await run(join(build, 'quorvel'), [], { env, timeout: 20000 });
  await until(onScreen, 15000, 'the main window shown again');

  // Minimised, it stays so. The page hears of the minimise as hidden, and of the second
  // launch's link only after the launch's own steps have run.
  let mark = app.log.length;
  await xwindows(env, 'iconify', pid);
  await app.waitForLog(/\[test\] page hidden/, { from: mark });
  mark = app.log.length;
  await run(join(build, 'quorvel'), ['web+zel:demo'], { env, timeout: 20000 });
  await app.waitForLog(/\[test\] hint Looking up demo…/, { from: mark });
  assert.equal(await onScreen(), false);
  assert.doesNotMatch(app.log.slice(mark), /\[test\] page visible/);
});

test("a browser that won't open: the window says so, with the address to copy", async (t) => {
  const { env, dir } = await appEnv(t);
  // GIO has nothing to open an http address with.
  const none = shareWithoutEntries(dir);
  rmSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  rmSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'));
  // The hint as the page shows it, and whether the person can select it to copy. Once the
  // guestbook's sentence is there, a link meant for a new window is clicked.
  const script = join(dir, 'page.js');
  writeFileSync(script, `
    const hint = document.getElementById('nameStatus');
    let clicked = false;
    new MutationObserver(() => {
      const style = getComputedStyle(hint);
      console.log('[test] selectable ' + (style.getPropertyValue('user-select') || style.getPropertyValue('-webkit-user-select')));
      console.log('[test] hint ' + hint.textContent);
      if (clicked || !hint.textContent.includes('guestbook')) return;
      clicked = true;
      const link = document.createElement('a');
      link.href = 'http://wren.localhost/';
      link.target = '_blank';
      document.body.append(link);
      link.click();
    }).observe(hint, { childList: true, characterData: true, subtree: true });
  `);
  // The very first start opens the guestbook; the sentence under the form, light and dark.
  for (const theme of ['light', 'dark']) {
    // Each theme's start is a first one, in a data folder of its own: the web engine's own
    // processes may still be writing the last one's storage as that app exits.
    const data = join(dir, `data-${theme}`);
    const app = App.start(t, { ...env, XDG_DATA_HOME: data, XDG_DATA_DIRS: none, QUORVEL_TEST_PAGE_SCRIPT: script, ...(theme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}) });
    await app.waitForLog(/\[test\] selectable text\n.*\[test\] hint Quorvel couldn't open your browser\. Copy the address into it: http:\/\/guestbook\.localhost:\d+\/\n/, { ms: 60000 });
    await app.waitForLog(/\[test\] hint Quorvel couldn't open your browser\. Copy the address into it: http:\/\/wren\.localhost\/\n/);
    // Painted: a window of bare background is a handful of colours.
    const painted = async (file) => Number((await run('identify', ['-format', '%k', file], { env })).stdout.trim()) > 64;
    await shotWindow(app, env, join(build, 'screenshots', `browser-unopened-${theme}.png`), { ready: painted });
    app.child.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  }
});
