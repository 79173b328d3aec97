// The site list and welcome gifts on the local network, read and written with the network
// client in node: an invite claimed to a newcomer and its coin arriving, the site list with the
// second person's named site, the recommenders, a site kept only by a keep record, and a keep
// record extending a named site's kept-until as counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/harness.mjs';
import { startLocalnet } from './lib/localnet.mjs';
import { nodeApi, profiles, classicSigner, siteLister, packFolder, wallet as W } from '../../ui/net/index.js';
import { founder, wren, addressOf } from '../../tools/localnet/people.mjs';

const NET = profiles.local;
const sum = (coins) => coins.reduce((s, c) => s + c.value, 0n);
const newcomer = { key: '0x' + '5c'.repeat(32) };

test('the local network: a gift claimed, the site list, keep records', { timeout: 600_000 }, async (t) => {
  const net = await startLocalnet(t);
  const api = nodeApi(net.node);
  const opts = { network: NET };
  const me = classicSigner(newcomer.key).address.toLowerCase();

  const got = await W.welcomeKey(net.node, me, opts);
  assert.equal(typeof got, 'number');
  assert.ok(got > 1.99 && got < 2, String(got));
  await until(async () => sum(await api.utxos(me)) > 0n, 60_000, 'the gift in a block');
  assert.equal(sum(await api.utxos(me)), BigInt(Math.round(got * 1e8)));
  assert.equal(await W.welcomeKey(net.node, me, opts), 'has');

  // A site nobody names, kept up by the newcomer's keep record, on the door.
  const site = await packFolder([{ path: 'index.html', bytes: async () => new TextEncoder().encode('<title>Kept only</title>') }]);
  await fetch(`${net.door}/sites/${site.cid}.car`, { method: 'POST', body: site.car });
  const rules = await api.rules();
  const keepTx = await W.send(net.node, newcomer.key, W.keepAsk(site.cid, 1, await api.tip(), rules), null, null, opts);
  const lister = siteLister({ network: NET });
  const listed = await until(async () => {
    const r = await lister.listSites(net.node);
    return r.sites.find((s) => s.key === 'ipfs://' + site.cid) && r;
  }, 60_000, 'the kept-only site listed');
  const heightOf = async (txid, who) =>
    until(async () => (await api.activity(who, 50)).find((a) => String(a.txid).toLowerCase().replace(/^0x/, '') === txid.replace(/^0x/, ''))?.height, 30_000, 'the height');
  const keptAt = await heightOf(keepTx, me);
  const keptOnly = listed.sites.find((s) => s.key === 'ipfs://' + site.cid);
  assert.deepEqual({ ...keptOnly, recommenders: [] }, {
    key: 'ipfs://' + site.cid, name: '', cid: site.cid, owner: '', recommenders: [], listing: null, since: 0,
    keptUntil: Number(keptAt) + 262_800,
  });

  // The second person's named site, with the founder recommending it; wren's recommendations.
  const byKey = Object.fromEntries(listed.sites.map((s) => [s.key, s]));
  assert.equal(byKey.wren.owner.toLowerCase(), addressOf(wren));
  assert.deepEqual(byKey.wren.recommenders, [addressOf(founder)]);
  assert.ok(byKey.wren.listing);
  assert.ok(byKey.guestbook.recommenders.includes(addressOf(wren)));
  assert.ok(byKey.brackenmoor.recommenders.includes(addressOf(wren)));
  for (const k of ['ravelmesh', 'guestbook', 'brackenmoor', 'wren']) assert.ok(byKey[k], k);
  // More recommenders first.
  assert.ok(listed.sites[0].recommenders.length >= listed.sites.at(-1).recommenders.length);

  // A keep record on wren's site, then a second one on top of it: each counted from the last.
  const first = await W.send(net.node, newcomer.key, W.keepAsk(byKey.wren.cid, 1, await api.tip(), rules), null, null, opts);
  const h1 = Number(await heightOf(first, me));
  const second = await W.send(net.node, newcomer.key, W.keepAsk(byKey.wren.cid, 2, await api.tip(), rules), null, null, opts);
  const h2 = Number(await heightOf(second, me));
  const want = Math.max(h1 + 262_800, h2) + 2 * 262_800;
  const wrenNow = await until(async () => (await lister.listSites(net.node)).sites.find((s) => s.key === 'wren' && s.keptUntil === want), 60_000, 'kept-until extended');
  assert.equal(wrenNow.keptUntil, want);
  // Named and kept: listed once, as the named listing.
  assert.equal((await lister.listSites(net.node)).sites.filter((s) => s.cid === byKey.wren.cid).length, 1);

  const shown = await lister.namesOf(net.node, addressOf(wren));
  assert.equal(shown.shown, 'wren');
});
