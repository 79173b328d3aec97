// The file path of the site servers and the name server: HEAD, small and large files, and a
// site swapped for its new version while requests run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { Harness } from './lib/harness.mjs';
import { request } from './lib/http.mjs';

const cidA = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const cidB = 'bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';

const sitePort = (h, name) => JSON.parse(readFileSync(join(h.data, 'sites', 'sites.json'), 'utf8'))[name].port;

test('HEAD, small and large files on both servers', async (t) => {
  const h = await Harness.start(t, { sitePorts: '24301-24310' });
  const big = Buffer.alloc(300 * 1024, 0).map((_, i) => (i * 31) % 251);
  await h.putFiles(cidA, { 'index.html': '<p>home</p>', 'big.bin': big });
  await h.call('site_open', { name: 'demo', cid: cidA });
  for (const port of [h.namePort, sitePort(h, 'demo')]) {
    const head = await request(port, { host: 'demo.localhost', method: 'HEAD', path: '/big.bin' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(big.length));
    assert.equal(head.body, '');
    const page = await request(port, { host: 'demo.localhost', method: 'HEAD' });
    assert.equal(page.headers['content-length'], '11');
    assert.match(page.headers['content-security-policy-report-only'], /report-uri \/\.quorvel\/csp$/);
    const whole = await new Promise((resolve, reject) => {
      http.get({ port, path: '/big.bin', headers: { Host: 'demo.localhost' } }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve(Buffer.concat(parts)));
      }).on('error', reject);
    });
    assert.ok(whole.equals(big), `port ${port}`);
  }
});

test('a new version of the site opened while requests run: every answer is whole, then all are new', async (t) => {
  const h = await Harness.start(t, { sitePorts: '24311-24320' });
  await h.putFiles(cidA, { 'index.html': 'version A', 'about.html': 'about A' });
  await h.putFiles(cidB, { 'index.html': 'version B', 'about.html': 'about B' });
  await h.call('site_open', { name: 'demo', cid: cidA });
  // Another name keeps version A, so its folder stays while late requests read it.
  await h.call('site_open', { name: 'keeper', cid: cidA });
  const ports = [h.namePort, sitePort(h, 'demo')];
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  t.after(() => agent.destroy());
  let swapped = false;
  const seen = [];
  const run = async (port, path) => {
    while (!swapped) {
      const r = await request(port, { host: 'demo.localhost', path, agent });
      seen.push(r);
    }
  };
  const loops = ports.flatMap((port) => ['/', '/about'].map((path) => run(port, path)));
  await new Promise((r) => setTimeout(r, 100));
  await h.call('site_open', { name: 'demo', cid: cidB });
  swapped = true;
  await Promise.all(loops);
  assert.ok(seen.length > 8, String(seen.length));
  for (const r of seen) {
    assert.equal(r.status, 200);
    assert.ok(['version A', 'version B', 'about A', 'about B'].includes(r.body), r.body);
  }
  for (const port of ports) {
    assert.equal((await request(port, { host: 'demo.localhost', agent })).body, 'version B');
    assert.equal((await request(port, { host: 'demo.localhost', path: '/about', agent })).body, 'about B');
  }
});
