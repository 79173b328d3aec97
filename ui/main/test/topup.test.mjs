// Top-up by card: posts, when the next top-up is added, currency and amounts, the progress
// dialog's states, paying, and the watch that trades what arrived.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeTopUp, postsOf, postsWords, settlesText, currencyOf, amountsFor, STATES, SETTLES_MS, WATCH_FOR_MS, isShortage } from '../topup.js';
import { makeStore } from '../page.js';
import { fakeDoc, fakeBridge, memoryStorage, fakeClock } from './fakes.mjs';

const settle = async (n = 50) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

test('posts and postsSaid: exact units, and the tolerance of a ZEL figure', () => {
  const cases = [
    [0n, 0, '0 posts'],
    [25_000_000n, 1, '1 post'],
    [24_999_999n, 0, '0 posts'],
    [25_000_000_000n, 1000, '1,000 posts'],
    [0.2499999999, 1, '1 post'],
    [0.24, 0, '0 posts'],
    [250, 1000, '1,000 posts'],
    [-1n, 0, '0 posts'],
  ];
  for (const [amount, n, said] of cases) {
    assert.equal(postsOf(amount), n, String(amount));
    assert.equal(postsWords(postsOf(amount)), said, String(amount));
  }
  // Under the node's price, say 0.001 ZEL a post.
  assert.equal(postsOf(1_000_000n, 100_000n), 10);
});

test('settlesIn: minutes left, a few minutes, within the hour', () => {
  const now = 10_000_000;
  const cases = [
    ['no record', null, 'within the hour'],
    ['0 s left', now - SETTLES_MS, 'in a few minutes'],
    ['89 s left', now - SETTLES_MS + 89_000, 'in a few minutes'],
    ['91 s left', now - SETTLES_MS + 91_000, 'in about 2 minutes'],
    ['40 min left', now, 'in about 40 minutes'],
    ['30 min after', now - 1_800_000, 'in about 10 minutes'],
    ['45 min after', now - 2_700_000, 'in a few minutes'],
    ['an hour after', now - 3_600_000, 'within the hour'],
  ];
  for (const [what, at, said] of cases) assert.equal(settlesText(at, now), said, what);
});

test('currency by time zone, and amounts limited by the market', () => {
  for (const [zone, cur] of [['Europe/Berlin', 'eur'], ['Europe/London', 'eur'], ['America/New_York', 'usd'], ['UTC', 'usd'], [undefined, 'usd']]) {
    assert.equal(currencyOf(zone), cur, String(zone));
  }
  const cases = [
    ['eur, most 12', 12, 'eur', 10, [5, 10], 10],
    ['eur, most 6', 6, 'eur', 10, [5], 5],
    ['usd, most 12', 12, 'usd', 20, [5, 10], 10],
    ['market unread', 0, 'eur', 10, [5, 10, 20], 10],
    ['nothing fits', 3, 'usd', 10, [5, 10, 20], 10],
    ['usd, most 20', 20, 'usd', 20, [5, 10, 20], 20],
  ];
  for (const [what, most, cur, chosen, offered, now] of cases) assert.deepEqual(amountsFor(most, cur, chosen), { offered, chosen: now }, what);
});

function topUpPage({ buyer = {}, zone = 'Europe/Berlin', storage = memoryStorage(), reduced = true } = {}) {
  const doc = fakeDoc();
  const bridge = fakeBridge({ buy_link: (a) => `https://pay.test/?to=${a.address}&amount=${a.amount}&cur=${a.currency}` });
  const clock = fakeClock();
  const store = makeStore(storage);
  const logs = [];
  const balances = [];
  const wallet = {
    w: { key: '0x' + '11'.repeat(32), address: '0x' + '22'.repeat(20), secret: null },
    wallet() {
      return this.w;
    },
    loadWallet: async () => wallet.w,
    postUnits: () => 25_000_000n,
    showBalance: () => balances.push(clock.t),
    say: (t) => (doc.$('walletStatus').textContent = t),
  };
  let made = null;
  const mod = {
    ethAddress: () => '0xEeEe000000000000000000000000000000000001',
    market: async () => ({ price: 0.05, most: 12 }),
    busy: async () => false,
    buy: async () => ({ state: 'nothing' }),
    why: (e) => `why: ${e.message}`,
    ...buyer,
  };
  let loads = 0;
  const t = makeTopUp({
    $: doc.$, doc, bridge, store, clock, wallet, now: () => clock.t, log: (...a) => logs.push(a.join(' ')),
    doors: { readingNode: async () => 'http://node.test' },
    timeZone: () => zone,
    reducedMotion: () => reduced,
    random: () => 0.5,
    buyOptions: { storage },
    loadBuy: async () => (loads++, { makeBuy: (o) => ((made = o), mod) }),
  });
  t.wire();
  return { t, doc, $: doc.$, bridge, clock, store, storage, logs, balances, mod, loads: () => loads, made: () => made };
}

test('the progress dialog in each state', () => {
  const p = topUpPage();
  p.store.set('quorvel.toppedUp', p.clock.t - 1_800_000);
  const cases = [
    ['waiting', 'Waiting for your payment', STATES.waiting.text(), 'slow', 'Close'],
    ['queued', 'Payment received', "Your last top-up is still settling, so this one waits its turn: it's added by itself, in about 10 minutes. You can close this.", 'slow', 'Close'],
    ['trading', 'Payment received', 'Topping up…', 'fast', 'Close'],
    ['later', 'Almost there', "It's taking a little longer than usual. Quorvel keeps trying by itself, and nothing is lost.", 'slow', 'Close'],
    ['done', "You're topped up", 'Ready to use in a minute or two. Every post you write pays the people who keep the network running.', 'check', 'Done'],
  ];
  for (const [state, title, text, ring, button] of cases) {
    p.t.progress(state, 250_000_000n);
    assert.equal(p.$('tuTitle').textContent, title, state);
    assert.equal(p.$('tuText').textContent, text, state);
    assert.equal(p.$('tuRing').dataset.ring, ring, state);
    assert.equal(p.$('tuRing').hidden, ring === 'check', state);
    assert.equal(p.$('tuDone').hidden, ring !== 'check', state);
    assert.equal(p.$('tuBtn').textContent, button, state);
    assert.equal(p.$('tuDlg').open, true, state);
  }
  // Done: the count's end at once with reduced motion, and 18 squares.
  assert.equal(p.$('tuNum').textContent, '+10');
  assert.equal(p.$('tuSmall').textContent, "posts' worth, added");
  assert.equal(p.$('tuBurst').children.length, 18);
  p.t.progress('done', 1n);
  assert.equal(p.$('tuNum').textContent, '+1', 'at least one');
  p.$('tuBtn').fire('click');
  assert.equal(p.$('tuDlg').open, false);
});

test('openAdd: euros in Europe, amounts the market takes, the estimate, and the waiting line', async () => {
  const p = topUpPage({ buyer: { busy: async () => true } });
  await p.t.openAdd();
  await settle();
  assert.equal(p.$('addDlg').open, true);
  assert.deepEqual(p.$('addAmounts').children.map((b) => b.textContent), ['€5', '€10']);
  assert.deepEqual(p.$('addAmounts').children.map((b) => b.attrs['aria-pressed']), ['false', 'true']);
  // €10 is 11 dollars: 220 ZEL at 0.05 dollars, 880 posts.
  assert.equal(p.$('addSaid').textContent, 'Enough for about 880 posts.');
  assert.equal(p.$('addWait').hidden, false);
  assert.equal(p.$('addWait').textContent, "Your last top-up is still settling. A new one is added when that's done, within the hour.");
  p.$('addAmounts').children[0].fire('click');
  assert.equal(p.$('addSaid').textContent, 'Enough for about 440 posts.');
  assert.equal(p.loads(), 1, 'the module is loaded once');
  assert.equal(p.made().storage, p.storage, "the module keeps its trade in the page's storage");

  const us = topUpPage({ zone: 'America/Chicago', buyer: { market: async () => ({ price: null, most: 0 }) } });
  await us.t.openAdd();
  await settle();
  assert.deepEqual(us.$('addAmounts').children.map((b) => b.textContent), ['$5', '$10', '$20']);
  assert.equal(us.$('addSaid').textContent, '');
});

test('Pay by card: the link for the Ethereum address, opened, then watched; a failure is shown', async () => {
  const p = topUpPage();
  await p.t.openAdd();
  await settle();
  await p.t.pay();
  assert.deepEqual(p.bridge.of('buy_link')[0].args, { address: '0xEeEe000000000000000000000000000000000001', amount: 10, currency: 'eur' });
  assert.deepEqual(p.bridge.opened, ['https://pay.test/?to=0xEeEe000000000000000000000000000000000001&amount=10&cur=eur']);
  assert.deepEqual(p.store.get('quorvel.buying'), { since: p.clock.t });
  assert.equal(p.$('addDlg').open, false);
  assert.equal(p.t.state(), 'waiting');
  assert.equal(p.t.watching(), true);

  const q = topUpPage();
  q.bridge.invoke = async () => {
    throw 'The amount is 2 to 300.';
  };
  await q.t.openAdd();
  await q.t.pay();
  assert.equal(q.$('addSaid').textContent, 'The amount is 2 to 300.');
  assert.equal(q.$('addPay').disabled, false);
  assert.equal(q.store.get('quorvel.buying'), null);
});

// The watch goes by what is kept: a payment it could not find again would never be traded.
test('Pay by card with a storage that refuses: Stripe\'s page is not opened, and that is said', async () => {
  const storage = memoryStorage();
  storage.setItem = () => {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  };
  const p = topUpPage({ storage });
  await p.t.openAdd();
  await settle();
  await p.t.pay();
  assert.deepEqual(p.bridge.opened, [], 'no page to pay on');
  assert.equal(p.$('addSaid').textContent, "This computer's storage for Quorvel is full, so Stripe's page wasn't opened.");
  assert.equal(p.$('addPay').disabled, false);
  assert.equal(p.$('addDlg').open, true);
  assert.equal(p.t.state(), null);
  assert.equal(p.t.watching(), false);
});

test('watchBuying: queued while busy, done when bought, on while USDC is left, stopped after 6 hours', async () => {
  const answers = [{ state: 'busy' }, { state: 'bought', zelUnits: 500_000_000n, leftUnits: 3_000_000n }, new Error('NO_OFFER'), { state: 'bought', zelUnits: 100_000_000n, leftUnits: 0n }];
  const calls = [];
  const p = topUpPage({
    buyer: {
      buy: async (node, key, onStep) => {
        calls.push(node);
        const a = answers.shift();
        if (a instanceof Error) throw a;
        if (a.state === 'bought') onStep('Finding the best offer…');
        return a;
      },
    },
  });
  p.store.set('quorvel.buying', { since: p.clock.t });
  p.t.progress('waiting');
  p.t.watchBuying();
  await p.clock.advance(1_000);
  assert.equal(p.t.state(), 'queued');
  await p.clock.advance(30_000);
  assert.equal(p.t.state(), 'done');
  assert.equal(p.$('tuNum').textContent, '+20');
  assert.equal(p.$('walletStatus').textContent, 'Topped up: enough for about 20 posts more.');
  assert.deepEqual(p.store.get('quorvel.buying'), { since: p.clock.t }, '3 USDC left: traded once this one settles');
  assert.equal(p.store.get('quorvel.toppedUp'), p.clock.t);
  p.t.progress('waiting');
  await p.clock.advance(30_000);
  assert.equal(p.t.state(), 'later');
  assert.deepEqual(p.logs, ['top-up: why: NO_OFFER']);
  await p.clock.advance(30_000);
  assert.equal(p.store.get('quorvel.buying'), null);
  assert.equal(p.t.watching(), false);
  assert.deepEqual(calls, Array(4).fill('http://node.test'));
  await p.clock.advance(180_000);
  assert.equal(p.balances.length, 2, 'the balance again 180 s after each trade');

  // A payment that never arrived is dropped silently after 6 hours.
  const q = topUpPage();
  q.store.set('quorvel.buying', { since: q.clock.t - WATCH_FOR_MS - 1 });
  q.t.watchBuying();
  await q.clock.advance(1_000);
  assert.equal(q.store.get('quorvel.buying'), null);
  assert.equal(q.t.watching(), false);
});

test('a restart resumes the watch after 5 seconds; a module that will not load ends the watch', async () => {
  const storage = memoryStorage();
  storage.setItem('quorvel.buying', JSON.stringify({ since: 900_000 }));
  let bought = 0;
  const p = topUpPage({ storage, buyer: { buy: async () => (bought++, { state: 'busy' }) } });
  await p.clock.advance(4_999);
  assert.equal(bought, 0);
  await p.clock.advance(1);
  assert.equal(bought, 1);

  const q = topUpPage();
  q.store.set('quorvel.buying', { since: q.clock.t });
  const doc = q.doc;
  const broken = makeTopUp({
    $: doc.$, doc, bridge: q.bridge, store: q.store, clock: q.clock, now: () => q.clock.t, log: (...a) => q.logs.push(a.join(' ')),
    wallet: { loadWallet: async () => ({ key: '0x' }), wallet: () => null },
    doors: { readingNode: async () => 'x' },
    loadBuy: async () => {
      throw new Error('buy.js did not load');
    },
  });
  broken.watchBuying();
  await q.clock.advance(1_000);
  assert.equal(broken.watching(), false);
  assert.deepEqual(q.logs, ['top-up: buy.js did not load']);
  assert.ok(q.store.get('quorvel.buying'), 'the next start takes it up');
});

test('needMore: the text as text, and a button that opens the dialog', async () => {
  const p = topUpPage();
  const el = p.$('someNote');
  p.t.needMore(el, 'Not enough ZEL <b>now</b>.');
  assert.equal(el.children[0], 'Not enough ZEL <b>now</b>. ');
  assert.equal(el.children[1].textContent, 'Top up');
  el.children[1].fire('click');
  await settle();
  assert.equal(p.$('addDlg').open, true);
});

// The one test of a shortage every section asks: by the code, or by the words a shortage says.
test('isShortage: a shortage by its code or its words, nothing else', () => {
  const coded = Object.assign(new Error('this needs 0.25 ZEL'), { code: 'NOT_ENOUGH_ZEL' });
  for (const [what, e, short] of [
    ['coded', coded, true],
    ['said', new Error('Not enough ZEL at 0xab: writing this costs 0.25 ZEL.'), true],
    ['a text', 'Not enough ZEL: this needs 1 ZEL. Topping up in Quorvel.', true],
    ['refused', Object.assign(new Error('DOUBLE_SPEND'), { code: 'DOUBLE_SPEND' }), false],
    ['not known', Object.assign(new Error("The node didn't answer"), { code: 'OUTCOME_UNKNOWN' }), false],
    ['nothing', null, false],
  ]) assert.equal(isShortage(e), short, what);
});
