// The approval window in the real application: show_ask opens it, ask_reply hides it and
// reaches the main window, and closing it is a reply of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { build, until } from './lib/harness.mjs';
import { App, appEnv, run } from './lib/app.mjs';

const xwindows = join(import.meta.dirname, 'lib', 'xwindows.py');
const mapped = async (env, app) => (await run('/usr/bin/python3', [xwindows, 'list', String(app.child.pid)], { env })).stdout;

test('show_ask, ask_reply and closing the approval window', async (t) => {
  const { env, dir } = await appEnv(t);
  const script = join(dir, 'page.js');
  // Driven from the main window's own page, as its script would. The page goes on to its
  // next step when the test hands it a link (a second launch), once the test has seen
  // the window in the state the last step left it in.
  writeFileSync(script, `
    (async () => {
      const q = window.quorvel;
      const waiting = [];
      let links = 0;
      await q.listen('deep-link://new-url', () => { links += 1; waiting.splice(0).forEach((wake) => wake()); });
      let used = 0;
      const next = () => new Promise((wake) => (links > used ? wake() : waiting.push(wake))).then(() => { used += 1; });
      await q.listen('ask-reply', (e) => console.log('[test] ask-reply ' + JSON.stringify(e.payload)));
      await q.invoke('show_ask', { ask: { id: 1, title: 'A site asks', what: 'Write a record' } });
      console.log('[test] shown ' + JSON.stringify(await q.invoke('ask_current')));
      await next();
      await q.invoke('ask_reply', { reply: { id: 1, allow: true, always: false } });
      console.log('[test] replied');
      await next();
      await q.invoke('show_ask', { ask: { id: 2, title: 'Again', what: 'Write' } });
      console.log('[test] shown again');
    })().catch((e) => console.log('[test] failed ' + e));
  `);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script });
  const next = () => run(join(build, 'quorvel'), ['web+zel:next'], { env, timeout: 20000 });
  // The display maps and unmaps a moment after the application asked for it.
  const shown = (yes) => until(async () => /^400x260 Quorvel$/m.test(await mapped(env, app)) === yes, 10000,
    `the approval window ${yes ? 'shown' : 'hidden'}`);

  await app.waitForLog(/\[test\] shown \{"id":1,"title":"A site asks","what":"Write a record"\}/);
  await shown(true);
  await next();

  await app.waitForLog(/\[test\] replied/);
  await app.waitForLog(/\[test\] ask-reply \{"allow":true,"always":false,"id":1\}/);
  await shown(false);
  await next();

  await app.waitForLog(/\[test\] shown again/);
  await shown(true);
  await run('/usr/bin/python3', [xwindows, 'close', String(app.child.pid), '400', '260'], { env });
  await app.waitForLog(/\[test\] ask-reply \{"closed":true\}/);
  await shown(false);
  assert.ok(app.running);
});
