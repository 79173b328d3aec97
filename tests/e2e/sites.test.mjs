// Sites stored through the commands and served by their own servers, checked over real
// sockets with node's fetch and curl.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { once } from 'node:events';
import { join } from 'node:path';
import { Harness, build, root, tempDir, until } from './lib/harness.mjs';

const cidA = 'bafybeiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';
const cidB = 'bafybeibbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
const cidC = 'bafybeicccccccccccccccccccccccccccccccccccccccccccccccccccc';

async function putFile(h, cid, path, text) {
  const answer = await h.send('site_put', undefined, {
    body_b64: Buffer.from(text).toString('base64'),
    headers: { 'x-cid': cid, 'x-path': path },
  });
  assert.deepEqual(answer.ok, null, answer.error);
}

async function storeSite(h, cid, files) {
  for (const [path, text] of Object.entries(files)) await putFile(h, cid, path, text);
  const car = await h.send('site_keep_car', undefined, { body_b64: Buffer.from('car of ' + cid).toString('base64'), headers: { 'x-cid': cid } });
  assert.equal(car.ok, null);
}

async function get(port, path = '/') {
  const r = await fetch(`http://127.0.0.1:${port}${path}`);
  return { status: r.status, body: await r.text(), type: r.headers.get('content-type') };
}

function sitesJson(h) {
  return JSON.parse(readFileSync(join(h.data, 'sites', 'sites.json'), 'utf8'));
}

// Holds a port on 127.0.0.1 the way another program would; resolves false when it can't.
function hold(t, port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => {
      t.after(() => s.close());
      resolve(true);
    });
  });
}

async function portsFree(ports) {
  for (const port of ports) {
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (!free) return false;
  }
  return true;
}

function curl(port, path) {
  return execFileSync('curl', ['-s', '--path-as-is', '-o', '-', '-w', '\n%{http_code}', `http://127.0.0.1:${port}${path}`], { encoding: 'utf8' });
}

test('a site stored file by file opens on 8801, keeps its port across a restart and a new CID', async (t) => {
  if (!(await portsFree([8801, 8802]))) return t.skip('8801 or 8802 is taken on this machine');
  const data = join(tempDir(t), 'data');
  let h = await Harness.start(t, { data });
  await storeSite(h, cidA, { 'index.html': '<title>A</title>site A', 'docs%2Fguide.html': 'guide A' });
  assert.equal(await h.call('site_kept', { cid: cidA }), false);  // not moved into place yet
  assert.equal(await h.call('site_open', { name: 'alpha', cid: cidA }), `http://alpha.localhost:${h.namePort}/`);
  assert.equal(await h.call('site_kept', { cid: cidA }), true);
  await storeSite(h, cidB, { 'index.html': 'site B' });
  assert.equal(await h.call('site_open', { name: 'beta', cid: cidB }), `http://beta.localhost:${h.namePort}/`);
  assert.deepEqual(sitesJson(h), { alpha: { port: 8801, cid: cidA }, beta: { port: 8802, cid: cidB } });
  assert.deepEqual(await get(8801, '/docs/guide'), { status: 200, body: 'guide A', type: 'text/html; charset=utf-8' });
  assert.equal((await get(8802)).body, 'site B');
  await h.close();

  h = await Harness.start(t, { data });
  assert.equal((await get(8801)).body, '<title>A</title>site A');
  assert.equal((await get(8802)).body, 'site B');
  // The same name with a new site: same port, new files, the old site gone.
  await storeSite(h, cidC, { 'index.html': 'site C' });
  assert.equal(await h.call('site_open', { name: 'alpha', cid: cidC }), `http://alpha.localhost:${h.namePort}/`);
  assert.equal((await get(8801)).body, 'site C');
  assert.deepEqual(sitesJson(h).alpha, { port: 8801, cid: cidC });
  assert.equal(existsSync(join(h.data, 'sites', cidA)), false);
  const kept = await h.call('kept_sites');
  assert.deepEqual(kept.map((k) => k.cid).sort(), [cidB, cidC]);
});

test('a recorded port held by another program falls back to the lowest free one', async (t) => {
  if (!(await hold(t, 23005)) || !(await hold(t, 23001))) return t.skip('test ports taken');
  const data = join(tempDir(t), 'data');
  mkdirSync(join(data, 'sites', cidA), { recursive: true });
  writeFileSync(join(data, 'sites', cidA, 'index.html'), 'A');
  // 23002 is recorded for another name whose files are missing: it is never taken.
  writeFileSync(join(data, 'sites', 'sites.json'), JSON.stringify({ me: [23005, cidA], other: { port: 23002, cid: cidB } }));
  const h = await Harness.start(t, { data, sitePorts: '23001-23010' });
  assert.equal((await get(23003)).body, 'A');
  assert.equal(readFileSync(join(data, 'sites', 'sites.json'), 'utf8'),
    `{\n  "me": {\n    "port": 23003,\n    "cid": "${cidA}"\n  },\n  "other": {\n    "port": 23002,\n    "cid": "${cidB}"\n  }\n}`);
  await h.close();
});

test('traversal attempts never reach a file outside the site', async (t) => {
  const h = await Harness.start(t, { sitePorts: '23101-23110' });
  writeFileSync(join(h.data, 'wallet.json'), '{"key":"secret"}');
  writeFileSync(join(h.home, 'outside.txt'), 'outside');
  await storeSite(h, cidA, { 'index.html': 'A', '404.html': 'nope' });
  await h.call('site_open', { name: 'trav', cid: cidA });
  symlinkSync(join(h.home, 'outside.txt'), join(h.data, 'sites', cidA, 'link.txt'));
  const port = sitesJson(h).trav.port;
  for (const path of ['/../sites.json', '/%2e%2e/%2e%2e/wallet.json', '/../../wallet.json', '/%2Fetc%2Fpasswd', '/link.txt', '/%00', '/index.html%00.txt']) {
    const out = curl(port, path);
    assert.equal(out, 'nope\n404', path);
  }
  assert.equal(curl(port, '/'), 'A\n200');
});

test('an idle keep-alive connection delays nobody and a 1 MB body is refused without harm', async (t) => {
  const h = await Harness.start(t, { sitePorts: '23201-23210' });
  await storeSite(h, cidA, { 'index.html': 'A' });
  await h.call('site_open', { name: 'idle', cid: cidA });
  const port = sitesJson(h).idle.port;
  const idle = net.connect(port, '127.0.0.1');
  const half = net.connect(port, '127.0.0.1');
  t.after(() => { idle.destroy(); half.destroy(); });
  // Both are connected and the half request is on its way before anyone else asks.
  await Promise.all([once(idle, 'connect'), once(half, 'connect')]);
  await new Promise((r) => half.write('GET / HTTP/1.1\r\nHost: x\r\n', r));
  for (let i = 0; i < 5; i++) assert.equal((await get(port)).body, 'A');

  const status = await fetch(`http://127.0.0.1:${port}/`, { method: 'POST', body: Buffer.alloc(1 << 20, 'x') })
    .then((r) => r.status, () => 'closed');
  assert.ok(status === 413 || status === 'closed', String(status));
  assert.equal((await get(port)).body, 'A');
  const head = await fetch(`http://127.0.0.1:${port}/`, { method: 'HEAD' });
  assert.equal(head.headers.get('content-length'), '1');
  assert.equal(await head.text(), '');
});

test('kill -9 during a burst of site_open never leaves sites.json unreadable', async (t) => {
  for (let round = 0; round < 3; round++) {
    const h = await Harness.start(t, { sitePorts: `${23300 + round * 100}-${23399 + round * 100}` });
    await storeSite(h, cidA, { 'index.html': 'A' });
    let lines = '';
    for (let i = 0; i < 80; i++) lines += JSON.stringify({ id: 1000 + i, cmd: 'site_open', args: { name: `n${i}`, cid: cidA } }) + '\n';
    h.child.stdin.write(lines);
    await h.waitFor((l) => l.id === 1000 + 5 * (round + 1));
    h.child.kill('SIGKILL');
    await h.exited;
    const file = join(h.data, 'sites', 'sites.json');
    const sites = JSON.parse(readFileSync(file, 'utf8'));
    assert.ok(Object.keys(sites).length >= 5 * (round + 1));
    for (const entry of Object.values(sites)) assert.equal(entry.cid, cidA);
  }
});

test('the carried site: its own server, first in the kept list, its archive from the resources', async (t) => {
  const resources = join(build, 'resources');
  const record = JSON.parse(readFileSync(join(root, 'settings', 'brackenmoor-release.json'), 'utf8'));
  const { CarReader } = await import(join(root, 'ui', 'node_modules', '@ipld', 'car', 'src', 'index.js'));
  const car = readFileSync(join(resources, 'brackenmoor.car'));
  const reader = await CarReader.fromBytes(car);
  assert.deepEqual((await reader.getRoots()).map(String), [record.cid], 'the archive is the carried release');

  const free = await portsFree([8790]);
  const h = await Harness.start(t, { resources });
  if (free) {
    // The carried site's server starts on a thread of its own after the harness is up.
    const page = await until(() => fetch('http://127.0.0.1:8790/').catch(() => null), 15000, 'the carried site to answer');
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<title>Brackenmoor<\/title>/);
    assert.match(page.headers.get('content-security-policy-report-only'), /; report-uri \/\.quorvel\/csp$/);
    assert.equal((await get(8790, '/about')).status, 200);
    assert.equal((await get(8790, '/nothing.png')).status, 404);
  }
  const [first] = await h.call('kept_sites');
  assert.deepEqual({ ...first, at: 0, icon: first.icon.slice(0, 26) },
    { cid: record.cid, names: [], helping: true, carried: true, title: 'Brackenmoor', icon: 'data:image/svg+xml;base64,', files: true, at: 0, page: false });
  assert.deepEqual(await h.call('site_car', { cid: record.cid }), car);
  assert.equal(await h.call('site_kept', { cid: record.cid }), false);
});
