// What the application writes follows the person's umask (0666 for files, 0777 for
// folders, less the umask); only the wallet files are owner-only whatever the umask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Harness } from './lib/harness.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

// Every kind of file: the autostart entry, the wallet and its earlier copy, a site's files
// and archive, the site lists, an added peer.
async function writeEverything(h) {
  assert.equal(await h.call('first_run'), true);
  const key = `0x${'a'.repeat(64)}`, address = `0x${'b'.repeat(40)}`;
  await h.call('wallet_set', { key, address, secret: `0x${'c'.repeat(64)}` });
  await h.call('wallet_set', { key: `0x${'d'.repeat(64)}`, address });
  for (const path of ['index.html', 'css/site.css']) {
    const a = await h.send('site_put', undefined, { body_b64: Buffer.from(path).toString('base64'), headers: { 'x-cid': cid, 'x-path': path } });
    assert.equal(a.ok, null, a.error);
  }
  const car = await h.send('site_keep_car', undefined, { body_b64: Buffer.from('car').toString('base64'), headers: { 'x-cid': cid } });
  assert.equal(car.ok, null, car.error);
  await h.call('site_ready', { cid });
  await h.call('site_open', { name: 'demo', cid });
  await h.call('set_helping', { cid, on: true });
  await h.call('add_peer', { addr: `/ip4/192.0.2.201/tcp/17999/p2p/${'Q'.repeat(52)}` });
}

function walk(dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, e.name);
    out.push({ path, folder: e.isDirectory(), mode: statSync(path).mode & 0o777 });
    if (e.isDirectory()) walk(path, out);
  }
  return out;
}

async function withUmask(t, mask) {
  const before = process.umask(mask);
  t.after(() => process.umask(before));
  const h = await Harness.start(t);
  await writeEverything(h);
  await h.close();
  return [...walk(h.data), ...walk(join(h.home, 'config'))];
}

test('under umask 077 every file written is 0600 and every folder 0700', async (t) => {
  const written = await withUmask(t, 0o077);
  for (const name of ['wallet.json', 'sites.json', 'helping.json', 'addresses.json', `${cid}.car`, 'added-peers.txt', 'org.quorvel.Quorvel.desktop']) {
    assert.ok(written.some((w) => w.path.endsWith(`/${name}`)), name);
  }
  for (const w of written) assert.equal(w.mode, w.folder ? 0o700 : 0o600, w.path);
});

test('under umask 000 the wallet files are still 0600, and nothing else is narrowed', async (t) => {
  const written = await withUmask(t, 0o000);
  const mode = (name) => written.filter((w) => w.path.endsWith(`/${name}`)).map((w) => w.mode);
  const wallets = written.filter((w) => /\/wallet(-\d+)?\.json$/.test(w.path));
  assert.equal(wallets.length, 2);
  for (const w of wallets) assert.equal(w.mode, 0o600, w.path);
  for (const name of ['sites.json', 'helping.json', 'addresses.json', `${cid}.car`, 'added-peers.txt', 'org.quorvel.Quorvel.desktop']) {
    assert.deepEqual(mode(name), [0o666], name);
  }
});
