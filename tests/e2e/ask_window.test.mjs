// The approval window in the real application: show_ask opens it, ask_reply hides it and
// reaches the main window, and closing it is a reply of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, appEnv, run } from './lib/app.mjs';

const xwindows = join(import.meta.dirname, 'lib', 'xwindows.py');
const mapped = async (env, app) => (await run('/usr/bin/python3', [xwindows, 'list', String(app.child.pid)], { env })).stdout;

test('show_ask, ask_reply and closing the approval window', async (t) => {
  const { env, dir } = await appEnv(t);
  const script = join(dir, 'page.js');
  // Driven from the main window's own page, as its script would.
  writeFileSync(script, `
    (async () => {
      const q = window.quorvel;
      await q.listen('ask-reply', (e) => console.log('[test] ask-reply ' + JSON.stringify(e.payload)));
      await q.invoke('show_ask', { ask: { id: 1, title: 'A site asks', what: 'Write a record' } });
      console.log('[test] shown ' + JSON.stringify(await q.invoke('ask_current')));
      await new Promise((res) => setTimeout(res, 1500));
      await q.invoke('ask_reply', { reply: { id: 1, allow: true, always: false } });
      console.log('[test] replied');
      await new Promise((res) => setTimeout(res, 1500));
      await q.invoke('show_ask', { ask: { id: 2, title: 'Again', what: 'Write' } });
      console.log('[test] shown again');
    })().catch((e) => console.log('[test] failed ' + e));
  `);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script });

  await app.waitForLog(/\[test\] shown \{"id":1,"title":"A site asks","what":"Write a record"\}/);
  assert.match(await mapped(env, app), /^400x260 Quorvel$/m);

  await app.waitForLog(/\[test\] replied/);
  await app.waitForLog(/\[test\] ask-reply \{"allow":true,"always":false,"id":1\}/);
  assert.doesNotMatch(await mapped(env, app), /^400x260/m);

  await app.waitForLog(/\[test\] shown again/);
  assert.match(await mapped(env, app), /^400x260 Quorvel$/m);
  // A loaded display may drop the request while the window is still coming up; ask again.
  const closed = /\[test\] ask-reply \{"closed":true\}/;
  for (let i = 0; ; i++) {
    await run('/usr/bin/python3', [xwindows, 'close', String(app.child.pid), '400', '260'], { env });
    try {
      await app.waitForLog(closed, { ms: 3000 });
      break;
    } catch (e) {
      if (i === 4) throw e;
    }
  }
  assert.doesNotMatch(await mapped(env, app), /^400x260/m);
  assert.ok(app.running);
});
