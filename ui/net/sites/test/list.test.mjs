// The site list's pure rules (listing keys, the hidden list and its filter, made-up and shown
// names, versions and release lists); site faces read from a real door on loopback: a title
// and an icon, and a door that sends a huge icon, answers slowly or sends another site; and
// the site list read from a node on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { siteKey, siteLister, DIRECTORY } from '../list.js';
import { hiddenOf, isHidden, listed, newer, newestIn, webSite } from '../hidden.js';
import { faceReader, titleOf, iconCandidates, iconPath, ICON_MOST } from '../face.js';
import { stash } from '../stash.js';
import { quotaStorage } from '../../../main/test/fakes.mjs';
import { packFolder } from '../pack.js';
import { friendlyName, heldBy, madeUp } from '../../names/shown.js';
import { classicSigner, signTx } from '../../chain/signatures.js';
import { encodeTx, txid as txidOf } from '../../chain/tx.js';
import { toHex } from '../../base/bytes.js';
import { defaultNetwork } from '../../base/settings.js';

const CID = 'b' + 'a'.repeat(58);
const CID2 = 'b' + 'c'.repeat(58);
const L = (name, cid, n, since) => ({ key: name || 'ipfs://' + cid, name, cid, recommenders: Array(n).fill('0x1'), since });

test('listing keys, the hidden set and the filter', () => {
  for (const [text, key] of [['Garden.zel', 'garden'], [' garden ', 'garden'], ['ipfs://' + CID, 'ipfs://' + CID], ['-x', null], ['ipfs://Qm', null], ['a'.repeat(33), null]])
    assert.equal(siteKey(text), key, text);
  const set = hiddenOf('# hidden\nSpam.zel\n  ipfs://' + CID2.toUpperCase() + ' # bad\n\nfoo # x\n');
  assert.deepEqual([...set], ['spam', CID2, 'foo']);
  assert.equal(isHidden(set, L('spam', CID, 0, 0)), true);
  assert.equal(isHidden(set, L('ok', CID2, 0, 0)), true);
  assert.equal(isHidden(set, L('', CID, 0, 0)), false);
  const a = L('a', CID, 2, 10);
  const b = L('b', CID, 2, 20); // ties on recommenders, later since wins
  const c = L('c', CID, 3, 1); // more recommenders wins
  const d = L('d', CID2, 1, 5);
  const e = L('e', CID2, 1, 5); // a full tie: the first met stays
  const kept = L('', 'b' + 'd'.repeat(58), 9, 0);
  assert.deepEqual(listed(new Set(), [a, b, d, e, kept]), [b, d]);
  assert.deepEqual(listed(new Set(), [a, b, c]), [c]);
  assert.deepEqual(listed(new Set(['c']), [a, b, c]), [b]);
  assert.deepEqual(listed(new Set([CID]), [a, b, c, d]), [d]);
});

test('made-up names, shown names', () => {
  assert.equal(friendlyName('0x' + '12'.repeat(18) + '00ff'), 'amber-wombat');
  assert.equal(friendlyName('0X' + 'AB'.repeat(18) + '0000'), 'amber-acorn');
  assert.equal(friendlyName('ab'.repeat(18) + 'ff00'), 'tidy-acorn');
  for (const t of ['hello', '0x12', '0x' + 'g'.repeat(40)]) assert.equal(friendlyName(t), t);
  assert.equal(madeUp('Amber-Acorn'), true);
  assert.equal(madeUp('amber-acorn-x'), false);
  const me = '0x' + 'aa'.repeat(20);
  const other = '0x' + 'bb'.repeat(20);
  const n = (owner, effectiveHeight, extra = {}) => ({ owner, effectiveHeight, claimId: `0x${effectiveHeight}`, ...extra });
  const names = {
    'amber-acorn': n(me, 1),
    zed: n(me, 5),
    early: n(me, 3),
    mine: n(me, 9, { addr: me.toUpperCase() }),
    away: n(me, 2, { addr: other }),
    gone: n(me, 2, { expired: true }),
    wait: n(me, 2, { pending: true }),
    shut: n(me, 2, { locked: true }),
    theirs: n(other, 1),
  };
  assert.deepEqual(heldBy(names, me.toUpperCase()), {
    shown: 'mine',
    names: [{ name: 'early', own: false }, { name: 'zed', own: false }, { name: 'mine', own: true }],
  });
  const { mine, ...rest } = names;
  assert.equal(heldBy(rest, me).shown, 'early');
  assert.deepEqual(heldBy({ 'amber-acorn': n(me, 1) }, me), { shown: null, names: [] });
});

test('newer versions and the newest release with both installers', async () => {
  for (const [a, b, want] of [['0.2.10', '0.2.9', true], ['0.2.9', '0.2.10', false], ['1.0', '1.0.0', false], ['1.0.0', '1.0', false], ['1.0.1', '1.0', true], ['2', '10', false]])
    assert.equal(newer(a, b), want, `${a} ${b}`);
  const both = ['Quorvel-macOS.dmg', 'Quorvel-Windows-setup.exe'];
  const list = [
    { tag: 'app-v0.3.0', files: [both[0]] }, // no Windows installer
    { tag: 'app-v0.2.30', files: [...both, 'door.sh'] },
    { tag: 'app-v0.2.4', files: both },
    { tag: 'v9', files: both },
  ];
  const r = newestIn({ releases: list }, 'https://dl.example/');
  assert.deepEqual(r, {
    tag: 'app-v0.2.30', version: '0.2.30', folder: 'https://dl.example/releases/app-v0.2.30',
    mac: 'https://dl.example/releases/app-v0.2.30/Quorvel-macOS.dmg',
    win: 'https://dl.example/releases/app-v0.2.30/Quorvel-Windows-setup.exe',
    doorSh: 'https://dl.example/releases/app-v0.2.30/door.sh',
  });
  assert.equal(newestIn(list.slice(2), 'x').doorSh, null);
  assert.equal(newestIn({ nope: 1 }, 'x'), null);
  // Without addresses in the settings: nothing hidden, no update, nothing asked.
  const asked = [];
  const none = webSite({ fetch: async (u) => (asked.push(u), new Response('x')), network: {} });
  assert.deepEqual([...(await none.hiddenList())], []);
  assert.equal(await none.newestQuorvel(), null);
  assert.deepEqual(asked, []);
});

test('the hidden list and the release list from the settings: asked once, a failure asked again', async () => {
  const asked = [];
  let fail = true;
  const fetch = async (u) => {
    asked.push(u);
    if (u.endsWith('releases.json')) {
      if (fail) throw new Error('offline');
      return Response.json([{ tag: 'app-v0.9', files: ['Quorvel-macOS.dmg', 'Quorvel-Windows-setup.exe'] }]);
    }
    return new Response('spam\n');
  };
  const site = webSite({ fetch, network: { hideList: 'http://web.test/hidden.txt', releases: ['http://dl.test'] } });
  assert.deepEqual([...(await site.hiddenList())], ['spam']);
  await site.hiddenList();
  assert.equal(asked.filter((u) => u.endsWith('hidden.txt')).length, 1);
  assert.equal(await site.newestQuorvel(), null);
  fail = false;
  assert.equal((await site.newestQuorvel()).version, '0.9');
  await site.newestQuorvel();
  assert.equal(asked.filter((u) => u.endsWith('releases.json')).length, 2);
});

test('a page\'s title and icon candidates', () => {
  assert.equal(titleOf('<TITLE>Tom &amp; Jerry&#39;s</title>'), "Tom & Jerry's");
  assert.equal(titleOf(`<title>${'x'.repeat(121)}</title>`), undefined);
  assert.equal(titleOf('<title>  </title>'), undefined);
  assert.equal(titleOf('<title>a<b>c</b></title>'), undefined);
  const html = '<link rel="icon" href="/i.png?v=2"><link rel="apple-touch-icon" href="./t.png"><link rel="stylesheet" href="s.css"><link rel="shortcut icon" href="https://other.example/x.ico">';
  assert.deepEqual(iconCandidates(html).slice(0, 3), ['./t.png', '/i.png?v=2', 'https://other.example/x.ico']);
  assert.deepEqual(iconPath('/i.png?v=2'), { path: 'i.png', type: 'image/png' });
  for (const bad of ['https://other.example/x.ico', '../x.png', 'x.txt', '', 'data:image/png,1']) assert.equal(iconPath(bad), null, bad);
});

test('kept things are bounded in count and in bytes as the web view counts them, oldest first, and a full storage is said', () => {
  let t = 0;
  const full = [];
  const raw = quotaStorage();
  const s = stash(raw, 'p.', { most: 3, bytes: 1000, now: () => ++t, onFull: (e) => full.push(e.code) });
  for (const k of ['a', 'b', 'c', 'd']) assert.equal(s.put(k, 'x'.repeat(10)), true);
  assert.deepEqual(s.keys(), ['b', 'c', 'd']);
  assert.equal(s.get('a'), null);
  // 480 curly apostrophes are 964 bytes with their quotes, 967 with the key: the others go.
  assert.equal(s.put('e', '\u2019'.repeat(480)), true);
  assert.deepEqual(s.keys(), ['e']);
  assert.ok(raw.usedBy('p.') <= 1000, `${raw.usedBy('p.')} bytes`);
  assert.equal(s.put('h', '\u2019'.repeat(500)), false);
  assert.deepEqual(full, ['TOO_LARGE']);
  // The storage is full: older ones make room, then it says so.
  const small = quotaStorage(250);
  const f = stash(small, 'q.', { most: 10, bytes: 10_000, now: () => ++t, onFull: (e) => full.push(e.code) });
  for (const k of ['a', 'b']) assert.equal(f.put(k, 'x'.repeat(60)), true);
  assert.equal(f.put('c', 'y'.repeat(100)), true);
  assert.deepEqual(f.keys(), ['b', 'c']);
  assert.equal(f.put('g', 'z'.repeat(300)), false);
  assert.deepEqual(full, ['TOO_LARGE', 'STORAGE_FULL']);
  assert.equal(f.get('g'), null);
});

// A door on loopback serving whole site archives, with a per-site behaviour.
async function door(sites) {
  const server = createServer((req, res) => {
    const m = /^\/sites\/([^/.]+)\.car/.exec(req.url);
    const s = m && sites[m[1]];
    if (!s) return res.writeHead(404).end();
    if (s.slow) return; // never answers
    res.writeHead(200, { 'content-type': 'application/vnd.ipld.car' });
    res.end(Buffer.from(s.car));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => (server.closeAllConnections(), server.close()) };
}
const pack = (files) => packFolder(Object.entries(files).map(([path, v]) => ({ path, bytes: async () => (typeof v === 'string' ? new TextEncoder().encode(v) : v) })));
const memory = () => {
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
};

test('faces from a door: title and icon kept; a huge icon, a slow door and another site change nothing', async () => {
  const png = new Uint8Array([137, 80, 78, 71, 1, 2, 3]);
  const good = await pack({ 'index.html': '<title>Garden</title><link rel=icon href="/g.png">', 'g.png': png });
  const huge = await pack({ 'index.html': '<title>Huge</title><link rel=icon href="big.png">', 'big.png': new Uint8Array(400_000) });
  const other = await pack({ 'index.html': '<title>Not me</title>', 'favicon.png': png });
  const slow = await pack({ 'index.html': '<title>Slow</title>' });
  // The door answers for `good.cid` with another site's archive on its second address.
  const d = await door({ [good.cid]: { car: good.car }, [huge.cid]: { car: huge.car }, [slow.cid]: { slow: true } });
  const liar = await door({ [good.cid]: { car: other.car }, [slow.cid]: { car: other.car } });
  try {
    const storage = memory();
    const r = faceReader({ storage, timeout: 500 });
    const want = { title: 'Garden', icon: `data:image/png;base64,${Buffer.from(png).toString('base64')}` };
    // The lying door first: its answer isn't the site asked for, so the honest one gives it.
    assert.deepEqual(await r.siteFace(good.cid, [liar.url, d.url]), want);
    assert.deepEqual(JSON.parse(storage.getItem('zel.face.' + good.cid)), want);
    assert.deepEqual(await faceReader({ storage, fetch: () => assert.fail('asked again') }).siteFace(good.cid, []), want);
    assert.deepEqual(await r.siteFace(huge.cid, [d.url]), { title: 'Huge' });
    assert.equal(storage.getItem('zel.face.' + huge.cid), null);
    assert.deepEqual(await r.siteFace(slow.cid, [d.url]), {});
    assert.deepEqual(await r.siteFace(other.cid, [liar.url]), {});
  } finally {
    d.close();
    liar.close();
  }
});

test('an icon of its bound is kept; one byte more is dropped, though its archive is within bounds', async () => {
  const sites = {};
  for (const size of [ICON_MOST, ICON_MOST + 1]) {
    const icon = new Uint8Array(size).fill(7);
    sites[size] = await pack({ 'index.html': `<title>Icon ${size}</title><link rel=icon href="i.png">`, 'i.png': icon });
  }
  const d = await door(Object.fromEntries(Object.values(sites).map((s) => [s.cid, { car: s.car }])));
  try {
    const r = faceReader({ storage: memory(), timeout: 5000 });
    const kept = await r.siteFace(sites[ICON_MOST].cid, [d.url]);
    assert.equal(kept.title, `Icon ${ICON_MOST}`);
    assert.equal(kept.icon, `data:image/png;base64,${Buffer.from(new Uint8Array(ICON_MOST).fill(7)).toString('base64')}`);
    assert.deepEqual(await r.siteFace(sites[ICON_MOST + 1].cid, [d.url]), { title: `Icon ${ICON_MOST + 1}` });
  } finally {
    d.close();
  }
});

// A node on loopback with one height's worth of events per domain, as its event pages give them.
async function eventNode(tip, byDomain) {
  const server = createServer((req, res) => {
    const send = (status, body) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
    if (req.url === '/tip') return send(200, { height: tip });
    const m = /^\/events\/([^/]+)\/(\d+)\/(\d+)$/.exec(req.url);
    if (!m) return send(404, { error: 'not found' });
    const from = Number(m[2]);
    const to = Math.min(tip, from + Number(m[3]) - 1);
    const events = (byDomain[decodeURIComponent(m[1])] ?? []).filter((e) => e.height >= from && e.height <= to);
    return send(200, { ok: true, to, tip_height: tip, events });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => (server.closeAllConnections(), server.close()) };
}

test('listSites: a site kept up, listed by one, recommended by another; an attestation of score 0 recommends nothing', async () => {
  const key = (b) => '0x' + b.repeat(32);
  const [lister, fan, cold] = [key('11'), key('22'), key('33')].map(classicSigner);
  const event = (height, by, app, outputs = [{ value: 1n, addr20: by.address }]) => {
    const tx = signTx({ version: 1, inputs: [{ txid: '0x' + '00'.repeat(32), vout: height % 7 }], outputs, locktime: 0, app }, by, defaultNetwork);
    return { height, txid: txidOf(tx), tx_raw: toHex(encodeTx(tx)) };
  };
  const propose = (domain, uri) => ({ kind: 'propose', domain, uri, payloadHash: new Uint8Array(32), expiresEpoch: 1n });
  const listing = event(160_000, lister, propose(DIRECTORY, 'ipfs://' + CID));
  const attest = (height, by, score) => event(height, by, { kind: 'attest', proposalId: listing.txid, score, confidence: 1 });
  const node = await eventNode(200_000, {
    'zel.keep': [event(150_000, lister, propose('zel.keep', 'ipfs://' + CID))],
    [DIRECTORY]: [listing, attest(160_001, fan, 1), attest(160_002, cold, 0)],
  });
  try {
    const got = await siteLister({ reader: { allEvents: async () => [] } }).listSites(node.url);
    assert.equal(got.tip, 200_000);
    assert.deepEqual(got.sites, [{
      key: 'ipfs://' + CID, name: '', cid: CID, owner: '',
      recommenders: [lister.address, fan.address], listing: listing.txid.toLowerCase(), since: 0, keptUntil: 150_000 + 262_800,
    }]);
  } finally {
    node.close();
  }
});
