// The person's own records come before what the window only keeps to be quick: the caches stay
// within their share of the web view's storage counted as the web view counts it, a record that
// doesn't fit makes them give way, and a write whose id can't be kept before it goes out is not
// sent. Each window here is the real wallet, names and letters over one storage that refuses
// past the web view's quota, and over one in-memory node; a reload is new window objects over
// the same storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import * as client from '../../net/index.js';
import { profiles } from '../../net/base/settings.js';
import { makeStore } from '../page.js';
import { makeWallet } from '../wallet.js';
import { makeNames, REG_KEY } from '../names.js';
import { makeLetters } from '../letters.js';
import { fakeBridge, quotaStorage, WEBVIEW_QUOTA } from './fakes.mjs';
import { fakeClock, miniDoc, settle } from './dom.mjs';
import { makeDom } from './letters-dom.mjs';
import { ledger } from './ledger.mjs';

const ZEL = 100_000_000n;
const KEY = client.newKey();
const ME = KEY.address.toLowerCase();
const NOT_SENT = "This computer's storage for Quorvel is full, so nothing was sent.";
const CURLY = '’'; // U+2019: one character above U+00FF makes the web view count two bytes for each
const bare = (id) => String(id).toLowerCase().replace(/^0x/, '');

// What the node was handed, by kind: name commits, key records and letter records.
function sent(L) {
  const n = { commit: 0, keyRecord: 0, letter: 0 };
  for (const tx of L.submitted) {
    const app = tx.app ?? {};
    if (app.domain === 'zel.key') n.keyRecord++;
    else if (app.domain === 'zel.letters') n.letter++;
    else if (String(app.uri ?? '').includes('"ncommit"')) n.commit++;
  }
  return n;
}

// One window: its storage as the page wraps it, the wallet, the names and the letters. The
// reading node is the in-memory node itself; `gate.open` false stands for a node not ready yet.
function windowOver(raw, L, start) {
  const storage = client.keptStorage ? client.keptStorage(raw) : raw;
  const clock = fakeClock(start);
  const doc = miniDoc();
  const bridge = fakeBridge({ wallet_get: { key: KEY.key, address: KEY.address, secret: KEY.secret }, wallet_set: null });
  const store = makeStore(storage);
  const network = profiles.test;
  const gate = { open: true };
  const doors = {
    readingNode: async () => {
      if (!gate.open) throw new Error('The node is getting ready.');
      return L.api;
    },
    doorList: async () => [],
  };
  const wallet = makeWallet({ $: doc.$, bridge, net: client, store, clock, now: clock.now, doors, network, log: () => {}, copy: async () => {} });
  const nodeApi = (n) => (typeof n === 'string' ? client.nodeApi(n) : n);
  const names = makeNames({ $: doc.$, doc, net: { ...client, ...client.wallet, nodeApi }, store, clock, now: clock.now, doors, wallet, topup: { openAdd() {} }, network });
  // The letter records are read from the node's activity for the address, as the node lists them.
  const recordReader = () => async (domain, from, to) =>
    (await L.api.activity(ME))
      .filter((a) => a.domain === domain && a.height >= from && a.height <= to)
      .map((a, pos) => ({ id: bare(a.txid), proposer: ME, uri: a.uri, height: a.height, pos }));
  const ldoc = makeDom(['lettersBox']);
  const logs = [];
  const letters = makeLetters({
    $: (id) => ldoc.getElementById(id), doc: ldoc, storage, clock, wallet, doors, network,
    net: { ...client, nodeApi, letters: { ...client.letters, recordReader, liveDoorsFor: async () => [] } },
    topup: { openAdd() {} },
    console: { warn: (...a) => logs.push(a.join(' ')), log() {} },
    lookup: async (t) => ({ why: `Nobody holds ${t}.` }),
  });
  letters.start();
  return { storage, clock, doc, store, gate, wallet, names, letters, logs, said: () => doc.$('regStatus').textContent };
}

// A door on loopback that serves whole site archives, also for one path in them.
async function door(t, sites) {
  const server = createServer((req, res) => {
    const car = sites.get(/^\/sites\/([^/.?]+)\.car/.exec(req.url)?.[1]);
    if (!car) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/vnd.ipld.car' }).end(Buffer.from(car));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => (server.closeAllConnections(), server.close()));
  return `http://127.0.0.1:${server.address().port}`;
}

// The caches filled to their bounds, as the window fills them: the faces of sites whose
// publishers chose long titles with a curly apostrophe and large icons, the last site list and
// thousands of letter records read.
async function fillCaches(t, storage) {
  const sites = new Map();
  for (let i = 0; i < 36; i++) {
    const icon = new Uint8Array(60_000).map((_, k) => (k * 31 + i * 7) & 0xff);
    const title = `Site ${i}: it${CURLY}s ` + CURLY.repeat(100);
    const { cid, car } = await client.packFolder([
      { path: 'index.html', bytes: async () => new TextEncoder().encode(`<title>${title}</title><link rel="icon" href="icon.png">`) },
      { path: 'icon.png', bytes: async () => icon },
    ]);
    sites.set(cid, car);
  }
  const at = await door(t, sites);
  const faces = client.faceReader({ fetch: globalThis.fetch, storage });
  for (const cid of sites.keys()) assert.ok((await faces.siteFace(cid, [at])).icon);
  const list = client.stash(storage, 'quorvel.sites.', { most: 4 });
  const listing = (i) => ({ key: `site-${i}`, name: `site-${i}`, cid: [...sites.keys()][i % 36], owner: ME, recommenders: Array(45).fill(ME), listing: null, since: i });
  list.put('list', { sites: Array.from({ length: 200 }, (_, i) => listing(i)) });
  const cache = client.letters.recordCache(storage);
  const rec = (i) => ({ id: String(i).padStart(64, '0'), proposer: '0x' + '77'.repeat(20), uri: 'ln2.' + 'Q'.repeat(500), height: 149_000 + i, pos: 0 });
  cache.save({ to: 152_000, box: [], let: Array.from({ length: 3000 }, (_, i) => rec(i)) });
}

// More letter records read, up to `slack` bytes short of the quota as far as the caches take
// them: the last bytes of the storage taken by what the window read last.
function tighten(raw, storage, slack) {
  const cache = client.letters.recordCache(storage);
  const had = cache.load();
  const base = { ...had, let: had.let.filter((r) => !r.id.startsWith('more')) };
  cache.save(base);
  // The records' texts are ASCII: a byte a character, and a comma before each one added.
  let room = WEBVIEW_QUOTA - raw.used() - slack;
  const more = [];
  for (;;) {
    const r = { id: 'more' + more.length, proposer: '0x' + '77'.repeat(20), uri: 'ln2.', height: 152_000, pos: more.length };
    const grow = JSON.stringify(r).length + 1;
    if (grow > room) break;
    r.uri += 'Q'.repeat(Math.min(508, room - grow));
    room -= JSON.stringify(r).length + 1;
    more.push(r);
  }
  cache.save({ ...base, let: [...base.let, ...more] });
}

test('with the caches filled to their bounds, each write goes out once, across reloads', async (t) => {
  const L = ledger();
  for (let i = 0; i < 12; i++) L.fund(KEY.address, 10n * ZEL);
  const raw = quotaStorage();

  // The first window starts getting a name while its node is still getting ready.
  const one = windowOver(raw, L, 1_000_000);
  one.gate.open = false;
  await one.wallet.loadWallet();
  await one.names.startName('alice');
  assert.equal(one.store.get(REG_KEY).step, 'commit');
  await fillCaches(t, one.storage);

  // A reload: the name's first step, the key's new lock and a letter, with the storage as full
  // as the caches can make it.
  const two = windowOver(raw, L, one.clock.now() + 60_000);
  await two.wallet.loadWallet();
  tighten(raw, two.storage, 0);
  await two.names.regTick();
  await two.clock.run(35_000);
  await settle();
  tighten(raw, two.storage, 0);
  const ask = client.wallet.keyRecordAsk(KEY.secret, Number(await L.api.tip()));
  await two.wallet.send(L.api, KEY.key, ask, null, { once: 'key-record' });
  tighten(raw, two.storage, 4096);
  // The storage fills up while the letter is on its way to the node, once it is in the outbox.
  const utxos = L.api.utxos;
  L.api.utxos = async (...a) => {
    if (raw.getItem('quorvel.lout')?.includes('ln2.A')) {
      L.api.utxos = utxos;
      tighten(raw, two.storage, 0);
    }
    return utxos(...a);
  };
  await two.letters.writeRecords(L.api, Number(await L.api.tip()), 'zel.letters', ['ln2.' + 'A'.repeat(100)]);
  assert.deepEqual(sent(L), { commit: 1, keyRecord: 1, letter: 1 }, 'each sent once in the window');

  // Another reload eleven minutes on, nothing in a block yet: the name's step, the key record and
  // the letter are each asked of the node, and none is paid again.
  const three = windowOver(raw, L, two.clock.now() + 11 * 60_000);
  await three.wallet.loadWallet();
  await three.names.regTick();
  await three.clock.run(35_000);
  await three.wallet.send(L.api, KEY.key, client.wallet.keyRecordAsk(KEY.secret, Number(await L.api.tip())), null, { once: 'key-record' });
  await three.letters.check();
  await settle();
  assert.deepEqual(sent(L), { commit: 1, keyRecord: 1, letter: 1 }, 'each sent once across the reloads');
  assert.equal(three.store.get(REG_KEY).step, 'committed');
});

test('the caches together stay within their share of the storage, in bytes as the web view counts them', async (t) => {
  const raw = quotaStorage();
  const storage = client.keptStorage ? client.keptStorage(raw) : raw;
  await fillCaches(t, storage);
  assert.ok(raw.used() <= 2_097_152, `the caches hold ${raw.used()} bytes`);
  assert.ok(raw.usedBy('zel.face.') > 0 && raw.usedBy('quorvel.sites.') > 0 && raw.usedBy('quorvel.lrecs') > 0, 'each cache keeps some');
});

test("with the storage full of the person's own records, nothing goes out and the person is told", async () => {
  const L = ledger();
  for (let i = 0; i < 4; i++) L.fund(KEY.address, 10n * ZEL);
  const raw = quotaStorage();
  const one = windowOver(raw, L, 1_000_000);
  one.gate.open = false;
  await one.wallet.loadWallet();
  await one.names.startName('alice');
  // The letters kept take the rest, to the last byte.
  raw.setItem('quorvel.letters', '');
  raw.setItem('quorvel.letters', 'x'.repeat(WEBVIEW_QUOTA - raw.used()));

  const two = windowOver(raw, L, 2_000_000);
  await two.wallet.loadWallet();
  await two.names.regTick();
  assert.equal(two.said(), `Getting alice: ${NOT_SENT} Quorvel keeps trying.`);
  const ask = client.wallet.keyRecordAsk(KEY.secret, Number(await L.api.tip()));
  await assert.rejects(two.wallet.send(L.api, KEY.key, ask, null, { once: 'key-record' }), { code: 'STORAGE_FULL', message: NOT_SENT });
  await assert.rejects(two.letters.writeRecords(L.api, Number(await L.api.tip()), 'zel.letters', ['ln2.abc']), { code: 'STORAGE_FULL', message: NOT_SENT });
  assert.deepEqual(sent(L), { commit: 0, keyRecord: 0, letter: 0 });
  assert.equal(two.store.get(REG_KEY).step, 'commit', 'the name is still to be got');

  // A new name can't be begun where its registration can't be kept, and the person is told.
  raw.removeItem(REG_KEY);
  raw.setItem('quorvel.letters', '');
  raw.setItem('quorvel.letters', 'x'.repeat(WEBVIEW_QUOTA - raw.used()));
  const three = windowOver(raw, L, 3_000_000);
  await three.wallet.loadWallet();
  await three.names.startName('bobby');
  assert.equal(three.said(), `Getting bobby: ${NOT_SENT}`);
  assert.deepEqual(sent(L), { commit: 0, keyRecord: 0, letter: 0 });
});
