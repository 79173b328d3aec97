// The name server through the harness: names, CIDs, waiting and error pages, answers of the
// main window, and who may ask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness } from './lib/harness.mjs';
import { otherComputer } from './lib/netns.mjs';
import { request } from './lib/http.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const unknownCid = 'bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';

const waiting = (label) =>
  '<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>' + label +
  '</title><meta http-equiv="refresh" content="2"><style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#555}</style><p>Opening <b>' +
  label + '</b>…</p>';

test('names and CIDs: the site, the waiting pages and the 404 texts', async (t) => {
  const h = await Harness.start(t, { sitePorts: '20801-20810' });
  const port = h.namePort;
  assert.ok(port > 0);
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  assert.equal(await h.call('site_open', { name: 'demo', cid }), `http://demo.localhost:${port}/`);

  for (const host of [`demo.localhost:${port}`, `DEMO.zel.localhost:${port}`, ' demo.zel.zel.localhost ']) {
    const r = await request(port, { host });
    assert.equal(r.status, 200, host);
    assert.equal(r.body, '<h1>demo</h1>');
    assert.equal(r.headers['cache-control'], 'no-cache');
  }
  assert.equal((await request(port, { host: `${cid}.localhost:${port}` })).body, '<h1>demo</h1>');
  for (const host of ['evil.example', `${'a'.repeat(33)}.localhost`, 'localhost', `${cid}.zel.localhost`]) {
    const r = await request(port, { host });
    assert.equal(r.status, 404, host);
    assert.equal(r.body, 'Open a name as http://<name>.localhost');
  }

  const name = await request(port, { host: `nobody.localhost:${port}` });
  assert.equal(name.status, 200);
  assert.equal(name.body, waiting('nobody'));
  assert.equal(name.headers['cache-control'], 'no-store');
  await h.waitFor((l) => l.event === 'want-name' && l.payload === 'nobody');

  const site = await request(port, { host: `${unknownCid}.localhost` });
  assert.equal(site.body, waiting(unknownCid.slice(0, 12) + '…'));
  await h.waitFor((l) => l.event === 'want-site' && l.payload === unknownCid);

  // Another web site embedding the address as a picture doesn't make the application fetch it.
  const before = h.events('want-name').length;
  const image = await request(port, { host: 'embedded.localhost', headers: { 'Sec-Fetch-Dest': 'image' } });
  assert.equal(image.body, waiting('embedded'));
  const page = await request(port, { host: 'embedded.localhost', headers: { 'Sec-Fetch-Dest': 'document' } });
  assert.equal(page.status, 200);
  await h.waitFor((l) => l.event === 'want-name' && l.payload === 'embedded');
  assert.equal(h.events('want-name').filter((e) => e.payload === 'embedded').length, 1);
  assert.equal(h.events('want-name').length, before + 1);
});

test('answers of the main window: a reason shown once, a link, and refusals', async (t) => {
  const h = await Harness.start(t);
  const port = h.namePort;
  await h.call('name_answer', { name: 'gone', why: 'No <b>site</b> & more >', again: true, detail: 'a'.repeat(2500) });
  const shown = await request(port, { host: 'gone.localhost' });
  assert.equal(shown.status, 404);
  assert.equal(shown.headers['cache-control'], undefined);
  assert.equal(shown.body,
    '<!doctype html><meta charset="utf-8"><title>gone</title><meta http-equiv="refresh" content="20"><style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#555;padding:0 24px;text-align:center}</style><p>No &lt;b>site&lt;/b> &amp; more ><br><small>This page tries again by itself.</small><details style="margin-top:18px;font-size:12px;color:#999"><summary>Details</summary>' +
    'a'.repeat(2000) + '</details></p>');
  assert.equal((await request(port, { host: 'gone.localhost' })).body, waiting('gone'));

  await h.call('name_answer', { name: 'moved', go: 'http://localhost:9999/x' });
  for (let i = 0; i < 2; i++) {
    const r = await request(port, { host: 'moved.localhost' });
    assert.equal(r.status, 302);
    assert.equal(r.headers.location, 'http://localhost:9999/x');
    assert.equal(r.body, '');
  }
  const refused = ['ftp://x.example/', 'http://localhost.evil.example/', 'http://127.0.0.1.evil.example/', 'https://a.example/\r\nSet-Cookie: x=1'];
  for (const go of refused) assert.equal((await h.send('name_answer', { name: 'x', go })).error, 'nothing to answer', go);
  await h.call('name_answer', { name: 'plain', go: 'ftp://x.example/', why: 'Not here.' });
  assert.match((await request(port, { host: 'plain.localhost' })).body, /<p>Not here\.<\/p>$/);
});

test('built-in names, the program viewer and kept copies', async (t) => {
  const resources = join(import.meta.dirname, '..', '..', 'build', 'resources');
  const h = await Harness.start(t, { resources, sitePorts: '20811-20820' });
  const port = h.namePort;
  const home = await request(port, { host: 'ravelmesh.localhost' });
  assert.equal(home.status, 200);
  assert.equal((await request(port, { host: 'brackenmoor.localhost' })).status, 200);
  assert.equal((await request(port, { host: 'tolm.quorvel.localhost' })).status, 200);

  await h.putFiles(cid, { 'index.html': '<html><BODY>kept</BODY></html>', 'about.html': '<body>x</body>', 'kept.json': '{"url":"https://a.example/"}' });
  await h.call('site_ready', { cid });
  const tag = '<script src="/.quorvel/talk.js" defer></script>';
  for (const path of ['/', '/index.html', '/index.html?x=1']) {
    const front = await request(port, { host: `${cid}.localhost`, path });
    assert.equal(front.body, `<html><BODY>kept${tag}</BODY></html>`, path);
    assert.equal(front.headers['content-security-policy'],
      `script-src http://${cid}.localhost:*/.quorvel/talk.js; object-src 'none'; base-uri 'none'`);
  }
  const about = await request(port, { host: `${cid}.localhost`, path: '/about.html' });
  assert.equal(about.body, '<body>x</body>');
  assert.equal(about.headers['content-security-policy'], "script-src 'none'; object-src 'none'");
  const script = await request(port, { host: `${cid}.localhost`, path: '/.quorvel/talk.js?v=1' });
  assert.equal(script.status, 200);
  assert.match(script.body, /__zelTalk/);
});

test('site asks wait for the main window, and GET goes on answering', async (t) => {
  const h = await Harness.start(t, { askDeadlineMs: 1500 });
  const port = h.namePort;
  const host = `demo.localhost:${port}`;
  const ask = (body, extra = {}) => request(port, {
    host, path: '/.quorvel/write', method: 'POST', body,
    headers: { Origin: `http://${host}`, 'Content-Type': 'application/json', ...extra },
  });

  const first = ask('{"record":1}');
  const event = await h.waitFor((l) => l.event === 'site-ask');
  assert.deepEqual(event.payload, { body: { record: 1 }, id: 1, kind: 'write', site: 'demo' });
  assert.equal((await request(port, { host, path: '/.quorvel/key' })).status, 404);  // the server isn't held
  await h.call('answer_ask', { id: 1, ok: { txid: '0xab' } });
  const answered = await first;
  assert.equal(answered.status, 200);
  assert.equal(answered.body, '{"txid":"0xab"}');
  assert.equal(answered.headers['content-type'], 'application/json');
  assert.equal(answered.headers['cache-control'], 'no-store');

  const second = ask('{}');
  await h.waitFor((l) => l.event === 'site-ask' && l.payload.id === 2);
  await h.call('answer_ask', { id: 2 });
  assert.deepEqual(JSON.parse((await second).body), { error: 'Declined in Quorvel.' });

  const late = await ask('{}');
  assert.equal(late.status, 403);
  assert.deepEqual(JSON.parse(late.body), { error: 'Nobody answered in Quorvel.' });
  assert.equal((await h.send('answer_ask', { id: 3, ok: true })).ok, null);

  // A page that opens hundreds of asks gets refused past its share; the server goes on.
  const many = await Promise.all(Array.from({ length: 300 }, () => ask('{}')));
  const refused = many.filter((r) => r.status === 429);
  assert.ok(refused.length >= 250, `${refused.length} refused`);
  assert.deepEqual(JSON.parse(refused[0].body), { error: 'This site has too many asks waiting in Quorvel.' });
  assert.equal((await request(port, { host, path: '/.quorvel/key' })).status, 404);
});

test('a client that leaves while its ask is parked leaves the server working', async (t) => {
  const h = await Harness.start(t, { askDeadlineMs: 800 });
  const port = h.namePort;
  const host = `demo.localhost:${port}`;
  const net = await import('node:net');
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((r) => socket.on('connect', r));
  socket.write(`POST /.quorvel/write HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`);
  await h.waitFor((l) => l.event === 'site-ask');
  socket.destroy();
  // Deadlines fall in the order asks came: once a later ask is answered by its deadline,
  // the first one has been answered into the closed connection.
  const later = await request(port, {
    host, path: '/.quorvel/write', method: 'POST', body: '{}',
    headers: { Origin: `http://${host}`, 'Content-Type': 'application/json' },
  });
  assert.deepEqual(JSON.parse(later.body), { error: 'Nobody answered in Quorvel.' });
  assert.equal((await request(port, { host: 'x.localhost' })).status, 200);
});

const asRoot = process.getuid?.() === 0;
test('a connection from another computer is closed unanswered, with no event', { skip: !asRoot && 'needs root for a network namespace' }, async (t) => {
  const h = await Harness.start(t, { env: { QUORVEL_NAME_LISTEN: '0.0.0.0:0' } });
  const port = h.namePort;
  const ns = otherComputer(t, 'qv', '198.51.100.1', '198.51.100.2');
  // Asked as a page load, so that it would show in the window were it let through.
  // Closed as it is accepted, before it counts against this computer's connections.
  const curl = spawnSync('ip', ['netns', 'exec', ns, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download}',
    '-H', 'Host: stranger.localhost', '-H', 'Sec-Fetch-Dest: document', `http://198.51.100.1:${port}/`]);
  assert.equal(curl.stdout.toString(), '000 0');
  // The server answers in arrival order: once the local page load shows, the stranger's
  // request would have shown before it.
  assert.equal((await request(port, { host: 'local.localhost', headers: { 'Sec-Fetch-Dest': 'document' } })).status, 200);
  await h.waitFor((l) => l.event === 'want-name' && l.payload === 'local');
  assert.deepEqual(h.events('want-name').map((e) => e.payload), ['local']);
});

test('the name server takes port 80 when it can, and says so when it can take nothing', async (t) => {
  const h = await Harness.start(t, { env: { QUORVEL_NAME_LISTEN: '' } });
  assert.ok([80, 8800].includes(h.namePort), String(h.namePort));
  const base = h.namePort === 80 ? 'http://abc.localhost/' : 'http://abc.localhost:8800/';
  assert.equal(await h.call('name_url', { name: 'abc' }), base);
  if (asRoot) assert.equal(h.namePort, 80);
  await h.close();

  // An address of no interface here: nothing binds, one line says so, addresses name 8800.
  const none = await Harness.start(t, { env: { QUORVEL_NAME_LISTEN: '192.0.2.1:80' } });
  assert.equal(none.namePort, null);
  assert.equal(await none.call('name_url', { name: 'abc' }), 'http://abc.localhost:8800/');
  await none.close();
  assert.equal(none.stderr, "[names] can't listen on port 80 or 8800\n");
});
