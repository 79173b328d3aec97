// Writes whose answer the node never gave: the window's real wallet on the in-memory node, and
// each section that sends a single write. A write the node took but whose answer was lost is
// not paid for twice, on a second press or a page's retry, and the window says what is true
// meanwhile; one the node never took is sent once more, after the node was asked about it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from '../../net/index.js';
import { UNKNOWN_TEXT } from '../../net/node/write.js';
import { makeWallet, LOCK } from '../wallet.js';
import { makeNames, NAMES_KEY } from '../names.js';
import { makeKeep } from '../keep.js';
import { makeDiscover } from '../discover.js';
import { makeAsks } from '../asks.js';
import { makeWelcome, WELCOME_KEY } from '../welcome.js';
import { makeStore } from '../page.js';
import { postsOf, postsWords } from '../topup.js';
import { miniDoc, fakeClock, settle } from './dom.mjs';
import { fakeBridge, memoryStorage } from './fakes.mjs';
import { ledger } from './ledger.mjs';

const ZEL = 100_000_000n;
const KEY = client.newKey();
const CID = 'b' + 'a'.repeat(58);
const RULES = { nextHeight: 101, newRules: false, keyRecordsFrom: 0, minFeeTx: 0n, minFeePerByte: 0n, minOutput: 0n };
const topup = { postsSaid: (u) => postsWords(postsOf(u)), openAdd() {} };

// Runs the clock on (the wallet asks the node a few seconds apart) until `done()`.
async function until(clock, done, what) {
  for (let i = 0; i < 200; i++) {
    await settle();
    if (done()) return;
    await clock.run(500);
  }
  assert.fail(`${what}: the press never ended`);
}

// The window's wallet on a node that logs what it is asked and sent. `node.next` sets how the next
// submit goes: 'lose' (taken, its answer lost), 'deaf' (taken, its answer lost, and the node
// can't be asked about it until the test says), 'drop' (never taken, the connection gone).
function world() {
  const L = ledger({ rules: RULES });
  const log = [];
  const node = { next: null, deaf: false };
  const take = L.api.submit;
  L.api.submit = async (tx) => {
    const how = node.next;
    node.next = null;
    if (how === 'drop') throw new TypeError('Load failed');
    const id = await take(tx);
    log.push('submit');
    if (!how) return id;
    if (how === 'deaf') node.deaf = true;
    throw new TypeError('Load failed');
  };
  for (const read of ['mempoolTxids', 'activity']) {
    const real = L.api[read];
    L.api[read] = async (...a) => {
      if (node.deaf) throw new TypeError('Load failed');
      if (read === 'mempoolTxids') log.push('ask');
      return real(...a);
    };
  }
  const doc = miniDoc();
  const $ = doc.$;
  const clock = fakeClock();
  const store = makeStore(memoryStorage());
  const bridge = fakeBridge({ wallet_get: KEY, wallet_set: null, answer_ask: null, show_ask: null, ask_reply: null });
  const net = { ...client, nodeApi: () => L.api, keptReader: () => async () => ({ tip: L.height(), sites: new Map() }) };
  const doors = { readingNode: async () => L.api, doorList: async () => [] };
  const wallet = makeWallet({ $, bridge, net, store, doors, clock, now: clock.now, log: () => {}, copy: async () => {} });
  const sends = () => log.filter((x) => x === 'submit').length;
  return { L, log, node, doc, $, clock, store, bridge, net, doors, wallet, sends };
}

// The single writes, each as a press and what the window then says.
const writes = {
  async renew(x) {
    const names = makeNames({
      ...x, now: x.clock.now, topup, network: client.profiles.test,
      net: { ...x.net, lookup: async (name) => ({ name, owner: KEY.address, until: 100 }) },
    });
    x.store.set(NAMES_KEY, ['kim']);
    return {
      // Another one asked for once the first was answered is a second write.
      again: true,
      done: '✓ kim has another year.',
      said: () => x.$('regStatus').textContent,
      async press() {
        // The offer as the daily look makes it, after a restart, say.
        await names.namesDue();
        x.$('regStatus').find((e) => e.tag === 'button').click();
        await until(x.clock, () => !/^kim is yours until/.test(x.$('regStatus').textContent), 'renew');
      },
    };
  },
  async keep(x) {
    const keep = makeKeep({ ...x, now: x.clock.now, topup });
    keep.open({ cid: CID, title: 'Garden' });
    return {
      // Another one asked for once the first was answered is a second write.
      again: true,
      done: /^Done\. It's kept up until \d{4}\.$/,
      said: () => x.$('keepSaid').textContent,
      press: async () => {
        const going = keep.keepIt();
        let over = false;
        going.finally(() => (over = true));
        await until(x.clock, () => over, 'keep');
      },
    };
  },
  async recommend(x) {
    const listing = { key: 's0', name: 's0', cid: CID, owner: '', recommenders: ['0xb'], listing: '0x' + '01'.repeat(32), since: 1, keptUntil: null };
    const d = makeDiscover({
      ...x, topup, bridge: { invoke: async () => [] }, opener: { openName: async () => {} },
      lister: { listSites: async () => ({ tip: 1, sites: [listing] }) },
      web: { hiddenList: async () => new Set() }, faces: { siteFace: async () => ({}) },
    });
    await d.read();
    const star = () => x.$('discoverTiles').children[0].find((e) => e.className.includes('star'));
    return {
      done: 'You recommend s0.',
      said: () => x.$('discoverNote').textContent,
      async press() {
        star().click();
        star().click();
        await until(x.clock, () => x.$('discoverNote').textContent !== 'Recommending s0…', 'recommend');
      },
    };
  },
  async 'key record'(x) {
    // A key that has written, its key copied: Register is offered.
    await x.wallet.send(x.L.api, KEY.key, client.wallet.keyRecordAsk(KEY.secret, 100), null);
    x.L.mine();
    x.log.length = 0;
    await x.wallet.copyKey();
    await until(x.clock, () => x.$('lockRegister').hidden === false, 'the new lock drawn');
    return {
      done: LOCK.sent,
      said: () => x.$('lockNote').textContent,
      async press() {
        let over = false;
        x.wallet.register().finally(() => (over = true));
        await until(x.clock, () => over, 'register');
      },
    };
  },
  async 'site ask'(x) {
    const asks = makeAsks({ ...x, fetch: null, now: x.clock.now, topup });
    x.store.set('quorvel.allowed', { guestbook: { since: 0, spent: [] } });
    const body = { app: { kind: 'propose', domain: 'guestbook.posts', uri: 'hello', payloadHash: 'ab'.repeat(32) }, fee: '25000000' };
    let id = 0;
    const answers = () => x.bridge.of('answer_ask').map((c) => c.args);
    return {
      // Another one asked for once the first was answered is a second write.
      again: true,
      // The page's answer: its id, and whether it is sure.
      done: (a) => a && 'txid' in a && !a.unsure,
      said: () => answers().at(-1)?.ok ?? answers().at(-1),
      async press() {
        const before = answers().length;
        // The page asks, and asks again with the same body when it wasn't sure.
        asks.onSiteAsk({ id: ++id, kind: 'write', site: 'guestbook', body });
        await until(x.clock, () => answers().length > before, 'site ask');
      },
    };
  },
};

// The page's storage, refusing every write of one key.
function refusing(key) {
  const s = memoryStorage();
  const set = s.setItem;
  s.setItem = (k, v) => {
    if (k === key) throw new DOMException('Exceeded the quota.', 'QuotaExceededError');
    set(k, v);
  };
  return s;
}

// Two coins, so that a second write needs no change from the first.
const fund = (x) => [1, 2].forEach(() => x.L.fund(KEY.address, 500n * ZEL));
const saysDone = (row, said) => (typeof row.done === 'function' ? row.done(said) : row.done instanceof RegExp ? row.done.test(said) : said === row.done);
// What the window says while the outcome isn't known: that it asks, never that it failed.
const saysUnsure = (name, said) => (name === 'site ask' ? said?.unsure === true && typeof said.txid === 'string' : said === UNKNOWN_TEXT);

for (const name of Object.keys(writes)) {
  test(`${name}: taken but its answer lost, the node is asked and it is paid once`, async () => {
    const x = world();
    fund(x);
    await x.wallet.loadWallet();
    const row = await writes[name](x);
    x.node.next = 'lose';
    await row.press();
    assert.equal(x.sends(), 1);
    assert.ok(saysDone(row, row.said()), `${name} says it is done: ${JSON.stringify(row.said())}`);
    if (!row.again) return;
    await row.press();
    assert.equal(x.sends(), 2, `${name}: a second one asked for goes out`);
  });

  test(`${name}: taken, its answer lost and the node not asked: a second press asks, and it is paid once`, async () => {
    const x = world();
    fund(x);
    await x.wallet.loadWallet();
    const row = await writes[name](x);
    x.node.next = 'deaf';
    await row.press();
    assert.equal(x.sends(), 1);
    assert.ok(saysUnsure(name, row.said()), `${name} says it checks: ${JSON.stringify(row.said())}`);
    x.node.deaf = false;
    await row.press();
    assert.equal(x.sends(), 1, `${name}: not paid twice`);
    assert.ok(saysDone(row, row.said()), `${name} says it is done: ${JSON.stringify(row.said())}`);
  });

  test(`${name}: never taken, it is asked about and then sent once`, async () => {
    const x = world();
    fund(x);
    await x.wallet.loadWallet();
    const row = await writes[name](x);
    x.node.next = 'drop';
    await row.press();
    assert.equal(x.sends(), 0);
    assert.ok(saysUnsure(name, row.said()), `${name} says it checks: ${JSON.stringify(row.said())}`);
    const from = x.log.length;
    await row.press();
    assert.equal(x.sends(), 1);
    const later = x.log.slice(from);
    assert.ok(later.indexOf('ask') >= 0 && later.indexOf('ask') < later.indexOf('submit'), `${name}: asked before sending again: ${later}`);
    assert.ok(saysDone(row, row.said()), `${name} says it is done: ${JSON.stringify(row.said())}`);
  });
}

// The welcome gift claims an invite itself, not through the wallet's send. Two invites are on
// offer: a claim whose outcome isn't known is no reason to take the other.
test('the welcome gift: a claim whose answer was lost is asked about later, and one gift is taken', async () => {
  for (const how of ['lose', 'drop', 'not kept']) {
    const x = world();
    // A storage that refuses the claim's record: the claim could never be asked about.
    if (how === 'not kept') x.store = makeStore(refusing(WELCOME_KEY));
    const codes = [1, 2].map((i) => Buffer.from(new Uint8Array(32).fill(i)).toString('base64url'));
    for (const c of codes) x.L.fund(client.wallet.inviteKey(c).address, ZEL);
    x.L.api.proposalsIn = async () => [{ uri: 'invites:' + codes.join(','), height: 5 }];
    await x.wallet.loadWallet();
    const welcome = makeWelcome({ ...x, now: x.clock.now, topup, opener: { openName: async () => {} } });
    x.node.next = how === 'not kept' ? 'lose' : how;
    await welcome.welcomeOnce();
    assert.equal(x.sends(), how === 'lose' ? 1 : 0, `${how}: no second invite claimed at once`);
    if (how === 'not kept') continue;
    // The window tries again two minutes later, and asks the node about the kept claim first.
    await x.clock.run(120_000);
    await until(x.clock, () => typeof x.store.get(WELCOME_KEY)?.zel === 'number', `${how}: the gift`);
    assert.equal(x.sends(), 1, `${how}: one gift`);
    assert.equal(x.$('welcomeHead').textContent, "Welcome! You're ready to go", how);
  }
});

// The shown name: its choice is kept pending for an hour once a write of it may have gone out,
// so nothing is sent again meanwhile; what the window says of it is that it isn't known, until
// the node's names show it.
test('the shown name: a choice whose answer was lost is said as not known, and paid once', async () => {
  for (const how of ['deaf', 'drop']) {
    const x = world();
    fund(x);
    await x.wallet.loadWallet();
    let shown = 'ivy';
    const names = makeNames({
      ...x, now: x.clock.now, topup, network: client.profiles.test,
      net: { ...x.net, namesOf: async () => ({ names: [{ name: 'ivy', own: true }, { name: 'jay', own: true }], shown }) },
    });
    names.openMe();
    await names.loadMine();
    const said = () => x.$('meSaid').textContent;
    const press = async () => {
      let over = false;
      names.showAs('jay').finally(() => (over = true));
      await until(x.clock, () => over, `${how}: show as`);
    };
    x.node.next = how;
    await press();
    x.node.deaf = false;
    assert.equal(x.sends(), how === 'deaf' ? 1 : 0, how);
    // The panel drawn again, and a second press while it isn't known.
    names.renderMe();
    assert.equal(said(), UNKNOWN_TEXT, how);
    await press();
    assert.equal(x.sends(), how === 'deaf' ? 1 : 0, `${how}: nothing sent again`);
    if (how === 'deaf') {
      // The node's names show it: the window reads them a few minutes later.
      shown = 'jay';
      await x.clock.run(180_000);
      assert.equal(said(), "Pick the one you'd like to be.", `${how}: the choice done`);
      assert.equal(names.first(), 'jay');
    } else {
      // Past the hour the choice is read from the node again, and sent once.
      await x.clock.run(3_600_000);
      await names.loadMine();
      await press();
      assert.equal(x.sends(), 1, how);
      assert.equal(said(), "You're jay now. Other people see it in a few minutes.", how);
    }
  }
});

test('the keep dialog: a keep found by the node after the choice changed is told as it was sent', async () => {
  const x = world();
  fund(x);
  await x.wallet.loadWallet();
  const keep = makeKeep({ ...x, now: x.clock.now, topup });
  keep.open({ cid: CID, title: 'Garden' });
  const press = async () => {
    let over = false;
    keep.keepIt().finally(() => (over = true));
    await until(x.clock, () => over, 'keep');
  };
  x.$('keepChoices').children[0].click(); // 1 year
  x.node.next = 'deaf';
  await press();
  x.node.deaf = false;
  assert.equal(x.$('keepSaid').textContent, UNKNOWN_TEXT);
  x.$('keepChoices').children[1].click(); // 10 years
  await press();
  assert.equal(x.sends(), 1);
  assert.equal(keep.untilHeight(CID), x.L.height() + 262_800, 'the one year that went out');
});
