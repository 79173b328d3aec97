// A kept copy opened in a real browser engine (Debian's chromium) from the harness's name
// server: it reaches nothing outside the copy, and runs no script but this server's own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Harness } from './lib/harness.mjs';
import { launchBrowser } from './lib/browser.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

let browser;
after(async () => { await browser?.close(); });

test('opening a kept copy calls out nowhere and runs only the name server\'s script', async (t) => {
  // Stands for trackers and for another server on the copy's own host.
  const hits = [];
  const elsewhere = createServer((req, res) => {
    hits.push(req.url);
    const script = req.url.endsWith('.js');
    res.writeHead(200, { 'Content-Type': script ? 'text/javascript' : 'text/plain', 'Access-Control-Allow-Origin': '*' });
    res.end(script ? 'window.ran = true' : '');
  });
  await new Promise((r) => elsewhere.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { elsewhere.closeAllConnections(); elsewhere.close(r); }));
  const out = `127.0.0.1:${elsewhere.address().port}`;
  const otherPort = `${cid}.localhost:${elsewhere.address().port}`;

  const h = await Harness.start(t, { sitePorts: '20851-20860' });
  const page = '<!doctype html><html><head><title>kept</title>' +
    `<link rel="stylesheet" href="http://${out}/sheet.css">` +
    `<style>body{background:url(http://${out}/bg.png)}</style>` +
    `<script src="http://${otherPort}/.quorvel/talk.js"></script></head><body>` +
    `<img src="http://${out}/pixel.png"><p style="background:url(http://${out}/inline.png)">kept</p>` +
    `<form id="f" action="http://${out}/form" method="post"><input name="a" value="1"></form>` +
    '</body></html>';
  await h.putFiles(cid, { 'index.html': page, 'kept.json': '{"url":"https://a.example/"}' });
  await h.call('site_ready', { cid });

  browser = await launchBrowser();
  const tab = await browser.context.newPage();
  t.after(() => tab.close());
  await tab.goto(`http://${cid}.localhost:${h.namePort}/`);
  // Loaded, and the name server's own script ran as far as asking for the conversation.
  await h.waitFor((l) => l.event === 'site-ask' && l.payload.kind === 'talk');
  assert.equal(await tab.evaluate('window[Symbol.for("quorvel.talk")]'), true);
  // A form sent by the page goes nowhere: the page stays.
  await tab.evaluate('document.getElementById("f").submit()').catch(() => {});
  assert.equal(await tab.evaluate('document.getElementById("f") !== null'), true);
  assert.equal(await tab.evaluate('window.ran === undefined'), true);
  assert.deepEqual(hits, []);
});
