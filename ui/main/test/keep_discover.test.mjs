// The keep dialog, the welcome card and Discover on a small document: the choices by year, the
// cost line, keeping and its raised kept-until, forgetting with its second press; the card with
// and without a gift; Discover's filter, its 8 tiles, the star before the network has it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { miniDoc, fakeClock, settle } from './dom.mjs';
import { keepChoices, keepCost, makeKeep } from '../keep.js';
import { makeWelcome, WELCOME_KEY } from '../welcome.js';
import { makeDiscover, notStored, starOf, RECOMMENDED_KEY } from '../discover.js';
import { makeStore } from '../page.js';
import * as client from '../../net/index.js';
import { postsOf, postsWords } from '../topup.js';

// The client as the window hands it to its sections.
const net = { ...client };
const CID = 'b' + 'a'.repeat(58);
const memory = () => {
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
};
// The top-up's own counting, at the first post price the wallets here hold.
const postsSaid = (u) => postsWords(postsOf(u));

test('keep choices in 2025 and 2090, and their cost', () => {
  assert.deepEqual(keepChoices(2025).map((c) => [c.years, c.label]), [[1, '1 year'], [10, '10 years'], [25, '25 years'], [75, 'Until 2100']]);
  assert.deepEqual(keepChoices(2090).map((c) => [c.years, c.label]), [[1, '1 year'], [10, 'Until 2100'], [25, '25 years']]);
  assert.deepEqual(keepChoices(2099).map((c) => c.years), [1, 10, 25]);
  assert.deepEqual(keepChoices(2100).map((c) => c.years), [1, 10, 25]);
  assert.equal(keepCost(10, null, 25_000_000n), 250_000_000n);
  assert.equal(keepCost(10, { newRules: true }, 100_000n), 250_100_000n);
});

function keepFixture({ kept = new Map(), tip = 200_000, fail = null } = {}) {
  const doc = miniDoc();
  const clock = fakeClock();
  const sent = [];
  const n = {
    ...net,
    keptReader: () => async () => ({ tip, sites: new Map(kept) }),
    nodeApi: () => ({ tip: async () => tip }),
  };
  const wallet = {
    wallet: () => ({ key: '0x' + '11'.repeat(32), address: '0x' + '22'.repeat(20) }),
    balance: () => 500_000_000n, rules: () => null, postUnits: () => 25_000_000n,
    send: async (node, key, ask) => {
      if (fail) throw fail;
      sent.push(ask);
      return '0xab';
    },
    showBalance() {},
  };
  const redrawn = [];
  const keep = makeKeep({ $: doc.$, doc, net: n, clock, now: () => Date.UTC(2025, 5, 1), doors: { readingNode: async () => 'http://node' }, wallet, topup: { postsSaid, openAdd() {} } });
  keep.onChange(() => redrawn.push('tiles'));
  keep.wire();
  return { doc, clock, keep, sent, redrawn };
}

test('the keep dialog: kept-until read after 2 s, keeping raises it at once, forgetting takes two presses', async () => {
  const f = keepFixture({ kept: new Map([[CID, 500_000]]) });
  await f.clock.run(2_000);
  assert.deepEqual(f.redrawn, ['tiles']);
  let forgot = 0;
  f.keep.open({ cid: CID, title: 'Garden', forget: () => forgot++ });
  assert.equal(f.doc.$('keepHead').textContent, 'Keep Garden up');
  assert.match(f.doc.$('keepNow').textContent, /^Kept up until \w+ 2026\.$/);
  // Counted from the end year 2026: 10 years is selected.
  assert.equal(f.doc.$('keepCost').textContent,
    "Until 2036, for 10 posts' worth (you have about 20 posts left). Nobody is paid for this: it's set aside for good, so keeping a site up makes nobody money.");
  f.doc.$('keepChoices').children[0].click();
  assert.match(f.doc.$('keepCost').textContent, /^Until 2027, for 1 post' worth/);
  await f.keep.keepIt();
  assert.equal(f.sent[0].app.uri, 'ipfs://' + CID);
  assert.equal(f.keep.untilHeight(CID), 762_800);
  assert.match(f.doc.$('keepSaid').textContent, /^Done\. It's kept up until 2027\.$/);
  assert.ok(f.redrawn.length >= 2);
  // What was just written stays while the network doesn't have it yet.
  await f.clock.run(130_000);
  assert.equal(f.keep.untilHeight(CID), 762_800);
  const link = f.doc.$('keepForget');
  assert.equal(link.hidden, false);
  link.click();
  assert.equal(link.textContent, 'Sure? Forget it');
  assert.equal(forgot, 0);
  link.click();
  assert.equal(forgot, 1);
});

test('the keep dialog counts the years from the later of its old end and the tip', async () => {
  // The tip is 200,000: a keep still running goes on from its end, one that ran out or none from the tip.
  for (const [what, old, want] of [
    ['kept until 500,000', 500_000, 762_800],
    ['ran out at 100,000', 100_000, 462_800],
    ['never kept', null, 462_800],
  ]) {
    const f = keepFixture({ kept: new Map(old ? [[CID, old]] : []) });
    await f.clock.run(2_000);
    f.keep.open({ cid: CID, title: 'Garden' });
    f.doc.$('keepChoices').children[0].click();
    await f.keep.keepIt();
    assert.equal(f.keep.untilHeight(CID), want, what);
  }
});

test('the keep dialog: nobody keeps it, too little coin', async () => {
  const f = keepFixture({ fail: Object.assign(new Error('NOT_ENOUGH_ZEL'), { code: 'NOT_ENOUGH_ZEL' }) });
  f.keep.open({ cid: CID, title: 'Garden' });
  assert.equal(f.doc.$('keepNow').textContent, 'Nobody keeps it up yet: it stays only while a name points to it.');
  assert.equal(f.doc.$('keepForget').hidden, true);
  await f.keep.keepIt();
  assert.equal(f.doc.$('keepSaid').textContent, "You don't have enough left for that many years. Top up");
  assert.equal(f.doc.$('keepGo').disabled, false);
});

test('the welcome card: a gift, none, and a gift after dismissing none', async () => {
  const doc = miniDoc();
  const clock = fakeClock();
  const store = makeStore(memory());
  let answer = 'none';
  const said = [];
  const w = makeWelcome({
    $: doc.$, net: { wallet: { welcomeKey: async () => answer } }, store, clock, doors: { readingNode: async () => 'n' },
    wallet: { wallet: () => ({ address: '0xAA' }), say: (t) => said.push(t), showBalance() {} },
    topup: { postsSaid, openAdd() {} }, opener: { openName: async () => {} },
  });
  w.wire();
  await w.welcomeOnce();
  assert.equal(doc.$('welcomeHead').textContent, 'Welcome');
  assert.equal(doc.$('welcomeGo').textContent, 'Top up');
  assert.equal(doc.$('welcomeBox').hidden, false);
  doc.$('welcomeOk').click();
  assert.equal(doc.$('welcomeBox').hidden, true);
  answer = 1.999;
  await clock.run(600_000);
  assert.equal(doc.$('welcomeHead').textContent, "Welcome! You're ready to go");
  assert.match(doc.$('welcomeText').textContent, /enough for about 7 posts\. Sign the guestbook/);
  assert.deepEqual(said, ['Welcome! Someone left you enough for about 7 posts.']);
  assert.deepEqual(store.get(WELCOME_KEY), { addr: '0xaa', zel: 1.999, open: true });
  // Shown as stored, nothing more asked.
  answer = 'has';
  await w.welcomeOnce();
  assert.equal(doc.$('welcomeBox').hidden, false);
});

// The welcome claim of one page life, with a node that knows the transactions `known` lists.
function welcomePage({ store, clock, welcomeKey, known = [] }) {
  const doc = miniDoc();
  const w = makeWelcome({
    $: doc.$, net: { wallet: { welcomeKey } }, store, clock, doors: { readingNode: async () => 'n' },
    wallet: { wallet: () => ({ address: '0xAA' }), say() {}, showBalance() {}, known: async (node, addr, txid) => known.includes(txid) },
    topup: { postsSaid, openAdd() {} }, opener: { openName: async () => {} },
  });
  return { doc, w };
}

test('the welcome gift is claimed once: two runs at once, and a page gone while its claim was out', async () => {
  // Two runs at once share one claim.
  const store = makeStore(memory());
  let claims = 0;
  const once = welcomePage({ store, clock: fakeClock(), welcomeKey: async () => (claims++, await settle(), 2) });
  await Promise.all([once.w.welcomeOnce(), once.w.welcomeOnce()]);
  assert.equal(claims, 1);
  assert.deepEqual(store.get(WELCOME_KEY), { addr: '0xaa', zel: 2, open: true });

  // A page that goes away once its claim is kept and sent; the next page life asks the node.
  for (const [known, after, claimsAgain, head] of [
    [['0xc1'], 1_000, 0, "Welcome! You're ready to go"],
    [[], 1_000, 0, null],
    [[], 300_000, 1, "Welcome! You're ready to go"],
  ]) {
    const store = makeStore(memory());
    const clock = fakeClock();
    const gone = welcomePage({ store, clock, welcomeKey: (node, to, opts) => opts.beforeSubmit({ txid: '0xc1', zel: 2 }).then(() => new Promise(() => {})) });
    gone.w.welcomeOnce();
    await settle();
    assert.equal(store.get(WELCOME_KEY).claim.txid, '0xc1', 'kept before it went out');
    await clock.run(after);
    let again = 0;
    const next = welcomePage({ store, clock, known, welcomeKey: async () => (again++, 3) });
    await next.w.welcomeOnce();
    assert.equal(again, claimsAgain, `known ${known}, ${after} ms later`);
    if (head) assert.equal(next.doc.$('welcomeHead').textContent, head);
    else assert.equal(clock.pending().at(-1), 120_000, 'asked again later');
    if (known.length) assert.deepEqual(store.get(WELCOME_KEY), { addr: '0xaa', zel: 2, open: true });
  }
});

// A window handed another network (a test run, the local network) claims for that one: the
// claim is signed for the network it is on when it claims, not the one it was built for.
test('the welcome gift and an invite link are claimed for the network the window is on', async () => {
  const doc = miniDoc();
  const network = { networkId: '0x01' };
  const asked = [];
  const w = makeWelcome({
    $: doc.$, store: makeStore(memory()), clock: fakeClock(), doors: { readingNode: async () => 'n' }, network, fetch: () => null,
    net: { wallet: {
      welcomeKey: async (node, to, opts) => (asked.push(['gift', opts?.network?.networkId, typeof opts?.fetch]), 1.5),
      claimInvite: async (node, text, to, opts) => (asked.push(['link', opts?.network?.networkId, typeof opts?.fetch]), { zel: 1 }),
    } },
    wallet: { wallet: () => ({ address: '0xAA' }), say() {}, showBalance() {} },
    topup: { postsSaid, openAdd() {} }, opener: { openName: async () => {} },
  });
  Object.assign(network, { networkId: '0x02' });
  await w.welcomeOnce();
  await w.claimLink('x');
  assert.deepEqual(asked, [['gift', '0x02', 'function'], ['link', '0x02', 'function']]);
});

const site = (name, cid, who = [], listing = null) => ({ key: name || 'ipfs://' + cid, name, cid, owner: '', recommenders: who, listing, since: 1, keptUntil: null });

test('Discover: stored sites left out, 8 tiles then Show all, the star before the network has it', async () => {
  const stored = [{ cid: 'b' + 's'.repeat(58), names: ['Garden'] }];
  const list = [site('garden', 'b' + 'x'.repeat(58)), site('other', 'b' + 's'.repeat(58)), site('', 'b' + 's'.repeat(58)), site('', CID)];
  assert.deepEqual(notStored(list, stored).map((l) => l.key), ['other', 'ipfs://' + CID]);
  // Stored kept pages: someone else's opened here stays listed; the person's own, one they
  // published, or one a name points to, is left out.
  const pages = [site('', 'b' + 'o'.repeat(58)), site('', 'b' + 'm'.repeat(58)), site('', 'b' + 'n'.repeat(58)), site('moor', 'b' + 'p'.repeat(58)), site('', 'b' + 'r'.repeat(58))];
  const keptHere = [
    { cid: 'b' + 'o'.repeat(58), names: [], page: true },
    { cid: 'b' + 'm'.repeat(58), names: [], page: true },
    { cid: 'b' + 'n'.repeat(58), names: ['named'], page: true },
    { cid: 'b' + 'q'.repeat(58), names: ['moor'], page: false },
    { cid: 'b' + 'r'.repeat(58), names: [], page: true },
  ];
  const mine = [{ cid: 'b' + 'm'.repeat(58), url: 'https://example.org/', title: '', at: 1, years: 5, noted: true }];
  assert.deepEqual(notStored(pages, keptHere, mine, ['b' + 'r'.repeat(58)]).map((l) => l.cid), ['b' + 'o'.repeat(58)]);
  assert.deepEqual(starOf(site('a', CID, ['0xme']), '0xme', []), { mine: true, count: 1 });
  assert.deepEqual(starOf(site('a', CID, ['0xb']), '0xme', ['a']), { mine: true, count: 2 });
  assert.deepEqual(starOf(site('a', CID, ['0xb']), null, ['a']), { mine: false, count: 1 });

  for (const [count, button] of [[9, false], [8, true]]) {
    const doc = miniDoc();
    const store = makeStore(memory());
    const sites = Array.from({ length: count }, (_, i) => site(`s${i}`, 'b' + String.fromCharCode(97 + i).repeat(58), i === 0 ? ['0xb'] : [], i === 0 ? '0x' + '01'.repeat(32) : null));
    sites.push(site('', CID)); // kept by a record, named by nobody: shown with no name
    const sent = [];
    const d = makeDiscover({
      $: doc.$, doc, bridge: { invoke: async () => [] }, net: { ...net, nodeApi: () => ({ tip: async () => 5 }) }, store, clock: fakeClock(),
      doors: { readingNode: async () => 'http://node', doorList: async () => [] },
      wallet: { wallet: () => ({ key: '0x' + '11'.repeat(32), address: '0xME' }), send: async (n, k, ask) => (sent.push(ask), '0x1'), showBalance() {} },
      topup: { openAdd() {} }, opener: { openName: async () => {} },
      lister: { listSites: async () => ({ tip: 1, sites }) },
      web: { hiddenList: async () => new Set(['s1']) },
      faces: { siteFace: async (cid) => (cid === sites[0].cid ? { title: '<b>Hostile</b>' } : {}) },
    });
    d.wire();
    await d.read();
    const tiles = doc.$('discoverTiles').children;
    assert.equal(tiles.length, 8);
    assert.equal(doc.$('discoverAll').hidden, button, `${count} sites`);
    doc.$('discoverAll').click();
    await settle();
    const all = doc.$('discoverTiles').children;
    assert.equal(all.length, count); // s1 hidden, the unnamed one added
    assert.equal(all[0].find((e) => e.className === 'title').textContent, '<b>Hostile</b>');
    assert.equal(all.at(-1).find((e) => e.className === 'small').textContent, 'no name');
    // The star: the first press says, the second writes, and the count shows it at once.
    const star = () => doc.$('discoverTiles').children[0].find((e) => e.className.includes('star'));
    star().click();
    assert.equal(doc.$('discoverNote').textContent, 'Press the star again to recommend s0.');
    star().click();
    await settle();
    assert.equal(sent[0].app.kind, 'attest');
    assert.equal(star().textContent, '★');
    assert.equal(star().title, 'You recommend it');
    assert.equal(doc.$('discoverTiles').children[0].find((e) => e.className === 'small').textContent, 's0, 2\u00a0★');
    assert.deepEqual(store.get(RECOMMENDED_KEY), ['s0']);
  }
});

test('Discover keeps the list order and leaves out only what is stored: a kept-only favourite first, a second name for a stored site shown', async () => {
  const S = 'b' + 's'.repeat(58);
  const K = 'b' + 'k'.repeat(58);
  const stored = [{ cid: S, names: ['garden'] }];
  // In the order the site list gives: more recommenders first.
  const sites = [
    site('', K, ['0x1', '0x2', '0x3']),
    site('garden', S, ['0x4', '0x5']),
    site('beta', 'b' + 'b'.repeat(58), ['0x6']),
    site('patch', S),
    site('shady', 'b' + 'h'.repeat(58)),
  ];
  const doc = miniDoc();
  const d = makeDiscover({
    $: doc.$, doc, bridge: { invoke: async () => stored }, net, store: makeStore(memory()), clock: fakeClock(),
    doors: { readingNode: async () => 'http://node', doorList: async () => [] },
    wallet: { wallet: () => null }, topup: { openAdd() {} }, opener: { openName: async () => {} },
    lister: { listSites: async () => ({ tip: 1, sites }) },
    web: { hiddenList: async () => new Set(['shady']) },
    faces: { siteFace: async () => ({}) },
  });
  await d.read();
  const shown = doc.$('discoverTiles').children.map((t) => t.title);
  assert.deepEqual(shown, [`Open ${K.slice(0, 10)}…`, 'Open beta', 'Open patch']);
});

test('the update link: "<version> is out", offered from the product\'s web site, opened at its download section', async () => {
  for (const [running, newest, shows] of [['0.2.24', '0.3.0', true], ['0.2.24', '0.2.24', false], ['0.2.10', '0.2.9', false]]) {
    const doc = miniDoc();
    doc.$('update').hidden = true;
    const opened = [];
    const d = makeDiscover({
      $: doc.$, doc, bridge: { invoke: async () => [] }, net, store: makeStore(memory()), clock: fakeClock(),
      network: { hideList: 'https://quorvel.example/hidden.txt' },
      // the page's opener, which says on the hint line a browser that doesn't come
      doors: {}, wallet: { wallet: () => null }, topup: {}, opener: { openInBrowser: async (u) => (opened.push(u), true) },
      web: { newestQuorvel: async () => ({ version: newest, tag: `app-v${newest}`, folder: `https://downloads.quorvel.example/releases/app-v${newest}` }) },
    });
    await d.checkUpdate(running);
    const a = doc.$('update');
    assert.equal(a.hidden, !shows, `${newest} over ${running}`);
    if (!shows) continue;
    assert.equal(a.textContent, '0.3.0 is out');
    assert.equal(a.title, 'Get the newest Quorvel from quorvel.example');
    const click = a.fire('click', { preventDefault() { this.defaultPrevented = true; } });
    assert.equal(click.defaultPrevented, true, 'the window itself never goes there');
    assert.deepEqual(opened, ['https://quorvel.example/#get']);
  }
});

test('Discover asks 40 faces a round, in list order, and the rest the next round', async () => {
  const cidOf = (i) => 'b' + i.toString(36).padStart(3, '0') + 'a'.repeat(55);
  const sites = Array.from({ length: 45 }, (_, i) => site(`s${i}`, cidOf(i)));
  const asked = [];
  const doc = miniDoc();
  const d = makeDiscover({
    $: doc.$, doc, bridge: { invoke: async () => [] }, net, store: makeStore(memory()), clock: fakeClock(),
    doors: { readingNode: async () => 'http://node', doorList: async () => [] },
    wallet: { wallet: () => null }, topup: {}, opener: { openName: async () => {} },
    lister: { listSites: async () => ({ tip: 1, sites }) },
    web: { hiddenList: async () => new Set() },
    faces: { siteFace: async (cid) => (asked.push(cid), { title: cid.slice(0, 4) }) },
  });
  await d.read();
  assert.deepEqual(asked, sites.slice(0, 40).map((s) => s.cid));
  await d.read();
  assert.deepEqual(asked.slice(40), sites.slice(40).map((s) => s.cid), 'the rest, and none asked twice');
  await d.read();
  assert.equal(asked.length, 45);
});
