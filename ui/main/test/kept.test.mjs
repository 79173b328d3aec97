// The kept-pages section: a page kept through the box from capture to page record, earlier
// copies offered first, one keep at a time across everything that keeps, the missed-records
// round, search and the copies of a typed address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeKept, KEPT_KEY, MISSED_FIRST_MS, MISSED_AGE_MS, YEAR_BLOCKS } from '../kept.js';
import { makeKeep } from '../keep.js';
import { fakeBridge, fakeClock, memoryStorage } from './fakes.mjs';
import { makeStore } from '../page.js';
import * as rules from '../../net/pages/rules.js';
import * as walletAsks from '../../net/wallet/asks.js';
import { packFolder } from '../../net/sites/pack.js';
import { bundleOf } from './kept-copy.test.mjs';
import { makeWallet } from '../wallet.js';
import * as net from '../../net/index.js';
import { ledger } from './ledger.mjs';
import { postsOf, postsWords } from '../topup.js';

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const ME = '0x' + 'ab'.repeat(20);
const NOW = Date.UTC(2026, 5, 1, 12, 0);
const settle = async (n = 50) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

// Elements that hold children, so what the section draws can be read back as text.
function doc() {
  const els = new Map();
  const make = (tag, id = '') => {
    const handlers = {};
    const e = {
      tag, id, textContent: '', value: '', hidden: false, disabled: false, className: '', children: [], attrs: {},
      setAttribute(k, v) { this.attrs[k] = v; },
      append(...c) { this.children.push(...c); },
      replaceChildren(...c) { this.textContent = ''; this.children = c; },
      addEventListener: (type, fn) => (handlers[type] = fn),
      fire: (type, e2 = {}) => handlers[type]?.({ preventDefault() {}, ...e2 }),
      get text() { return this.textContent + this.children.map((c) => (typeof c === 'string' ? c : c.text)).join(''); },
      find(word) {
        for (const c of this.children) {
          if (typeof c === 'string') continue;
          if (c.tag === 'button' && c.textContent === word) return c;
          const f = c.find(word);
          if (f) return f;
        }
        return null;
      },
    };
    return e;
  };
  const d = {
    getElementById(id) {
      if (!els.has(id)) els.set(id, make('div', id));
      return els.get(id);
    },
    createElement: (tag) => make(tag),
  };
  // Elements made by the section with an id are found by it.
  const orig = d.createElement;
  d.createElement = (tag) => {
    const e = orig(tag);
    let id = '';
    Object.defineProperty(e, 'id', { get: () => id, set: (v) => { id = v; els.set(v, e); } });
    return e;
  };
  return d;
}

function setup({ copies = [], all = [], capture, sendFails = null, withKeep = null } = {}) {
  const d = doc();
  const clock = fakeClock();
  clock.t = NOW;
  let release;
  const bridge = fakeBridge({
    page_capture: capture ?? (() => new Promise((r) => (release = r))),
    site_put: null,
    site_ready: 'http://x.localhost/',
    site_keep_car: null,
    forget_site: null,
  });
  const sent = [];
  const wallet = {
    wallet: () => ({ key: 'KEY', address: ME }),
    rules: () => null,
    postUnits: () => 25_000_000n,
    showBalance: () => {},
    send: async (node, key, ask, onWait, { once } = {}) => {
      if (sendFails?.(ask)) throw new Error(sendFails(ask));
      sent.push({ domain: ask.app.domain, uri: ask.app.uri, burn: ask.burn, once });
      return 'tx' + sent.length;
    },
  };
  const topup = { postsSaid: (u) => postsWords(postsOf(u, wallet.postUnits())), needMore: (el, text) => el.replaceChildren(text, 'Top up') };
  const reader = { copiesOf: async () => copies, allCopies: async () => all, search: async () => copies };
  const net = {
    pages: { ...rules, pageReader: () => reader },
    wallet: { ...walletAsks, kept: async () => ({ tip: 1000, sites: new Map() }) },
    packFolder,
    nodeApi: () => ({ tip: async () => 1000 }),
  };
  const opened = [];
  const seeded = [];
  const doors = { readingNode: async () => 'http://node', seed: async (cid) => (seeded.push(cid), 1) };
  const store = makeStore(memoryStorage());
  const logs = [];
  const $ = (id) => d.getElementById(id);
  const keep = withKeep?.({ $, doc: d, net, clock, now: () => clock.t, doors, wallet, topup });
  keep?.wire();
  const kept = makeKept({
    $, doc: d, bridge, net, store, doors, wallet, topup, clock, now: () => clock.t,
    opener: { openAddress: async (cid) => opened.push(cid) }, log: (...a) => logs.push(a.join(' ')), keep,
  });
  kept.wire();
  return { kept, keep, bridge, sent, clock, $, store, opened, seeded, logs, release: (b) => release(b) };
}

const page = bundleOf([['index.html', '<html><head></head><body><p>Socks</p></body></html>'], ['r/0.png', 'PNG']],
  { title: 'Red socks', url: 'https://shop.example/socks', missing: 3 });

test('a page kept through the box: earlier copies first, the capture\'s steps, the years, the records', async () => {
  const s = setup({ copies: [{ cid: CID, url: 'https://shop.example/socks', title: 'Red socks', by: ME, height: 990 }] });
  assert.equal(s.$('keptGo').textContent, 'Keep');
  s.$('keptInput').value = 'shop.example/socks';
  s.$('keptInput').fire('input');
  assert.equal(s.$('keptGo').textContent, 'Keep');
  s.$('keptForm').fire('submit');
  await settle();
  assert.match(s.$('keptStatus').text, /^Someone has kept this page before, last on \d+ \w+ 2026, by you\. Open that copy/);
  assert.match(s.$('keptStatus').text, /Or keep it again, as it is now\.Keep it as it is now$/);
  assert.equal(s.bridge.of('page_capture').length, 0);

  s.$('keptStatus').find('Keep it as it is now').fire('click');
  await settle();
  assert.deepEqual(s.bridge.of('page_capture').map((c) => c.args), [{ url: 'https://shop.example/socks' }]);
  s.bridge.emit('keep-step', 'Letting it load everything…');
  assert.equal(s.$('keptStatus').text, 'Letting it load everything…');
  s.release(page.buffer);
  await settle(200);

  const puts = s.bridge.of('site_put');
  assert.deepEqual(puts.map((c) => c.options.headers['x-path']), ['index.html', 'r%2F0.png', 'kept.json']);
  const cid = puts[0].options.headers['x-cid'];
  assert.match(new TextDecoder().decode(puts[0].args), /<body><div style="all:initial;[^"]*">A kept copy of <a href="https:\/\/shop\.example\/socks"/);
  assert.deepEqual(s.bridge.of('site_ready').map((c) => c.args), [{ cid }]);
  assert.equal(s.bridge.of('site_keep_car')[0].options.headers['x-cid'], cid);
  const status = s.$('keptStatus').text;
  assert.match(status, /^Ready: Red socks, saved as it is now \(under 0\.1 MB, with 3 pictures or files it couldn't get\)\. Look at it first/);
  assert.match(status, /1 year5 years25 yearsUntil 2100/);
  assert.match(status, /Kept until 2031, for 6 posts' worth\./);

  s.$('keptStatus').find('Until 2100').fire('click');
  assert.match(s.$('keptStatus').text, /Kept until 2100, for 75 posts' worth\./);
  s.$('keptKeep').fire('click');
  await settle(100);
  assert.deepEqual(s.sent.map((x) => [x.domain, x.once]), [['zel.keep', `keep:${cid}`], ['zel.pages', `page:${cid}`]]);
  assert.equal(s.sent[0].burn, 73n * 25_000_000n, '74 years: the fee pays the first');
  assert.equal(s.sent[1].uri, `${cid} https://shop.example/socks Red socks`);
  assert.equal(s.$('keptStatus').text, 'Kept. It goes to the doors in a minute or two, and stays there until 2100. Anyone can open it.');
  const [entry] = s.store.get(KEPT_KEY);
  assert.deepEqual({ ...entry, at: 0 }, { cid, url: 'https://shop.example/socks', title: 'Red socks', at: 0, years: 74, noted: true });
  assert.doesNotMatch(s.$('keptList').text, /on its way/);
  await s.clock.advance(60_000);
  assert.deepEqual(s.seeded, [cid]);
});

test('with the keep dialog: a keep from the box raises its kept-until there, and its reads draw the list', async () => {
  let read = new Map();
  const s = setup({
    withKeep: (c) => makeKeep({
      ...c,
      net: { wallet: c.net.wallet, nodeApi: c.net.nodeApi, keptReader: () => async () => ({ tip: 1000, sites: new Map(read) }) },
    }),
  });
  s.$('keptInput').value = 'https://shop.example/socks';
  s.$('keptForm').fire('submit');
  await settle();
  s.release(page.buffer);
  await settle(200);
  const cid = s.kept.waiting().cid;
  s.$('keptKeep').fire('click');
  await settle(100);
  // Five years from the tip the keep was written at, in the dialog at once.
  assert.equal(s.keep.untilHeight(cid), 1000 + 5 * YEAR_BLOCKS);
  assert.match(s.$('keptList').text, /, until \w+ 2031Open$/);
  // The dialog's read, once the network holds a longer keep, is what the list shows.
  read = new Map([[cid, 1000 + 30 * YEAR_BLOCKS]]);
  await s.keep.refreshKept();
  assert.match(s.$('keptList').text, /, until \w+ 2056Open$/);
});

test('one keep at a time: a second keep, a search and the missed-records round wait for the first', async () => {
  const s = setup();
  s.store.set(KEPT_KEY, [{ cid: CID, url: 'https://a.example/x', title: '', at: NOW - MISSED_AGE_MS - 1, years: 5, noted: false }]);
  s.kept.keep('https://shop.example/socks', true);
  await settle();
  s.kept.keep('https://shop.example/socks', true);
  s.kept.keep('https://other.example/page', true);
  await s.kept.find('socks');
  await s.clock.advance(MISSED_FIRST_MS);
  assert.equal(s.bridge.of('page_capture').length, 1);
  assert.equal(s.sent.length, 0, 'no page record while a keep runs');
  s.release(page.buffer);
  await settle(200);
  // Now the round runs: the missed record once, then never again.
  await s.kept.missedRound();
  await s.kept.missedRound();
  assert.deepEqual(s.sent.map((x) => [x.domain, x.once]), [['zel.pages', `page:${CID}`]]);
  assert.equal(s.store.get(KEPT_KEY)[0].noted, true);
});

test('the missed-records round skips a copy whose record is ours, and entries too young; another\'s record is not ours', async () => {
  const young = 'b' + 'c'.repeat(58);
  const theirs = 'b' + 'd'.repeat(58);
  const s = setup({
    all: [
      { cid: CID, by: ME, url: 'https://a.example/x', height: 5 },
      // Someone else wrote a page record naming this copy: ours is still missing.
      { cid: theirs, by: '0x' + 'cd'.repeat(20), url: 'https://a.example/z', height: 6 },
    ],
  });
  s.store.set(KEPT_KEY, [
    { cid: CID, url: 'https://a.example/x', title: '', at: NOW - MISSED_AGE_MS - 1, years: 5, noted: false },
    { cid: young, url: 'https://a.example/y', title: '', at: NOW - 1000, years: 5, noted: false },
    { cid: theirs, url: 'https://a.example/z', title: '', at: NOW - MISSED_AGE_MS - 1, years: 5, noted: false },
  ]);
  await s.kept.missedRound();
  assert.deepEqual(s.sent.map((x) => [x.domain, x.uri]), [['zel.pages', `${theirs} https://a.example/z`]]);
  assert.deepEqual(s.store.get(KEPT_KEY).map((e) => e.noted), [true, false, true]);
});

test('a page record that fails leaves the copy on its way, told in the console', async () => {
  const s = setup({ capture: () => page.buffer, sendFails: (ask) => (ask.app.domain === 'zel.pages' ? 'node said no' : null) });
  await s.kept.keep('https://shop.example/socks', true);
  await s.kept.keepWaiting();
  assert.equal(s.store.get(KEPT_KEY)[0].noted, false);
  assert.match(s.logs[0], /^kept page record: node said no/);
  assert.match(s.$('keptList').text, /^Red socksshop\.example\/socks, kept 1 Jun 2026, until May 2031, on its wayOpen$/);
});

test('a shortage of coin offers a top-up; the copy still waits', async () => {
  const s = setup({ capture: () => page.buffer, sendFails: () => 'Not enough ZEL' });
  await s.kept.keep('https://shop.example/socks', true);
  await s.kept.keepWaiting();
  assert.equal(s.$('keptLine').text, "There isn't enough left for that many years.Top up");
  assert.ok(s.kept.waiting());
  assert.equal(s.$('keptKeep').disabled, false);
});

test('refused before anything runs: not a link, a private page, a damaged capture', async () => {
  const cases = [
    ['ftp://x.example/a', "That isn't a link to a page. Copy it from your browser's address bar."],
    ['http://192.168.1.20/admin', "That's a page on this computer or your own network, so nobody else could open a copy of it."],
    ['http://printer/', "That's a page on this computer or your own network, so nobody else could open a copy of it."],
  ];
  for (const [address, said] of cases) {
    const s = setup();
    await s.kept.keep(address);
    assert.equal(s.$('keptStatus').text, said, address);
    assert.equal(s.bridge.of('page_capture').length, 0);
  }
  const bad = bundleOf([['index.html', 'x'], ['kept.json', '{}']]);
  const s = setup({ capture: () => bad.buffer });
  await s.kept.keep('https://shop.example/socks', true);
  assert.equal(s.$('keptStatus').text, "Couldn't keep it: the saved page came back damaged");
  assert.equal(s.bridge.of('site_put').length, 0);
});

test('copies of a typed address, and none', async () => {
  const s = setup({ copies: [{ cid: CID, url: 'https://shop.example/socks', title: 'Red socks', by: ME, height: 990 }] });
  await s.kept.showCopies('https://www.shop.example/socks/');
  assert.match(s.$('nameStatus').text, /^One kept copy of shop\.example\/socks: \d+ \w+ 2026 Keep it as it is now$/);
  const n = setup();
  await n.kept.showCopies('https://shop.example/socks');
  assert.equal(n.$('nameStatus').text, 'Nobody has kept a copy of shop.example/socks yet. Keep it as it is now');
  await n.kept.showCopies('ftp://x');
  assert.equal(n.$('nameStatus').text, 'Only web pages (http and https) can be kept.');
});

// The page dies after the node took the page record but before its answer; the reloaded page's
// missed-records round, with the real wallet on the same storage, finds it in the pool and
// writes it no second time.
test('a reload during the page record: one keep record and one page record for the copy', async () => {
  const L = ledger();
  const key = net.newKey();
  // A coin for each write, so that none waits for another's change.
  for (let i = 0; i < 3; i++) L.fund(key.address, 100n * 100_000_000n);
  const storage = memoryStorage();
  const open = () => {
    const d = doc();
    const $ = (id) => d.getElementById(id);
    const clock = fakeClock();
    clock.t = NOW;
    const store = makeStore(storage);
    const bridge = fakeBridge({
      page_capture: () => page.buffer, site_put: null, site_ready: 'http://x.localhost/', site_keep_car: null,
      wallet_get: { key: key.key, address: key.address.toLowerCase(), secret: '0x' + '5b'.repeat(32) },
    });
    const doors = { readingNode: async () => L.api, seed: async () => 1 };
    const wallet = makeWallet({ $, bridge, net, store, doors, clock, now: () => clock.t, log: () => {}, copy: async () => {} });
    const reader = { copiesOf: async () => [], allCopies: async () => [], search: async () => [] };
    const kept = makeKept({
      $, doc: d, bridge, store, doors, wallet, clock, now: () => clock.t, log: () => {},
      net: { ...net, pages: { ...net.pages, pageReader: () => reader }, nodeApi: (node) => node },
      topup: { needMore: () => {} }, opener: { openAddress: async () => {} }, keep: null,
    });
    return { kept, wallet, clock, store };
  };
  const domains = () => L.submitted.map((tx) => tx.app.domain);

  const first = open();
  await first.wallet.loadWallet();
  const take = L.api.submit;
  L.api.submit = async (tx) => {
    const id = await take(tx);
    // The page dies before the node's answer to the page record.
    if (tx.app.domain === 'zel.pages') return new Promise(() => {});
    return id;
  };
  await first.kept.keep('https://shop.example/socks', true);
  first.kept.keepWaiting();
  for (let i = 0; i < 100 && domains().length < 2; i++) await new Promise((r) => setImmediate(r));
  L.api.submit = take;
  assert.deepEqual(domains(), ['zel.keep', 'zel.pages']);
  assert.equal(first.store.get(KEPT_KEY)[0].noted, false);

  const again = open();
  await again.wallet.loadWallet();
  again.clock.t = NOW + MISSED_AGE_MS + 1;
  await again.kept.missedRound();
  assert.deepEqual(domains(), ['zel.keep', 'zel.pages'], 'the pool holds it: not sent again');
  assert.equal(again.store.get(KEPT_KEY)[0].noted, true);
});
