// The name server through the harness: names, CIDs, waiting and error pages, answers of the
// main window, and who may ask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, tempDir, until } from './lib/harness.mjs';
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
  assert.equal(image.status, 403);
  assert.match(image.body, /Quorvel fetches this only when you open it yourself\./);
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
    // Only this name server's script; nothing fetched from elsewhere, no form sent anywhere.
    assert.equal(front.headers['content-security-policy'],
      `default-src 'self' data:; script-src http://${cid}.localhost:${port}/.quorvel/talk.js; ` +
      "style-src 'self' data: 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'none'");
  }
  const about = await request(port, { host: `${cid}.localhost`, path: '/about.html' });
  assert.equal(about.body, '<body>x</body>');
  assert.equal(about.headers['content-security-policy'], "script-src 'none'; object-src 'none'");
  const script = await request(port, { host: `${cid}.localhost`, path: '/.quorvel/talk.js?v=1' });
  assert.equal(script.status, 200);
  assert.match(script.body, /quorvel\.talk/);
});

test('only the person\'s page loads and this computer\'s own sites make the application fetch', async (t) => {
  const h = await Harness.start(t, { sitePorts: '20821-20830' });
  const port = h.namePort;
  const frame = { 'Sec-Fetch-Dest': 'iframe', 'Sec-Fetch-Site': 'cross-site' };
  const cases = [
    // [label, headers, fetches]
    ['frame on a page elsewhere', { ...frame, Referer: 'https://evil.example/' }, false],
    ['frame without a referrer', frame, false],
    ['picture', { 'Sec-Fetch-Dest': 'image', 'Sec-Fetch-Site': 'cross-site', Referer: 'https://evil.example/' }, false],
    ['frame on another port of localhost', { ...frame, Referer: 'http://blog.localhost:1/' }, false],
    ['frame on an own site', { ...frame, Referer: `http://blog.localhost:${port}/` }, true],
    ['script of an own site', { 'Sec-Fetch-Dest': 'script', 'Sec-Fetch-Site': 'cross-site', Origin: `http://blog.localhost:${port}` }, true],
    ['top-level page', { 'Sec-Fetch-Dest': 'document', 'Sec-Fetch-Site': 'cross-site' }, true],
    ['no Fetch metadata', {}, true],
  ];
  let i = 0;
  for (const [label, headers, fetches] of cases) {
    const name = `case${i++}`;
    const before = h.lines.length;
    const r = await request(port, { host: `${name}.localhost:${port}`, headers });
    const site = await request(port, { host: `${unknownCid}.localhost:${port}`, headers });
    if (fetches) {
      assert.equal(r.body, waiting(name), label);
      await h.waitFor((l) => l.event === 'want-name' && l.payload === name);
      await h.waitFor((l) => l.event === 'want-site' && l.payload === unknownCid);
      assert.equal(site.status, 200, label);
    } else {
      assert.equal(r.status, 403, label);
      assert.equal(site.status, 403, label);
      assert.match(r.body, /Quorvel fetches this only when you open it yourself\./, label);
      // A look-up that a later case starts would show up behind this one's.
      await request(port, { host: `after${i}.localhost:${port}` });
      await h.waitFor((l) => l.event === 'want-name' && l.payload === `after${i}`);
      assert.deepEqual(h.lines.slice(before).filter((l) => l.event?.startsWith('want-') && l.payload !== `after${i}`), [], label);
      await h.call('name_answer', { name: `after${i}`, why: 'none' });
    }
    await h.call('name_answer', { name, why: 'none' });
  }
});

test('automatic look-ups are capped at once and per minute; an answered one makes room', async (t) => {
  const h = await Harness.start(t, { sitePorts: '20831-20840' });
  const port = h.namePort;
  const page = { 'Sec-Fetch-Dest': 'document', 'Sec-Fetch-Site': 'none' };
  const answers = await Promise.all(Array.from({ length: 60 }, (_, i) =>
    request(port, { host: `many${i}.localhost:${port}`, headers: page })));
  const started = answers.filter((r) => r.status === 200).length;
  const capped = answers.filter((r) => r.status === 429);
  assert.equal(started, 6);
  assert.equal(capped.length, 54);
  assert.match(capped[0].body, /Quorvel is fetching many sites at once\./);
  assert.match(capped[0].body, /This page tries again by itself/);
  await until(() => h.events('want-name').length === 6, 5000, 'six look-ups');
  // Asking again for one under way is no new look-up.
  const waitingName = h.events('want-name')[0].payload;
  assert.equal((await request(port, { host: `${waitingName}.localhost:${port}`, headers: page })).status, 200);
  // An answer ends a look-up: one more may start.
  await h.call('name_answer', { name: waitingName, why: 'none' });
  assert.equal((await request(port, { host: `fresh.localhost:${port}`, headers: page })).status, 200);
  assert.equal((await request(port, { host: `fresh2.localhost:${port}`, headers: page })).status, 429);
});

test('the program viewer with its files gone answers the plain 404 text', async (t) => {
  const dir = tempDir(t);
  const resources = join(dir, 'resources');
  cpSync(join(import.meta.dirname, '..', '..', 'build', 'resources', 'tolm'), join(resources, 'tolm'), { recursive: true });
  const h = await Harness.start(t, { resources, sitePorts: '20841-20850' });
  const host = 'tolm.quorvel.localhost';
  assert.equal((await request(h.namePort, { host })).status, 200);
  rmSync(join(resources, 'tolm'), { recursive: true });
  for (const path of ['/', '/index.html', '/app.js']) {
    const r = await request(h.namePort, { host, path });
    assert.equal(r.status, 404, path);
    assert.equal(r.headers['content-type'], 'text/plain; charset=UTF-8', path);
    assert.equal(r.body, "This copy of Quorvel doesn't carry that.", path);
  }
});

test('site asks wait for the main window, and GET goes on answering', async (t) => {
  const h = await Harness.start(t, { askDeadlineMs: 1500, sitePorts: '20901-20910' });
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  await h.call('site_open', { name: 'demo', cid });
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
  const h = await Harness.start(t, { askDeadlineMs: 800, sitePorts: '20911-20920' });
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  await h.call('site_open', { name: 'demo', cid });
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
