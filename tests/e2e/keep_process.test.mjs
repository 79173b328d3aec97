// The real application keeps a page in a keep process of its own: when the web engine
// aborts there (simulated), that keeping fails with an error and everything else goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, appEnv } from './lib/app.mjs';
import { request } from './lib/http.mjs';

test('a keeping whose web engine aborts fails alone: the application and its name server go on', { skip: !process.env.DISPLAY && 'needs a display' }, async (t) => {
  const { env, dir } = await appEnv(t);
  const script = join(dir, 'page.js');
  writeFileSync(script, `
    (async () => {
      const q = window.quorvel;
      const outcome = (p) => p.then((v) => 'ok ' + typeof v, (e) => 'error ' + e);
      console.log('[test] url ' + await q.invoke('name_url', { name: 'ravelmesh' }));
      console.log('[test] keep ' + await outcome(q.invoke('page_capture', { url: 'https://news.example/' })));
      console.log('[test] version ' + await outcome(q.version()));
    })();
  `);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: script, QUORVEL_KEEP_TEST_ABORT: '1' });
  await app.waitForLog(/\[test\] version /, { ms: 60000 });
  assert.match(app.log, /\[test\] keep error The private window stopped unexpectedly, so the page wasn't kept\. Try again\./);
  assert.match(app.log, /\[test\] version ok string/);
  assert.ok(app.running);
  const { port } = new URL(/\[test\] url (\S+)/.exec(app.log)[1]);
  const home = await request(Number(port), { host: 'ravelmesh.localhost' });
  assert.equal(home.status, 200);
  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});
