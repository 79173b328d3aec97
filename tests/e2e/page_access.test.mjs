// Who reaches the page interface and how much of it: only the person's own user, only on
// the hosts served here, a share of the waiting asks for each site, and what a body past
// its bound is answered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, build, until } from './lib/harness.mjs';
import { request } from './lib/http.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const otherCid = 'bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const keptCid = 'bafybeibbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
const unknownCid = 'bafybeicccccccccccccccccccccccccccccccccccccccccccccccccccc';
const asRoot = process.getuid?.() === 0;
const notServed = '{"error":"Quorvel serves no site here."}';

async function withSite(t, options = {}) {
  const h = await Harness.start(t, options);
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  await h.call('site_open', { name: 'demo', cid });
  return h;
}

const ask = (port, host, path = '/.quorvel/write', body = '{}') => request(port, {
  host, path, method: 'POST', body, headers: { Origin: `http://${host}`, 'Content-Type': 'application/json' },
});

// curl run as another user: its status and body.
function curlAs(uid, args) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-s', '-m', '5', '-w', '\n%{http_code}', ...args], { uid, gid: uid });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', () => {
      const at = out.lastIndexOf('\n');
      resolve({ status: Number(out.slice(at + 1)), body: out.slice(0, at) });
    });
  });
}

test('another user of this computer is refused by the page interface, and nothing waits', { skip: !asRoot && 'needs root to run a client as another user' }, async (t) => {
  const h = await withSite(t, { askDeadlineMs: 1500, sitePorts: '20861-20870' });
  writeFileSync(join(h.data, 'wallet.json'), JSON.stringify({ address: `0x${'ab'.repeat(20)}`, key: 'k', secret: 's' }));
  const port = h.namePort;
  const host = `demo.localhost:${port}`;
  const url = (path) => `http://127.0.0.1:${port}${path}`;
  const own = ['-H', `Origin: http://${host}`, '-H', 'Content-Type: application/json', '--data', '{"record":1}'];
  for (const uid of [65534, 0]) {
    // The site's files are anyone's on this computer; the page interface is the person's.
    assert.equal((await curlAs(uid, ['-H', `Host: ${host}`, url('/')])).body, '<h1>demo</h1>');
  }
  for (const [path, extra] of [['/.quorvel/key', []], ['/.quorvel/write', own], ['/.quorvel/prove', own], ['/.quorvel/add', own]]) {
    const r = await curlAs(65534, ['-H', `Host: ${host}`, ...extra, url(path)]);
    assert.equal(r.status, 403, path);
    assert.equal(r.body, '', path);
  }
  // The same request as the person's own user.
  assert.deepEqual(await curlAs(0, ['-H', `Host: ${host}`, url('/.quorvel/key')]), { status: 200, body: `{"address":"0x${'ab'.repeat(20)}"}` });
  assert.deepEqual(h.events('site-ask'), []);
  assert.deepEqual(h.events('open-add'), []);
});

test('the page interface answers only on the hosts served here', async (t) => {
  const resources = join(build, 'resources');
  const h = await withSite(t, { resources, sitePorts: '20871-20880' });
  const port = h.namePort;
  // A kept copy, stored here under its address only.
  await h.putFiles(keptCid, { 'index.html': '<p>kept</p>', 'kept.json': '{"url":"https://example.org/"}' });
  await h.call('site_ready', { cid: keptCid });

  for (const host of [`nobody.localhost:${port}`, `${unknownCid}.localhost:${port}`, `${otherCid}.localhost`]) {
    for (const path of ['/.quorvel/key', '/.quorvel/talk.js', '/.quorvel/write', '/.quorvel/prove']) {
      const r = path.endsWith('.js') || path.endsWith('key') ? await request(port, { host, path }) : await ask(port, host, path);
      assert.equal(r.status, 404, `${host} ${path}`);
      assert.equal(r.body, notServed, `${host} ${path}`);
    }
  }
  assert.deepEqual(h.events('site-ask'), []);
  assert.deepEqual(h.events('want-name'), []);
  assert.deepEqual(h.events('want-site'), []);
  // Elsewhere than under /.quorvel/, an unknown name still waits for the window.
  const page = { 'Sec-Fetch-Dest': 'document', 'Sec-Fetch-Site': 'none' };
  assert.equal((await request(port, { host: `nobody.localhost:${port}`, headers: page })).status, 200);
  await until(() => h.events('want-name').length === 1, 5000, 'the look-up of the unknown name');

  const served = [
    [`demo.localhost:${port}`, 'demo'],
    [`${cid}.localhost:${port}`, cid],
    [`${keptCid}.localhost:${port}`, keptCid],
    [`ravelmesh.localhost:${port}`, 'ravelmesh'],
    [`tolm.quorvel.localhost:${port}`, 'Tolm'],
  ];
  for (const [host, site] of served) {
    assert.equal((await request(port, { host, path: '/.quorvel/talk.js' })).status, 200, host);
    const answered = ask(port, host, '/.quorvel/prove');
    const event = await h.waitFor((l) => l.event === 'site-ask' && l.payload.site === site);
    await h.call('answer_ask', { id: event.payload.id, ok: { proof: 1 } });
    assert.equal((await answered).body, '{"proof":1}', host);
  }
  const talk = ask(port, `${keptCid}.localhost:${port}`, '/.quorvel/talk');
  const event = await h.waitFor((l) => l.event === 'site-ask' && l.payload.kind === 'talk');
  await h.call('answer_ask', { id: event.payload.id, ok: [] });
  assert.equal((await talk).status, 200);
});

test('one site holds only its share of the waiting asks, counted by name and address together', async (t) => {
  const h = await withSite(t, { askDeadlineMs: 60000, sitePorts: '20881-20890' });
  await h.putFiles(otherCid, { 'index.html': '<h1>other</h1>' });
  await h.call('site_open', { name: 'other', cid: otherCid });
  const port = h.namePort;
  const waiting = [];
  const park = (host) => {
    const r = ask(port, host);
    r.catch(() => {});
    waiting.push(r);
  };
  for (let i = 0; i < 8; i += 1) park(`demo.localhost:${port}`);
  for (let i = 0; i < 8; i += 1) park(`${cid}.localhost:${port}`);
  await until(() => h.events('site-ask').length === 16, 10000, 'sixteen asks parked');
  for (const host of [`demo.localhost:${port}`, `${cid}.localhost:${port}`, `DEMO.zel.localhost:${port}`]) {
    const over = await ask(port, host);
    assert.equal(over.status, 429, host);
    assert.equal(over.body, '{"error":"This site has too many asks waiting in Quorvel."}', host);
  }
  // Another site is not held back by it.
  const other = ask(port, `other.localhost:${port}`);
  const event = await h.waitFor((l) => l.event === 'site-ask' && l.payload.site === 'other');
  await h.call('answer_ask', { id: event.payload.id, ok: { txid: '0x01' } });
  assert.equal((await other).body, '{"txid":"0x01"}');
  // Once one of its asks is answered, the site may ask again.
  await h.call('answer_ask', { id: h.events('site-ask')[0].payload.id, ok: { txid: '0x02' } });
  park(`demo.localhost:${port}`);
  await until(() => h.events('site-ask').length === 18, 10000, 'one more ask of the site');
  assert.equal(h.events('site-ask').length, 18);
});

test('a body past the bound: an ask is too large, a report is read to its first 16 KB', async (t) => {
  const h = await withSite(t, { sitePorts: '20891-20900' });
  const port = h.namePort;
  const host = `demo.localhost:${port}`;
  for (const size of [16385, 70000, 4 << 20]) {
    const r = await ask(port, host, '/.quorvel/write', `[${' '.repeat(size - 2)}]`);
    assert.equal(r.status, 400, String(size));
    assert.equal(r.body, '{"error":"That ask is too large."}', String(size));
  }
  const report = JSON.stringify({ 'csp-report': { 'blocked-uri': 'https://cdn.example/x.js' } });
  const r = await request(port, { host, path: '/.quorvel/csp', method: 'POST', body: report + ' '.repeat(16384 - report.length) + 'x'.repeat(100000) });
  assert.equal(r.status, 204);
  assert.deepEqual(await h.call('outside_reports'), [['demo', 'https://cdn.example']]);
  // The server goes on answering.
  assert.equal((await request(port, { host })).body, '<h1>demo</h1>');
  assert.deepEqual(h.events('site-ask'), []);
});
