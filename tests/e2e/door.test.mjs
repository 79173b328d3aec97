// The local network's door (tools/door): it keeps only archives that check against their
// address, serves them back, and passes node requests on to its node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { root } from './lib/harness.mjs';
import { startLocalDoor } from './lib/door.mjs';

const { packFolder } = await import(join(root, 'ui', 'net', 'sites', 'pack.js'));

test('the local door holds checked sites and passes the rest on to its node', async (t) => {
  const node = createServer((req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ height: 7, url: req.url })));
  await new Promise((r) => node.listen(0, '127.0.0.1', r));
  t.after(() => node.close());
  const door = await startLocalDoor(t, { node: `http://127.0.0.1:${node.address().port}` });

  const html = new TextEncoder().encode('<h1>door</h1>');
  const site = await packFolder([{ path: 'index.html', bytes: async () => html }]);
  const car = `${door}/sites/${site.cid}.car`;
  assert.equal((await fetch(car, { method: 'HEAD' })).status, 404);

  const tampered = Buffer.from(site.car);
  tampered[tampered.length - 3] ^= 1;
  const refused = await fetch(car, { method: 'POST', body: tampered, headers: { 'content-type': 'application/vnd.ipld.car' } });
  assert.equal(refused.status, 400);
  assert.match((await refused.json()).message, /^Not taken: /);
  const other = await packFolder([{ path: 'index.html', bytes: async () => new TextEncoder().encode('other') }]);
  assert.equal((await fetch(car, { method: 'POST', body: other.car })).status, 400);

  const taken = await fetch(car, { method: 'POST', body: site.car, headers: { 'content-type': 'application/vnd.ipld.car' } });
  assert.equal(taken.status, 201);
  assert.equal(taken.headers.get('access-control-allow-origin'), '*');
  assert.equal((await fetch(car, { method: 'HEAD' })).status, 200);
  assert.deepEqual(new Uint8Array(await (await fetch(car)).arrayBuffer()), site.car);
  assert.deepEqual(await (await fetch(`${door}/sites`)).json(), { ok: true, sites: [site.cid] });
  assert.equal((await fetch(`${door}/sites/not-a-site.car`)).status, 400);

  assert.deepEqual(await (await fetch(`${door}/tip`)).json(), { height: 7, url: '/tip' });
  assert.equal((await fetch(`${door}/trade/api/ostrelx/name-history/alice`)).status, 503);
  node.close();
  node.closeAllConnections();
  assert.equal((await fetch(`${door}/tip`)).status, 502);
});
