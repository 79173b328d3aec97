// Site asks in the main window: the budget of an allowed site, what is always asked, the
// reply's cases, the queue's turns between sites and an ask that outlives its time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeAsks, DAY_MS, T } from '../asks.js';
import { makeStore } from '../page.js';
import { fakeBridge } from './fakes.mjs';
import * as walletAsks from '../../net/wallet/asks.js';
import * as pageRules from '../../net/pages/rules.js';
import { zelText } from '../../net/base/units.js';
import { recordHash } from '../../net/names/records.js';
import { postsOf, postsWords } from '../topup.js';

const ZEL = 100_000_000n;
const KEY = '0x' + '11'.repeat(32);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((r) => setImmediate(r));
};

// Elements that keep their children, for the settings row.
function fakeDoc() {
  const els = new Map();
  const node = (tag) => {
    const handlers = {};
    return {
      tag, textContent: '', hidden: false, children: [], set innerHTML(v) { throw new Error(`innerHTML set to ${v}`); },
      replaceChildren(...c) { this.children = c; this.textContent = c.map((x) => x.textContent).join(''); },
      addEventListener: (type, fn) => (handlers[type] = fn),
      fire: (type) => handlers[type]?.({ preventDefault() {} }),
    };
  };
  const doc = {
    getElementById: (id) => (els.has(id) ? els.get(id) : els.set(id, node('div')).get(id)),
    createElement: node,
    createTextNode: (text) => ({ textContent: text }),
  };
  doc.$ = doc.getElementById;
  return doc;
}

// `readRules`: stands in for the node's answer to a read of its rules, when a test holds it.
function setup({ balance = 10n * ZEL, price = null, allowed = null, store: stored = {}, start = Date.UTC(2025, 0, 1, 23, 30), readRules = null } = {}) {
  let t = start;
  const timers = new Set();
  const clock = {
    setTimeout(fn, ms) {
      const timer = { at: t + ms, fn };
      timers.add(timer);
      return timer;
    },
    clearTimeout: (timer) => timers.delete(timer),
  };
  const storage = new Map();
  storage.getItem = (k) => (Map.prototype.has.call(storage, k) ? Map.prototype.get.call(storage, k) : null);
  storage.setItem = (k, v) => Map.prototype.set.call(storage, k, v);
  const store = makeStore(storage);
  if (allowed) store.set('quorvel.allowed', allowed);
  for (const [k, v] of Object.entries(stored)) store.set(k, v);
  const questions = [];
  const replies = [];
  const bridge = fakeBridge({
    answer_ask: () => null,
    show_ask: (a) => void questions.push(a.ask),
    ask_reply: (a) => void replies.push(a.reply),
  });
  const sent = [];
  let rules = price === null ? null : { newRules: true, minFeeTx: price };
  const wallet = {
    wallet: () => ({ key: KEY, address: '0x' + 'ab'.repeat(20), secret: null }),
    loadWallet: async () => {},
    send: async (node, key, ask, onWait) => {
      sent.push({ node, ask, onWait });
      return '0x' + String(sent.length).padStart(64, '0');
    },
    balance: () => balance,
    showBalance: () => {},
  };
  const opened = [];
  const post = () => (rules?.newRules ? rules.minFeeTx : 25_000_000n);
  const topup = {
    openAdd: () => opened.push(1),
    postsSaid: (units) => postsWords(postsOf(units, post())),
  };
  const net = {
    wallet: walletAsks,
    pages: { ...pageRules, talkOf: async () => [], copiesOf: async () => [] },
    zelText,
    recordHash,
    nodeApi: () => ({ rules: async () => (readRules ? readRules(rules) : rules), tip: async () => 150_000 }),
  };
  const doc = fakeDoc();
  const asks = makeAsks({
    bridge, net, store, doc, $: doc.$, fetch: null, wallet, topup, clock,
    now: () => t,
    doors: { readingNode: async () => 'http://127.0.0.1:9' },
  });
  let nextId = 1;
  const w = {
    asks, bridge, store, sent, opened, questions, replies, doc,
    setPrice: (p) => (rules = { newRules: true, minFeeTx: p }),
    ask: (kind, body, site = 'guestbook') => bridge.emit('site-ask', { id: nextId++, kind, site, body }),
    reply: (r) => bridge.emit('ask-reply', r),
    answers: () => bridge.of('answer_ask').map((c) => c.args),
    async advance(ms) {
      t += ms;
      for (const timer of [...timers].sort((a, b) => a.at - b.at)) {
        if (timer.at <= t) {
          timers.delete(timer);
          timer.fn();
        }
      }
      await settle();
    },
  };
  return w;
}

const write = (uri = 'hello', more = {}) => ({
  app: { kind: 'propose', domain: 'guestbook.posts', uri, payloadHash: 'ab'.repeat(32) },
  fee: '25000000',
  ...more,
});
const keep = () => ({
  app: { kind: 'propose', domain: 'zel.keep', uri: 'ipfs://' + CID, payloadHash: 'cd'.repeat(32) },
  fee: '25000000',
  burn: '25000000',
});

// The budget: four posts' worth a rolling day at the price of the moment, counted in units.
const budgetRows = [
  ['0.25 ZEL: four go, the fifth is asked', 25_000_000n, [[0, 4, 1]]],
  ['one unit a post', 1n, [[0, 4, 1]]],
  ['0.33333333 ZEL', 33_333_333n, [[0, 4, 1]]],
  // Rolling, not by the calendar: two at 23:30 and two at 00:30 fill the day; a day after
  // the first two, two more go.
  ['across midnight', 25_000_000n, [[0, 2, 0], [3_600_000, 2, 1], [DAY_MS - 3_600_000, 2, 1]]],
  // Three at 0.1 then the price goes to 0.15: 0.3 + 0.15 + 0.15 = 0.6 is the budget exactly,
  // which adding ZEL as floats would miss.
  ['a price change', 10_000_000n, [[0, 3, 0], [1000, 2, 1, 15_000_000n]]],
];

for (const [what, price, steps] of budgetRows) {
  test(`budget: ${what}`, async () => {
    const w = setup({ price, allowed: { guestbook: { since: 0, spent: [] } } });
    for (const [later, free, asked, newPrice] of steps) {
      await w.advance(later);
      if (newPrice) w.setPrice(newPrice);
      const before = { sent: w.sent.length, asked: w.questions.length };
      for (let i = 0; i < free + asked; i += 1) {
        w.ask('write', write(`post ${i}`));
        await settle();
      }
      assert.equal(w.sent.length - before.sent, free, `${what}: sent without asking`);
      assert.equal(w.questions.length - before.asked, asked, `${what}: asked`);
      // The one asked is declined, so that the day's spending stays what was sent.
      for (let i = 0; i < asked; i += 1) {
        w.reply({ id: w.questions.at(-1 - i).id, allow: false, always: false });
        await settle();
      }
    }
  });
}

test('a keep record from an allowed site is always asked, without "always"', async () => {
  const w = setup({ allowed: { guestbook: { since: 0, spent: [] } } });
  w.ask('write', keep());
  await settle();
  assert.equal(w.sent.length, 0);
  assert.equal(w.questions.length, 1);
  const q = w.questions[0];
  assert.equal(q.title, 'guestbook asks to keep a site up');
  assert.equal(q.always, '');
  assert.equal(q.what, "Keep the site bafybeigdyrz… up for 2 more years, 2 posts' worth");
  assert.equal(q.cost, 'It costs 0.5 ZEL.');
  // Allowing it with "always" (a forged reply) still doesn't allow the site for keeps.
  w.reply({ id: q.id, allow: true, always: true });
  await settle();
  assert.equal(w.sent.length, 1);
  w.ask('write', keep());
  await settle();
  assert.equal(w.questions.length, 2);
});

test('a live topic of 65 characters is refused before a question', async () => {
  const w = setup();
  w.ask('live', { topic: 'a'.repeat(65), pub: '02' + '11'.repeat(32) });
  await settle();
  assert.equal(w.questions.length, 0);
  assert.deepEqual(w.answers(), [{ id: 1, error: "That isn't a topic." }]);
});

test('short with always: Top up is offered, no always; its reply opens the top-up', async () => {
  const w = setup({ balance: 10_000_000n });
  w.ask('write', write());
  await settle();
  const q = w.questions[0];
  assert.equal(q.short, true);
  assert.equal(q.balance, T.low);
  assert.equal(q.always, "Allow guestbook without asking, up to 4 posts' worth a day");
  w.reply({ id: q.id, allow: false, add: true });
  await settle();
  assert.equal(w.opened.length, 1);
  assert.equal(w.sent.length, 0);
  assert.deepEqual(w.answers(), [{ id: 1, error: 'Not enough ZEL: this needs 0.25 ZEL. Topping up in Quorvel.' }]);
});

test('the question of a write with enough coin, and Allow with always allows the site', async () => {
  const w = setup();
  w.ask('write', write());
  await settle();
  assert.deepEqual(w.questions[0], {
    id: 1,
    title: 'guestbook asks to write',
    what: 'Write "hello"',
    cost: 'It costs 0.25 ZEL.',
    balance: 'You have enough for about 40 posts.',
    short: false,
    always: "Allow guestbook without asking, up to 4 posts' worth a day",
  });
  w.reply({ id: 1, allow: true, always: true });
  await settle();
  assert.deepEqual(w.answers(), [{ id: 1, ok: { txid: '0x' + '1'.padStart(64, '0') } }]);
  assert.equal(w.store.get('quorvel.allowed').guestbook.spent[0].units, '25000000');
  // The row in the key's settings, and its "stop".
  const row = w.doc.$('allowedList');
  assert.equal(w.doc.$('allowedRow').hidden, false);
  assert.equal(row.textContent, 'guestbook stop');
  row.children.at(-1).fire('click');
  assert.deepEqual(w.store.get('quorvel.allowed'), {});
  assert.equal(w.doc.$('allowedRow').hidden, true);
});

test('a post is asked as "Post about …", never with always, its text quoted', async () => {
  const w = setup({ allowed: { [CID]: { since: 0, spent: [{ at: Date.UTC(2025, 0, 1, 23), units: '100000000' }] } } });
  w.ask('talk', { url: 'https://www.example.com/news/?utm_source=x', text: '  <b>hi</b> & bye  ' }, CID);
  await settle();
  const q = w.questions[0];
  assert.equal(q.title, 'Post about example.com/news');
  assert.equal(q.what, '“<b>hi</b> & bye”. Everyone can read it, and it can\'t be deleted.');
  assert.equal(q.cost, 'It costs 0.25 ZEL.');
  assert.equal(q.always, '');
});

test('a close declines the ask shown and the next is handled; a decline is 403 Declined', async () => {
  const w = setup();
  w.ask('write', write('one'));
  w.ask('write', write('two'));
  await settle();
  assert.equal(w.questions.length, 1);
  w.reply({ closed: true });
  await settle();
  assert.equal(w.questions.length, 2);
  assert.equal(w.questions[1].what, 'Write "two"');
  w.reply({ id: 2, allow: false, always: false });
  await settle();
  assert.deepEqual(w.answers(), [{ id: 1, error: T.declined }, { id: 2, error: T.declined }]);
  assert.equal(w.sent.length, 0);
});

test('a mute and a read are answered while a write waits for the person', async () => {
  const w = setup();
  w.ask('write', write());
  await settle();
  w.ask('talk', { mute: '0xABCDEF' }, CID);
  w.ask('talk', { url: 'https://example.com/' }, CID);
  await settle();
  const answered = w.answers();
  assert.deepEqual(answered[0], { id: 2, ok: { ok: true } });
  assert.equal(answered[1].id, 3);
  assert.equal(answered[1].ok.page, 'example.com');
  assert.deepEqual(w.store.get('quorvel.muted'), ['0xabcdef']);
  assert.equal(w.questions.length, 1);
});

test('a late Allow signs nothing: the shown ask ends at its time and the window is told', async () => {
  const w = setup();
  w.asks.useDeadline(60_000);
  w.ask('write', write('shown'));
  w.ask('write', write('queued'));
  await settle();
  // Its end comes (less the margin for sending), the window is told and the next is shown.
  await w.advance(60_000);
  assert.deepEqual(w.replies, [{ id: 1, allow: false, gone: true }]);
  // The second ask came at the same moment: its time is up too, so it is dropped unshown.
  assert.equal(w.questions.length, 1);
  // The person presses Allow on what the window still showed: nothing is signed.
  w.reply({ id: 1, allow: true, always: true });
  await settle();
  assert.equal(w.sent.length, 0);
  assert.equal(w.store.get('quorvel.allowed'), null);
});

test('a late Allow signs nothing: a reply inside the margin, and change that comes too late', async () => {
  const w = setup();
  w.asks.useDeadline(100_000);
  w.ask('write', write());
  await settle();
  await w.advance(95_000);
  assert.equal(w.replies.length, 1, 'the question ended 10 s before the native side answers');
  w.reply({ id: 1, allow: true, always: false });
  await settle();
  assert.equal(w.sent.length, 0);
  // Sent in time, but the wait for change would run past the end: the send is stopped.
  w.ask('write', write());
  await settle();
  w.reply({ id: 2, allow: true, always: false });
  await settle();
  assert.equal(w.sent.length, 1);
  assert.doesNotThrow(() => w.sent[0].onWait());
  // A wait for change that would end inside the margin is not started.
  await w.advance(75_000);
  assert.throws(() => w.sent[0].onWait(), { message: T.late });
});

test('an allowed write whose time runs out while the node is read is never sent', async () => {
  let answerRules = null;
  const w = setup({
    allowed: { guestbook: { since: 0, spent: [] } },
    readRules: (rules) => new Promise((resolve) => (answerRules = () => resolve(rules))),
  });
  w.asks.useDeadline(60_000);
  w.ask('write', write());
  await settle();
  assert.ok(answerRules, 'the rules are being read');
  // The node answers only once the ask's time is up, less the margin for sending.
  await w.advance(55_000);
  answerRules();
  await settle();
  assert.equal(w.questions.length, 0, 'allowed: nothing asked');
  assert.equal(w.sent.length, 0);
  assert.deepEqual(w.store.get('quorvel.allowed').guestbook.spent, []);
});

test("one site can't starve another: sites take turns, oldest first, and the count of waiting asks shows", async () => {
  const w = setup();
  for (let i = 0; i < 5; i += 1) w.ask('write', write(`flood ${i}`), 'flood');
  w.ask('write', write('quiet'), 'quiet');
  await settle();
  assert.equal(w.questions[0].balance, 'You have enough for about 40 posts. 5 more asks wait.');
  const order = [];
  for (let i = 0; i < 6; i += 1) {
    const q = w.questions.at(-1);
    order.push(q.what);
    w.reply({ id: q.id, allow: false, always: false });
    await settle();
  }
  assert.deepEqual(order, ['Write "flood 0"', 'Write "quiet"', 'Write "flood 1"', 'Write "flood 2"', 'Write "flood 3"', 'Write "flood 4"']);
  // Each answered once.
  assert.deepEqual(w.answers().map((a) => a.id).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6]);
});

test('text stays text: a hostile site name and uri reach the question and the row as plain text', async () => {
  const site = '<img src=x onerror=alert(1)>';
  const w = setup();
  w.ask('write', write('<script>alert(2)</script>'), site);
  await settle();
  const q = w.questions[0];
  assert.equal(q.title, `${site} asks to write`);
  assert.equal(q.what, 'Write "<script>alert(2)</script>"');
  w.reply({ id: 1, allow: true, always: true });
  await settle();
  // The fake elements throw on innerHTML: the row is built from text nodes.
  assert.equal(w.doc.$('allowedList').textContent, `${site} stop`);
});

test('a prove is answered at once with the proof or its own error', async () => {
  const w = setup();
  w.ask('write', write());
  w.ask('prove', { authHash: '0x' + '22'.repeat(32) });
  w.ask('prove', { authHash: '0x1234' });
  await settle();
  const [good, bad] = w.answers();
  assert.match(good.ok.sig, /^0x[0-9a-f]{130}$/);
  assert.deepEqual(bad, { id: 3, error: 'bad trade' });
});

test('live: asked once with "Don\'t ask again", then granted without a question', async () => {
  const w = setup();
  const pub = '02' + '79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798';
  w.ask('live', { topic: 'chat', pub }, 'cafe');
  await settle();
  assert.equal(w.questions[0].title, "cafe asks to show that you're there");
  assert.equal(w.questions[0].always, "Don't ask again for cafe");
  assert.equal(w.questions[0].cost, undefined, 'nothing is spent: no cost line');
  w.reply({ id: 1, allow: true, always: true });
  await settle();
  w.ask('live', { topic: 'chat', pub }, 'cafe');
  await settle();
  assert.equal(w.questions.length, 1);
  assert.equal(w.answers().filter((a) => a.ok).length, 2);
  assert.equal(w.doc.$('allowedList').textContent, "cafe, to show you're there stop");
});
