// The letters' writes through the client's real batched write, against the in-memory node: a
// first record whose answer is lost, taken by the node or not, is asked about and paid once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from '../../net/index.js';
import { profiles } from '../../net/base/settings.js';
import { UNKNOWN_TEXT } from '../../net/node/write.js';
import { makeLetters } from '../letters.js';
import { makeDiary } from '../diary.js';
import { makeDom, memoryStorage } from './letters-dom.mjs';
import { ledger } from './ledger.mjs';

const ZEL = 100_000_000n;
const bare = (id) => String(id).toLowerCase().replace(/^0x/, '');

function fakeClock(start = Date.UTC(2026, 5, 1, 12)) {
  const timers = [];
  const c = {
    t: start,
    now: () => c.t,
    setTimeout: (fn, ms) => (timers.push({ at: c.t + ms, fn }), timers.length),
    clearTimeout: (id) => timers[id - 1] && (timers[id - 1].done = true),
    setInterval: () => 0,
  };
  return c;
}

// The node: the in-memory one, whose submit can lose its answer once, after taking the write
// (`after`) or before it (`before`), as a dropped connection does. Every write it takes goes
// into a block at once, so that a batch's later records follow without waiting.
function node() {
  const L = ledger();
  const submit = L.api.submit;
  L.drop = null;
  L.asked = 0;
  L.api.submit = async (tx) => {
    const drop = L.drop;
    L.drop = null;
    if (drop === 'before') throw new TypeError('Load failed');
    const id = await submit(tx);
    if (drop === 'after') throw new TypeError('Load failed');
    L.mine();
    return id;
  };
  const pool = L.api.mempoolTxids;
  L.api.mempoolTxids = async () => (L.asked++, pool());
  return L;
}

const windows = new Set();
async function settle() {
  await new Promise((r) => setTimeout(r, 5));
  for (let i = 0; i < 4000 && [...windows].some((w) => w.letters.busy || w.letters.state.checking); i++) await new Promise((r) => setTimeout(r, 5));
}

// One person's window over the node: the letters and the diary, the real client's letters
// namespace, records read from the node's activity.
function windowOf(L, key, people, { names = {}, clock = fakeClock() } = {}) {
  const doc = makeDom(['lettersBox', 'diaryBox']);
  const held = { ...key, address: key.address.toLowerCase() };
  const wallet = { wallet: () => held, loadWallet: async () => held, showBalance() {} };
  const recordReader = () => async (domain, from, to) => {
    const all = [];
    for (const p of people) all.push(...(await L.api.activity(p.address)));
    return all
      .filter((a) => a.domain === domain && a.height > 0 && a.height >= from && a.height <= to)
      .map((a, pos) => ({ id: bare(a.txid), proposer: a.address, uri: a.uri, height: a.height, pos }));
  };
  const net = {
    ...client,
    nodeApi: (n) => (typeof n === 'string' ? client.nodeApi(n) : n),
    letters: { ...client.letters, recordReader, liveDoorsFor: async () => [] },
  };
  const logs = [];
  const $ = (id) => doc.getElementById(id);
  const letters = makeLetters({
    $, doc, net, storage: memoryStorage(), clock, wallet, network: profiles.test,
    console: { warn: (...a) => logs.push(a.join(' ')) },
    topup: { openAdd() {} },
    doors: { readingNode: async () => L.api, doorList: async () => [] },
    lookup: async (t) => (names[t] ? { owner: names[t] } : { why: `Nobody holds ${t}.` }),
    myName: () => null,
    onChecked: () => diary.draw(),
  });
  const diary = makeDiary({ $, doc, net, storage: memoryStorage(), clock, wallet, letters });
  letters.start();
  diary.start();
  const win = { $, letters, diary, clock, logs, address: held.address, view: () => $('lettersView'), status: () => $('lettersStatus').textContent };
  windows.add(win);
  return win;
}

async function write(win, to, subject, body) {
  win.letters.openWrite();
  await win.$('writeTo').type(to);
  await win.$('writeSubject').type(subject);
  await win.$('writeBody').type(body);
  await win.view().all((e) => e.tag === 'form')[0].fire('submit');
  await settle();
}

async function checkGroup(win, name, withWho) {
  await win.letters.tab('groups');
  await win.$('startGroupBtn').click();
  await win.$('groupName').type(name);
  await win.$('groupWith').type(withWho);
  await win.$('groupGo').click();
  await settle();
}

// The node takes the first record and the connection drops, or drops before it: the window
// says it is checking, counts the write as on its way and offers nothing again; ten minutes on
// it asks the node, and the write ends up on the network once, its records each written once.
test("a first record whose answer was lost is asked about, shown as on its way, and written once", async () => {
  const ofDomain = (L, domain, from) => L.submitted.slice(from).filter((tx) => tx.app?.domain === domain);
  const cases = [
    {
      what: 'a letterbox', alone: true, records: 4, domain: client.letters.LETTERBOX,
      async go(ann) {
        await ann.$('openBoxBtn').click();
        await settle();
      },
      async meanwhile(ann, L) {
        ann.letters.draw();
        assert.match(ann.view().textContent, /Your letterbox is opening/);
        assert.equal(ann.$('openBoxBtn'), null, 'not offered again');
        const n = L.submitted.length;
        await ann.letters.openBox();
        assert.equal(L.submitted.length, n, 'a press writes nothing');
      },
      whole(ann, bob, L) {
        const boxes = client.letters.letterboxes(L.submitted.filter((tx) => tx.app?.domain === client.letters.LETTERBOX).map((tx, i) => ({ id: String(i), proposer: ann.address, uri: tx.app.uri, height: 1, pos: i })));
        assert.equal(new Set(ofDomain(L, client.letters.LETTERBOX, 0).map((tx) => tx.app.uri.split('.')[1])).size, 1, 'one letterbox');
        assert.ok(boxes.get(ann.address));
        ann.letters.draw();
        assert.match(ann.view().textContent, /No letters yet/);
      },
    },
    {
      what: 'a letter', records: 1, domain: client.letters.LETTERS,
      async prep(ann, bob) {
        await write(ann, 'bob', 'Hello', 'the first');
        await bob.letters.check();
      },
      go: (ann) => write(ann, 'bob', 'Again', 'the second'),
      meanwhile: (ann) => assert.match(ann.view().textContent, /Sending.*Again/, 'shown as sent'),
      whole: (ann, bob) => assert.equal(bob.letters.held().filter((x) => x.subject === 'Again' && !x.pending).length, 1),
    },
    {
      what: 'a group message', records: 1, domain: client.letters.LETTERS,
      async prep(ann, bob) {
        await checkGroup(ann, 'Tea club', 'bob');
        await ann.$('groupGo').click();
        await settle();
        await ann.letters.check();
        await bob.letters.check();
      },
      async go(ann) {
        await ann.$('groupText').type('Tea at four?');
        await ann.$('groupSend').click();
        await settle();
      },
      meanwhile: (ann) => assert.equal(ann.$('groupText').value, '', 'taken from the box as said'),
      whole: (ann, bob) => assert.equal(bob.letters.held().filter((x) => x.group && x.body === 'Tea at four?').length, 1),
    },
    {
      what: 'the group form', records: 5, domain: client.letters.LETTERS,
      prep: (ann) => checkGroup(ann, 'Tea club', 'bob'),
      async go(ann) {
        await ann.$('groupGo').click();
        await settle();
      },
      meanwhile: (ann) => assert.match(ann.view().textContent, /The invitations are on their way/, 'the group shown as started'),
      whole: (ann, bob) => assert.equal(bob.letters.groups.rows().length, 1),
    },
    {
      what: 'a diary entry', records: 1, domain: client.letters.LETTERS, line: 'diaryStatus',
      async go(ann) {
        await ann.$('diaryText').type('A quiet day.');
        await ann.diary.keepIt();
      },
      meanwhile: (ann) => assert.equal(ann.$('diaryText').value, '', 'kept as on its way'),
      whole: (ann) => assert.equal(ann.letters.held().filter((x) => x.conversation === 'diary' && x.body === 'A quiet day.' && !x.pending).length, 1),
    },
  ];
  for (const c of cases) {
    for (const drop of ['after', 'before']) {
      const what = `${c.what}, the node ${drop === 'after' ? 'took it' : "didn't take it"}`;
      const L = node();
      const [a, b] = [client.newKey(), client.newKey()];
      for (let i = 0; i < 6; i++) L.fund(a.address, 2n * ZEL);
      L.fund(b.address, 2n * ZEL);
      const clock = fakeClock();
      const ann = windowOf(L, a, [a, b], { names: { bob: b.address.toLowerCase() }, clock });
      const bob = windowOf(L, b, [a, b]);
      if (!c.alone) {
        await ann.letters.openBox();
        await bob.letters.openBox();
        await ann.letters.check();
        await bob.letters.check();
      }
      await c.prep?.(ann, bob);
      const from = L.submitted.length;
      L.drop = drop;
      await c.go(ann);
      assert.equal(ofDomain(L, c.domain, from).length, drop === 'after' ? 1 : 0, `${what}: the first record only`);
      assert.equal(ann.$(c.line ?? 'lettersStatus').textContent, UNKNOWN_TEXT, `${what}: checking, not failed`);
      await c.meanwhile(ann, L);
      // Before its ten minutes nothing is sent again; then the node is asked.
      clock.t += 5 * 60_000;
      await ann.letters.check();
      assert.equal(ofDomain(L, c.domain, from).length, drop === 'after' ? 1 : 0, `${what}: nothing sent within ten minutes`);
      clock.t += 6 * 60_000;
      const asked = L.asked;
      await ann.letters.check();
      assert.ok(L.asked > asked, `${what}: the node asked`);
      L.mine();
      await ann.letters.check();
      await bob.letters.check();
      clock.t += 11 * 60_000;
      await ann.letters.check();
      const sent = ofDomain(L, c.domain, from);
      assert.equal(sent.length, c.records, `${what}: each record written once`);
      assert.equal(new Set(sent.map((tx) => tx.app.uri)).size, c.records, what);
      await bob.letters.check();
      c.whole(ann, bob, L);
      windows.delete(ann);
      windows.delete(bob);
    }
  }
});
