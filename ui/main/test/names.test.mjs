// Getting a name in the window: the heights that bound each step, the steps' sentences and
// timers, one restart at most, resuming after a reload without paying twice, the card and the
// shown name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeNames, nameOf, tint, finalizeWait, revealTooLate, landedTooLate, renewDue, REG_KEY, NAMES_KEY, SHOWN_KEY,
} from '../names.js';
import { makeStore } from '../page.js';
import { miniDoc, fakeClock, settle } from './dom.mjs';
import * as asks from '../../net/names/asks.js';
import { yearFee } from '../../net/names/rules.js';
import { heightToDate, monthYear } from '../../net/wallet/asks.js';
import { profiles } from '../../net/base/settings.js';
import { makeTopUp } from '../topup.js';

const ME = '0x' + 'ab'.repeat(20);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

// A chain that the test mines by hand, a wallet that submits into it, and a page around them.
function world({ tip = 1000, storage = new Map(), chain = null, network = profiles.test } = {}) {
  const w = chain ?? { tip, txs: new Map(), sent: [], low: false, hang: false, entry: null, balance: null, n: 0, pointed: [] };
  w.mine ??= (count = 1) => {
    for (let i = 0; i < count; i++) {
      w.tip++;
      for (const [id, h] of w.txs) if (h === 0) w.txs.set(id, w.tip);
    }
  };
  // The client as the window hands it: the wallet asks and the node's answers under `wallet`.
  const net = {
    yearFee,
    newSalt: () => String(++w.n).padStart(64, '0'),
    nodeApi: () => ({ tip: async () => w.tip }),
    lookup: async (name) => w.lookup?.(name) ?? { name, why: `Nobody holds ${name}.`, free: true },
    wallet: {
      ...asks,
      heightToDate,
      monthYear,
      rulesAt: async () => null,
      txHeight: async (_node, _a, id) => w.txs.get(id) || null,
      txKnown: async (_node, _a, id) => w.txs.has(id),
      reservation: async () => w.entry,
    },
  };
  const wallet = {
    wallet: () => ({ key: 'k', address: ME }),
    balance: () => w.balance,
    showBalance() {},
    async send(_node, _key, ask, _onWait, o = {}) {
      if (w.low) throw new Error(`Not enough ZEL at ${ME}: writing this costs 0.25 ZEL.`);
      const id = '0x' + String(++w.n).padStart(64, 'f');
      await o.beforeSubmit?.(id);
      w.txs.set(id, 0);
      w.sent.push({ kind: JSON.parse(ask.app.uri).t, id });
      // A window closed while the node answered: the answer never comes back.
      if (w.hang) return new Promise(() => {});
      return id;
    },
  };
  const doc = miniDoc();
  const clock = fakeClock();
  const store = makeStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) });
  // The page's own top-up: costs and balances read in its words, never a stand-in's.
  const real = makeTopUp({ $: doc.$, doc, bridge: {}, store, wallet, doors: {}, clock, loadBuy: () => Promise.reject(new Error('no buying here')) });
  const topup = { ...real, opened: 0, openAdd: () => topup.opened++ };
  const doors = { readingNode: async () => 'http://node', doorList: async () => [] };
  const page = () =>
    makeNames({
      $: doc.$, doc, net, store, clock, now: clock.now, doors, wallet, topup, network,
      onPointed: (name, cid) => w.pointed.push([name, cid]),
    });
  return { w, net, doc, clock, store, storage, page, names: page(), said: () => doc.$('regStatus').textContent };
}

test('the heights that bound each step, and the renewal window', () => {
  // A commit at 1,000: the reveal goes out while the tip is at most 1,007 and must land by 1,008.
  for (const [tip, late] of [[1006, false], [1007, false], [1008, true]]) assert.equal(revealTooLate(1000, tip), late, `reveal at ${tip}`);
  for (const [h, late] of [[1008, false], [1009, true]]) assert.equal(landedTooLate(1000, h), late, `landed at ${h}`);
  // The finalize from 1,011 to 1,026.
  for (const [tip, want] of [
    [1005, { minutes: 12 }],
    [1010, { minutes: 2 }],
    [1011, { now: true }],
    [1026, { now: true }],
    [1027, { late: true }],
  ])
    assert.deepEqual(finalizeWait(1000, tip), want, `finalize at ${tip}`);
  // Paid through epoch 3,000 ends at height 90,000: offered from 46,800 on.
  for (const [tip, due] of [[46_799, false], [46_800, true], [89_000, true]]) assert.equal(renewDue(3000, tip), due, `renew at ${tip}`);
});

test('the name syntax and the tint', () => {
  for (const [text, want] of [
    [' Alice.zel ', 'alice'],
    ['a', 'a'],
    ['a-b9', 'a-b9'],
    ['-a', null],
    ['a-', null],
    ['a_b', null],
    ['a'.repeat(32), 'a'.repeat(32)],
    ['a'.repeat(33), null],
    ['<b>x</b>', null],
    ['', null],
  ])
    assert.equal(nameOf(text), want, text);
  // h = h × 31 + code, kept to 32 bits: "a" is 97; "ab" is 97 × 31 + 98 = 3105.
  assert.equal(tint('a'), 'hsl(97, 45%, 52%)');
  assert.equal(tint('ab'), `hsl(${3105 % 360}, 45%, 52%)`);
  let h = 0;
  const long = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
  for (const c of long) h = Number((BigInt(h) * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n);
  assert.equal(tint(long), `hsl(${h % 360}, 45%, 52%)`);
});

test('a whole registration with a site: each step once, its sentences, and the point', async () => {
  const { w, names, clock, said, store } = world();
  await names.startName('alice', CID);
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit']);
  assert.equal(store.get(REG_KEY).step, 'committed');
  await clock.run(30_000);
  assert.equal(said(), 'Getting alice: step 1 of 3, waiting for it to land…');
  w.mine(); // the commit at 1,001
  await clock.run(30_000 + 1_000);
  assert.equal(store.get(REG_KEY).commitH, 1001);
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit', 'name']);
  assert.equal(store.get(REG_KEY).step, 'revealed');
  w.mine();
  await clock.run(30_000 + 1_000);
  assert.equal(store.get(REG_KEY).step, 'finalize');
  assert.equal(said(), 'Getting alice: step 3 of 3 in about 20 minutes, once nobody can claim it first.');
  w.mine(10); // tip 1,012: from the commit + 11 on
  w.entry = { name: 'alice', owner: ME, pending: true, effectiveHeight: 1001 };
  await clock.run(30_000);
  assert.equal(said(), 'Getting alice: step 3 of 3, paying for the year…');
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit', 'name', 'nfinalize']);
  await clock.run(30_000);
  assert.equal(said(), 'Getting alice: step 3 of 3, waiting for it to land…');
  w.mine();
  w.entry = { name: 'alice', owner: ME, paidThroughEpoch: 9000, profile: { bio: 'x' } };
  await clock.run(30_000);
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit', 'name', 'nfinalize', 'nprofile']);
  assert.equal(said(), '✓ alice is yours, for a year. Putting your site up there…');
  assert.deepEqual(w.pointed, [['alice', CID]]);
  assert.deepEqual(store.get(NAMES_KEY), ['alice']);
  assert.equal(store.get(REG_KEY), null);
  await clock.run(600_000);
  assert.equal(w.sent.length, 4, 'nothing more is sent once done');
});

test('a window closed during a paid step resumes 4 s after the reload and does not pay again', async () => {
  for (const kind of ['ncommit', 'name', 'nfinalize']) {
    const storage = new Map();
    const first = world({ storage });
    const { w } = first;
    w.entry = { name: 'bob', owner: ME, pending: true, effectiveHeight: 1001 };
    w.hang = kind === 'ncommit';
    first.names.startName('bob');
    await settle();
    if (kind !== 'ncommit') {
      w.mine();
      await first.clock.run(31_000);
      w.hang = kind === 'name';
      if (kind === 'nfinalize') {
        w.mine();
        await first.clock.run(31_000);
        w.mine(10);
        w.hang = true;
        await first.clock.run(30_000);
      }
    }
    assert.equal(w.sent.at(-1).kind, kind);
    const before = w.sent.length;
    // The reload: a new page on the same storage and chain; the old page's timers are gone.
    w.hang = false;
    const again = world({ storage: first.storage, chain: w });
    again.names.wire();
    await again.clock.run(4_000);
    assert.equal(w.sent.length, before, `no second ${kind}`);
    assert.equal(again.store.get(REG_KEY).step, { ncommit: 'committed', name: 'revealed', nfinalize: 'finalized' }[kind]);
  }
});

test('an id stored but never submitted is sent again', async () => {
  const { w, names, store, clock } = world();
  store.set(REG_KEY, { name: 'carol', cid: null, salt: '1'.padStart(64, '0'), step: 'commit', at: clock.now(), commitTx: '0x' + 'e'.repeat(64) });
  await names.regTick();
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit']);
  assert.equal(store.get(REG_KEY).commitTx, w.sent[0].id);
});

test('running low pauses with a top-up and tries again after 120 s; other failures after 30 s', async () => {
  const { w, names, clock, said, doc } = world();
  w.low = true;
  await names.startName('dave');
  assert.equal(said(), "Getting dave paused: you've run low. Top up");
  assert.deepEqual(clock.pending(), [120_000]);
  doc.$('regStatus').find((e) => e.tag === 'button').click();
  w.low = false;
  await clock.run(119_000);
  assert.equal(w.sent.length, 0);
  await clock.run(1_000);
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit']);
  assert.equal(w.txs.size, 1);

  const other = world();
  other.net.nodeApi = () => ({ tip: async () => { throw new Error("The node didn't answer."); } });
  await other.names.startName('erin');
  assert.equal(other.said(), "Getting erin: The node didn't answer. Quorvel keeps trying.");
  assert.deepEqual(other.clock.pending(), [30_000]);
  assert.equal(other.store.get(REG_KEY).step, 'commit', 'a failure never drops the registration');
});

// The reveal waits out of the blocks until one past its last height.
function lateReveal(w) {
  const id = w.sent.at(-1).id;
  w.txs.delete(id);
  w.mine(8);
  w.txs.set(id, 0);
  w.mine();
}

test('a reveal that lands late restarts once, then stops', async () => {
  const { w, names, clock, said, store } = world();
  await names.startName('frank');
  w.mine(); // commit at 1,001
  await clock.run(31_000);
  assert.equal(store.get(REG_KEY).step, 'revealed');
  lateReveal(w);
  await clock.run(30_000);
  assert.equal(said(), 'Step 2 landed too late. Trying once more.');
  assert.equal(store.get(REG_KEY).tries, 1);
  assert.equal(store.get(REG_KEY).step, 'commit');
  await clock.run(5_000);
  assert.deepEqual(w.sent.map((s) => s.kind), ['ncommit', 'name', 'ncommit']);
  w.mine();
  await clock.run(31_000);
  lateReveal(w);
  await clock.run(30_000);
  assert.equal(said(), 'Step 2 landed too late. Getting frank stopped here; nothing more is spent. Try again later.');
  assert.equal(store.get(REG_KEY), null);
  const sent = w.sent.length;
  await clock.run(3_600_000);
  assert.equal(w.sent.length, sent);
});

test('the finalize: an earlier committer, already ours, and no reservation yet', async () => {
  for (const [entry, said, step] of [
    [{ owner: '0x' + '12'.repeat(20), pending: true, effectiveHeight: 990 }, "Someone else claimed gail a moment before you did, so it's theirs. Nothing was paid for the name. Try another one.", null],
    [{ owner: ME, effectiveHeight: 1001, paidThroughEpoch: 9000 }, null, 'finalized'],
    [null, 'Getting gail: step 3 of 3, waiting for the network to show step 2…', 'finalize'],
  ]) {
    const x = world({ tip: 1012 });
    x.store.set(REG_KEY, { name: 'gail', cid: null, salt: '2'.padStart(64, '0'), step: 'finalize', at: 0, commitH: 1001 });
    x.w.entry = entry;
    await x.names.regTick();
    if (said) assert.equal(x.said(), said);
    assert.equal(x.store.get(REG_KEY)?.step ?? null, step);
    assert.equal(x.w.sent.length, 0, 'nothing paid');
  }
});

test("a copy that doesn't know where the yearly fee goes spends nothing on a name it couldn't finish", async () => {
  // From the card and from a restart alike: the first two steps would be paid for a last one
  // that can never go out.
  for (const stored of [null, { salt: '3'.padStart(64, '0'), step: 'commit', at: 0, tries: 1 }]) {
    const { w, names, said, store } = world({ network: { ...profiles.test, treasury: null } });
    if (stored) store.set(REG_KEY, { name: 'ivy', cid: CID, ...stored });
    await (stored ? names.regTick() : names.startName('ivy', CID));
    assert.deepEqual(w.sent, []);
    assert.equal(store.get(REG_KEY), null);
    assert.equal(
      said(),
      "Getting ivy stopped before it began: this copy of Quorvel doesn't know where the name service takes its fees, so nothing is spent.",
    );
  }
});

test('the card follows the registration: once it stops or is lost, the card no longer says it is getting the name', async () => {
  const INVITE = 'So people can find you and write to you. You can put a site on it too, whenever you like.';
  const cases = [
    ['stopped after a second restart', { salt: '4'.padStart(64, '0'), step: 'committed', at: -3_600_000, commitTx: '0x' + 'e'.repeat(64), tries: 1 }, null, /stopped here; nothing more is spent/],
    ['claimed first by someone else', { salt: '5'.padStart(64, '0'), step: 'finalize', at: 0, commitH: 1001 }, { owner: '0x' + '12'.repeat(20), pending: true, effectiveHeight: 990 }, /^Someone else claimed heron/],
  ];
  for (const [what, stored, entry, said] of cases) {
    const x = world({ tip: 1012 });
    x.store.set(REG_KEY, { name: 'heron', cid: null, ...stored });
    x.w.entry = entry;
    x.names.renderMyName();
    assert.match(x.doc.$('myNameSaid').textContent, /^Getting heron\. It takes about 25 minutes/, what);
    assert.equal(x.doc.$('myNameForm').hidden, true);
    await x.names.regTick();
    assert.equal(x.store.get(REG_KEY), null, what);
    assert.match(x.said(), said, what);
    assert.equal(x.doc.$('nameCard').hidden, false, what);
    assert.equal(x.doc.$('myNameForm').hidden, false, what);
    assert.equal(x.doc.$('myNameSaid').textContent, INVITE, what);
  }
});

test('the card: a free name asks twice, a short balance offers a top-up, then it starts', async () => {
  const { w, names, doc, store } = world();
  doc.$('myName').value = ' Hazel.zel ';
  await names.submitCard();
  assert.equal(doc.$('myNameGo').textContent, 'Get hazel');
  const fee = yearFee('hazel', 1030);
  const posts = (u) => (u / 25_000_000n).toLocaleString('en-US');
  assert.equal(doc.$('myNameSaid').textContent, `hazel is free. Make it yours for a year, for about ${posts(fee + 75_000_000n)} posts' worth. It takes about 25 minutes while Quorvel is open.`);
  w.balance = fee;
  await names.submitCard();
  assert.equal(doc.$('myNameSaid').textContent, `That needs about ${posts(fee + 100_000_000n)} posts' worth, and you have about ${posts(fee)} posts left. Top up`);
  w.balance = 25_000_000n;
  await names.submitCard();
  assert.match(doc.$('myNameSaid').textContent, /, and you have about 1 post left\. Top up$/);
  assert.equal(w.sent.length, 0);
  w.balance = fee + 100_000_000n;
  await names.submitCard();
  assert.equal(store.get(REG_KEY).name, 'hazel');
  assert.equal(doc.$('myNameGo').textContent, 'Check');
  assert.equal(doc.$('myNameForm').hidden, true);

  const x = world();
  x.w.lookup = (name) => ({ name, owner: '0x' + '99'.repeat(20) });
  x.doc.$('myName').value = 'taken';
  await x.names.submitCard();
  assert.equal(x.doc.$('myNameSaid').textContent, 'taken is taken. Try another.');
  x.doc.$('myName').value = 'a_b';
  await x.names.submitCard();
  assert.equal(x.doc.$('myNameSaid').textContent, 'Names are letters, digits and dashes.');
});

test('renewal: a name that runs out within two months is offered a year, its fee told in posts', async () => {
  // Paid through epoch 100 ends at height 3,000; the tip at 1,000 is well inside two months.
  const { w, names, store, said, doc } = world();
  store.set(NAMES_KEY, ['kim']);
  w.lookup = (name) => ({ name, owner: ME, until: 100 });
  assert.equal(await names.namesDue(), 'kim');
  const fee = yearFee('kim', 1030);
  const button = doc.$('regStatus').find((e) => e.tag === 'button');
  assert.equal(button.textContent, `Add a year (${(fee / 25_000_000n).toLocaleString('en-US')} posts' worth)`);
  assert.match(said(), /^kim is yours until \w+ \d{4}\. Add a year \(/);
  // a second press while the first goes out pays for no second year
  button.click();
  button.click();
  await settle();
  assert.equal(said(), '✓ kim has another year.');
  assert.deepEqual(w.sent.map((s) => s.kind), ['nrenew']);
});

test('the shown name: two asks for a name not yet own, stored before they go out', async () => {
  const { w, names, doc, store, net } = world();
  net.namesOf = async () => ({ names: [{ name: 'ivy', own: true }, { name: 'jay', own: false }], shown: 'ivy' });
  names.openMe();
  await names.loadMine();
  names.renderMe();
  assert.equal(doc.$('meSaid').textContent, "Pick the one you'd like to be.");
  doc.$('meNames').find((b) => b.textContent === 'jay').click();
  assert.equal(doc.$('meSaid').textContent, "Be jay everywhere? It's 2 posts' worth. Show me as jay");
  doc.$('meSaid').find((b) => b.tag === 'button').click();
  await settle();
  assert.deepEqual(w.sent.map((s) => s.kind), ['nset', 'nset']);
  assert.deepEqual(store.get(SHOWN_KEY).txs, w.sent.map((s) => s.id));
  assert.equal(store.get(NAMES_KEY)[0], 'jay');
  assert.equal(doc.$('meSaid').textContent, "You're jay now. Other people see it in a few minutes.");
  await names.showAs('jay');
  assert.equal(w.sent.length, 2, 'a pending choice sends nothing more');
});
