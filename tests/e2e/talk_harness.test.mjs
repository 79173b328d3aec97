// The conversation beside a kept copy, end to end: the harness's name server serves the copy
// with the script tag, the script in chromium asks through /.quorvel/talk, the ask is parked
// until the test answers it as the main window would, and what it draws stays text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './lib/harness.mjs';
import { launchBrowser } from './lib/browser.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function put(h, path, text) {
  const a = await h.send('site_put', undefined, { body_b64: Buffer.from(text).toString('base64'), headers: { 'x-cid': cid, 'x-path': path } });
  assert.equal(a.ok, null, a.error);
}

test('a kept copy talks through the harness', async (t) => {
  const h = await Harness.start(t);
  // Script that slipped into a copy doesn't run beside the conversation script.
  await put(h, 'index.html', '<!doctype html><html><head><title>News</title></head><body><p>A kept page.</p>'
    + '<script>window.inline = 1</script><img src="data:," onerror="window.handler = 1"><script src="/.quorvel/key"></script></body></html>');
  await put(h, 'kept.json', JSON.stringify({ url: 'https://example.org/news' }));
  await h.call('site_ready', { cid });

  const tab = await browser.context.newPage();
  t.after(() => tab.close());
  // The main window's part: answer each read with a hostile post.
  const answered = new Set();
  const answer = setInterval(() => {
    for (const ask of h.events('site-ask')) {
      if (answered.has(ask.payload.id)) continue;
      answered.add(ask.payload.id);
      assert.equal(ask.payload.kind, 'talk');
      assert.equal(ask.payload.site, cid);
      // Not awaited: the answer may come after the test has what it needs.
      h.send('answer_ask', { id: ask.payload.id, ok: { me: '0x' + '1'.repeat(40), room: 440, page: 'example.org', said: [
        { by: '0x' + '2'.repeat(40), text: '<img src=x onerror="window.hacked=1">', copy: cid, name: '<b>bold</b>', friendly: 'x', when: 'now', copyWhen: '' },
      ] } }).catch(() => {});
    }
  }, 50);
  t.after(() => clearInterval(answer));

  await tab.goto(`http://${cid}.localhost:${h.namePort}/`);
  await tab.locator('#open').click();
  await tab.locator('.post').first().waitFor();
  const text = await tab.evaluate(`document.documentElement.querySelector(':scope > div').shadowRoot.querySelector('.post').textContent`);
  assert.match(text, /<img src=x onerror="window.hacked=1">/);
  assert.match(text, /<b>bold<\/b>/);
  assert.equal(await tab.evaluate('window.hacked'), undefined);
  assert.deepEqual(await tab.evaluate('[window.inline, window.handler]'), [undefined, undefined]);
  assert.equal(await tab.evaluate(`document.documentElement.querySelectorAll(':scope > div').length`), 1);
});
