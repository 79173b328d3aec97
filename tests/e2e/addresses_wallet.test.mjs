import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Harness } from './lib/harness.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const local = 'http%3A%2F%2F127.0.0.1%3A8789';

test('site addresses carry the port 8800 while the name server has no port', async (t) => {
  // An address of no interface here: the name server can't bind, and its port stays unset.
  const h = await Harness.start(t, { env: { QUORVEL_NAME_LISTEN: '192.0.2.1:80' } });
  assert.equal(await h.call('name_url', { name: 'DEMO' }), 'http://demo.localhost:8800/');
  assert.equal(await h.call('address_url', { cid }), `http://${cid}.localhost:8800/`);
  assert.equal(await h.call('site_url'), `http://brackenmoor.localhost:8800/?node=${local}`);
  assert.equal(await h.call('tolm_url', { node: 'https://node.example/', id: '0XDEADBEEF' }),
    'http://tolm.quorvel.localhost:8800/?node=https%3A%2F%2Fnode.example#deadbeef');
  assert.equal((await h.send('name_url', { name: '-demo' })).error, 'not a name');
  assert.equal((await h.send('address_url', { cid: cid.toUpperCase() })).error, 'bad site address');
  assert.equal((await h.send('tolm_url', { id: 'xyz' })).error, "That isn't a program's address.");
});

test('the wallet file round trip, owner-only, with an earlier copy', async (t) => {
  const h = await Harness.start(t);
  assert.equal(await h.call('wallet_get'), null);
  const key = `0x${'A'.repeat(64)}`, address = ` 0x${'b'.repeat(40)} `, secret = `0x${'c'.repeat(64)}`;
  assert.equal(await h.call('wallet_set', { key, address, secret }), null);
  const stored = { address: `0x${'b'.repeat(40)}`, key: `0x${'a'.repeat(64)}`, secret };
  assert.deepEqual(await h.call('wallet_get'), stored);
  assert.equal(readFileSync(join(h.data, 'wallet.json'), 'utf8'), JSON.stringify(stored, null, 2));

  // The same key without a secret keeps it; the earlier file stays beside the new one.
  assert.equal(await h.call('wallet_set', { key, address }), null);
  assert.deepEqual(await h.call('wallet_get'), stored);
  const files = readdirSync(h.data).filter((f) => f.startsWith('wallet')).sort();
  assert.equal(files.length, 2);
  assert.match(files[0], /^wallet-\d+\.json$/);
  for (const f of files) assert.equal(statSync(join(h.data, f)).mode & 0o777, 0o600, f);

  assert.equal((await h.send('wallet_set', { key: 'nope', address })).error, "That isn't a key.");
  assert.equal(readdirSync(h.data).filter((f) => f.startsWith('wallet')).length, 2);
});
