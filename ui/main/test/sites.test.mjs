// "Your sites": which versions show, how tiles read (outside text only ever as text), what a
// pick is published as, one pending publication whatever is picked meanwhile, pointing a held
// name, and the doors' answers while it waits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSites, shownSites, carAlone, sizeSaid, titleOf, CAR_MOST } from '../sites.js';
import { makeStore } from '../page.js';
import { miniDoc, fakeClock, settle } from './dom.mjs';
import { fakeBridge } from './fakes.mjs';
import { packFolder } from '../../net/sites/pack.js';
import { filesFromCar, carRoot } from '../../net/sites/archive.js';
import * as asks from '../../net/names/asks.js';
import { yearFee } from '../../net/names/rules.js';
import { makeTopUp } from '../topup.js';

const ME = '0x' + 'ab'.repeat(20);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const ICON = 'data:image/png;base64,AAAA';

test('versions of a site: the named or carried member stays, else only the newest', () => {
  const v = (cid, at, extra = {}) => ({ cid, at, title: 'Shop', icon: ICON, names: [], ...extra });
  for (const [what, list, want] of [
    ['neither named: the newest', [v('a', 1), v('b', 3), v('c', 2)], ['b']],
    ['one named: only it', [v('a', 1, { names: ['shop'] }), v('b', 3)], ['a']],
    ['a carried one stays', [v('a', 1, { carried: true }), v('b', 3)], ['a']],
    ['a tie: the first', [v('a', 3), v('b', 3)], ['a']],
    ['another icon is another site', [v('a', 1), v('b', 3, { icon: 'data:image/png;base64,BBBB' })], ['a', 'b']],
    ['no icon: no family', [v('a', 1, { icon: null }), v('b', 3, { icon: null })], ['a', 'b']],
  ])
    assert.deepEqual(shownSites(list).map((s) => s.cid), want, what);
  // Which stored sites are tiles, carried first, then by title or first name. The person's kept
  // pages are tiles only with a name; any other folder holding a kept page also when they published it.
  const keptPages = ['p', 'q'].map((cid) => ({ cid, url: `https://example.org/${cid}`, title: '', at: 1, years: 5, noted: true }));
  const published = ['m'];
  const table = [
    // the stored site                                    a tile what it is
    [{ cid: 'x', title: 'Zebra' },                        true,  'a titled site'],
    [{ cid: 'y', names: ['apple'] },                      true,  'a named site'],
    [{ cid: 'z', carried: true, title: 'Brackenmoor' },   true,  'the carried site'],
    [{ cid: 'k' },                                        true,  'a site with neither'],
    [{ cid: 'p' },                                        false, "the person's kept page"],
    [{ cid: 'q', names: ['kept'] },                       true,  "the person's kept page a name points to"],
    [{ cid: 'w', title: 'Waiting copy', page: true },     false, 'the copy waiting in the keep box'],
    [{ cid: 'd', title: 'Heron pond', page: true },       false, "someone else's kept page opened from Discover"],
    [{ cid: 'v', names: ['vole'], page: true },           true,  'a kept page a name points to'],
    [{ cid: 'm', title: 'My walks', page: true },         true,  'a published folder holding a kept.json'],
    [{ cid: 'u', title: 'Unkept', page: false },          true,  'a folder without a kept page'],
  ];
  const sorted = shownSites(table.map(([s]) => s), keptPages, published).map((s) => s.cid);
  for (const [s, tile, what] of table) assert.equal(sorted.includes(s.cid), tile, what);
  assert.deepEqual(sorted, ['z', 'k', 'y', 'q', 'm', 'u', 'v', 'x']);
  assert.deepEqual(
    [{ title: 'T' }, { carried: true }, { names: ['bob'] }, {}].map(titleOf),
    ['T', 'Brackenmoor', 'Bob', 'Your site'],
  );
});

test('a .car alone is the site; with an index.html the folder is packed; sizes in words', () => {
  const f = (path) => ({ path, name: path.split('/').pop() });
  assert.equal(carAlone([f('s/site.CAR')])?.path, 's/site.CAR');
  assert.equal(carAlone([f('s/site.car'), f('s/readme.txt')])?.path, 's/site.car');
  assert.equal(carAlone([f('s/site.car'), f('s/INDEX.html')]), null);
  assert.equal(carAlone([f('s/site.car'), f('s/deep/index.html')]), null);
  assert.equal(carAlone([f('s/a.car'), f('s/b.car')]), null);
  for (const [files, bytes, want] of [
    [3, 12_345, 'Your site is ready (3 files, 0.01 MB).'],
    [1, 999_999, 'Your site is ready (1 files, 1.00 MB).'],
    [2, 1_000_000, 'Your site is ready (2 files, 1.0 MB).'],
    [9, 12_345_678, 'Your site is ready (9 files, 12.3 MB).'],
  ])
    assert.equal(sizeSaid(files, bytes), want);
});

// A page with the sites section on fakes of the bridge, the doors and the wallet.
function page({ sites: kept = [], seedAnswers = [] } = {}) {
  const doc = miniDoc();
  const clock = fakeClock();
  const stored = new Map(kept.map((s) => [s.cid, s]));
  // The shell's listing prunes archives that nothing wants: whether each archive was already
  // wanted as it was written.
  const helped = new Map();
  const keptWanted = [];
  const bridge = fakeBridge({
    kept_sites: () => [...stored.values()],
    site_keep_car: (car, o) => {
      const cid = o.headers['x-cid'];
      keptWanted.push(helped.get(cid) === true);
      stored.set(cid, { cid, helping: helped.get(cid) ?? false, files: false, at: 1 });
      return null;
    },
    set_helping: ({ cid, on }) => {
      helped.set(cid, on);
      if (stored.has(cid)) stored.get(cid).helping = on;
      return null;
    },
    site_put: null,
    site_ready: ({ cid }) => `http://${cid}.localhost:9/`,
    forget_site: ({ cid }) => (stored.delete(cid), null),
    site_car: () => [],
  });
  const sent = [];
  const doors = {
    onDoors: new Map(),
    refused: new Map(),
    readingNode: async () => 'http://node',
    doorList: async () => [],
    seed: async (cid) => {
      const a = seedAnswers.shift() ?? { count: 0 };
      if (a.refused) doors.refused.set(cid, a.refused);
      doors.onDoors.set(cid, a.count);
      return a.count;
    },
    seedPass: async () => [],
    brackenmoorUrl: async () => 'http://127.0.0.1:8790/',
  };
  const opened = [];
  const started = [];
  const x = { lookup: null, balance: null, known: new Set() };
  // The client as the window hands it: the wallet asks and the node's answers under `wallet`.
  const net = {
    yearFee,
    packFolder,
    filesFromCar,
    carRoot,
    nodeApi: () => ({ tip: async () => 1000 }),
    lookup: async (name) => x.lookup?.(name) ?? { name, why: `Nobody holds ${name}.`, free: true },
    wallet: { ...asks, rulesAt: async () => null, txKnown: async (_n, _a, tx) => x.known.has(tx) },
  };
  const wallet = {
    wallet: () => ({ key: 'k', address: ME }),
    balance: () => x.balance,
    async send(_n, _k, ask, _w, o = {}) {
      const id = '0x' + String(sent.length + 1).padStart(64, '0');
      await o.beforeSubmit?.(id);
      x.known.add(id);
      sent.push(JSON.parse(ask.app.uri));
      return id;
    },
  };
  const storage = new Map();
  const store = makeStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) });
  // The page's own top-up: costs and balances read in its words, never a stand-in's.
  const topup = makeTopUp({ $: doc.$, doc, bridge, store, wallet, doors, clock, loadBuy: () => Promise.reject(new Error('no buying here')) });
  const sites = makeSites({
    $: doc.$, doc, bridge, net, store, clock, now: clock.now, doors, wallet,
    // as the page's opener: the browser's address goes through the shell
    opener: { openName: async (n, b) => opened.push([n, b]), openInBrowser: async (url) => (await bridge.openUrl(url), true) },
    topup: { ...topup, openAdd() {} },
    names: { startName: async (n, c) => started.push([n, c]) },
  });
  return { doc, clock, bridge, sites, stored, keptWanted, sent, opened, started, x, doors, store, status: () => doc.$('pubStatus').textContent };
}

const picked = (files) =>
  Object.entries(files).map(([path, text]) => {
    const bytes = typeof text === 'string' ? new TextEncoder().encode(text) : text;
    return { name: path.split('/').pop(), webkitRelativePath: path, size: bytes.length, arrayBuffer: async () => bytes.buffer.slice(0) };
  });

test('tiles: a hostile title and name stay text, an svg icon only as a picture, the heart and its doors', async () => {
  const hostile = '<img src=x onerror=alert(1)>Shop';
  const p = page({
    sites: [
      { cid: 'bafyone', title: hostile, icon: 'data:image/svg+xml;base64,PHN2Zy8+', names: ['shop'], helping: true },
      { cid: 'bafytwo', title: '', icon: 'javascript:alert(1)', names: [], helping: false },
    ],
  });
  p.doors.onDoors.set('bafyone', 2);
  await p.sites.renderSites();
  const grid = p.doc.$('sites');
  const [two, one, publish] = grid.children; // an empty title sorts first
  assert.equal(one.find((e) => e.className === 'title').textContent, hostile);
  assert.equal(one.title, `Open ${hostile}`);
  assert.deepEqual(one.all().map((e) => e.tag).sort(), ['b', 'button', 'button', 'div', 'img', 'path', 'span', 'svg']);
  // The hourglass is a drawing in the button's colour: no character that a font must hold.
  const glass = one.find((e) => e.className === 'glass');
  const SVG = 'http://www.w3.org/2000/svg';
  assert.equal(glass.textContent, '');
  assert.deepEqual(glass.all().map((e) => [e.namespaceURI, e.tag]), [[SVG, 'svg'], [SVG, 'path']]);
  assert.equal(glass.children[0].getAttribute('fill'), 'currentColor');
  assert.equal(glass.title, 'Keep it up for years, with or without a name');
  assert.equal(one.find((e) => e.tag === 'img').src, 'data:image/svg+xml;base64,PHN2Zy8+');
  assert.equal(one.find((e) => e.className === 'heart on').title, 'Helping keep it up, on 2 doors');
  // A picture that isn't one held in the site is not shown: the initial on the tint instead.
  assert.equal(two.find((e) => e.tag === 'img'), null);
  assert.equal(two.find((e) => e.className === 'face').textContent, 'Y');
  assert.equal(two.find((e) => e.className === 'heart').title, 'Help keep it up for everyone');
  assert.equal(publish.textContent, '+Publishyour own site');
  assert.equal(p.doc.$('sitesNote').textContent.startsWith('Heart a site to help'), true);

  two.find((e) => e.className === 'heart').click();
  await settle();
  assert.deepEqual(p.bridge.of('set_helping').map((c) => c.args), [{ cid: 'bafytwo', on: true }]);
  one.click();
  assert.deepEqual(p.opened, [['shop', undefined]]);
});

test('publishing the same folder twice, or another while one is pending, leaves one pending and one stored site each', async () => {
  const p = page();
  const a = picked({ 'site/index.html': '<h1>a</h1>', 'site/x.txt': 'x' });
  const b = picked({ 'other/index.html': '<h1>b</h1>' });
  const [c1, c2, c3] = await Promise.all([p.sites.publish(a), p.sites.publish(a), p.sites.publish(b)]);
  assert.equal(c1, null, 'replaced by a newer pick');
  assert.equal(c2, null);
  assert.ok(c3);
  assert.equal(p.sites.pending().cid, c3);
  const keeps = p.bridge.of('site_keep_car').map((c) => c.options.headers['x-cid']);
  assert.deepEqual(keeps, [c3]);
  const again = await p.sites.publish(a);
  await p.sites.publish(a);
  assert.equal(p.sites.pending().cid, again);
  assert.deepEqual(p.bridge.of('site_keep_car').map((c) => c.options.headers['x-cid']), [c3, again]);
  assert.deepEqual(p.keptWanted, [true, true], 'a listing between the calls would have pruned the archive');
  assert.equal(p.doc.$('pubHead').textContent, 'Your site is ready (2 files, 0.00 MB).'.replace('0.00', (11 / 1e6).toFixed(2)));
  assert.equal(p.doc.$('pubCid').textContent, `ipfs://${again}`);
  assert.equal(p.status(), 'See it here first, then choose which of your names should show it.');
  assert.equal(p.doc.$('pubGo').textContent, 'Point it here');
});

test('a packed site: 69 MB goes to the reader, 71 MB is refused at once', async () => {
  const p = page();
  let read = 0;
  const big = (size) => ({ name: 'site.car', size, arrayBuffer: async () => (read++, new Uint8Array(16).buffer) });
  await p.sites.publish([big(71_000_000)]);
  assert.equal(p.doc.$('pubHead').textContent, 'A site can be at most 64 MB.');
  assert.equal(read, 0);
  await p.sites.publish([big(69_000_000)]);
  assert.equal(read, 1);
  assert.match(p.doc.$('pubHead').textContent, /^That \.car isn't a whole site: /);
  assert.ok(CAR_MOST === 70_000_000);
});

test('pointing a held name: asks again, then one post, and the form stays hidden', async () => {
  const p = page({ seedAnswers: [{ count: 0 }, { count: 1 }] });
  const cid = await p.sites.publish(picked({ 's/index.html': 'hi' }));
  p.x.lookup = (name) => ({ name, owner: ME.toUpperCase().replace('0X', '0x'), profile: { bio: 'me' } });
  p.doc.$('pubName').value = 'Mine.zel';
  await p.sites.submitName();
  assert.equal(p.status(), "mine is yours. Press again to show this site there (one post's worth).");
  assert.equal(p.doc.$('pubGo').textContent, 'Show it there');
  assert.equal(p.sent.length, 0);
  await p.sites.submitName();
  await settle();
  assert.deepEqual(p.sent.map((r) => [r.t, r.name, r.p.contenthash, r.p.bio]), [['nprofile', 'mine', `ipfs://${cid}`, 'me']]);
  assert.equal(p.doc.$('pubForm').hidden, true);
  assert.equal(p.status(), "Putting your site up at mine. That takes a few minutes, and there's nothing more to do: it opens here when it's up.");
  await p.sites.submitName();
  assert.equal(p.sent.length, 1, 'a third press sends nothing');
  await p.clock.run(30_000);
  assert.equal(p.status(), "✓ It's up. Opening mine…");
  assert.deepEqual(p.opened.at(-1), ['mine', undefined]);
});

test('pointing a name again: the same site is not paid twice, a second site is sent with its own address', async () => {
  const p = page();
  p.x.lookup = (name) => ({ name, owner: ME, profile: {} });
  const point = async (files) => {
    const cid = await p.sites.publish(picked(files));
    p.doc.$('pubName').value = 'mine';
    await p.sites.submitName();
    await p.sites.submitName();
    await settle();
    return cid;
  };
  const first = await point({ 's/index.html': 'one' });
  // The same folder again, as after a reload: the point the node already has is not sent again.
  assert.equal(await point({ 's/index.html': 'one' }), first);
  const second = await point({ 's/index.html': 'two' });
  assert.notEqual(second, first);
  assert.deepEqual(p.sent.map((r) => [r.name, r.p.contenthash]), [['mine', `ipfs://${first}`], ['mine', `ipfs://${second}`]]);
  assert.equal(p.sites.pending().cid, second);
});

test('getting a free name for the site: the fee, a short balance, then the registration', async () => {
  const p = page();
  const cid = await p.sites.publish(picked({ 's/index.html': 'hi' }));
  p.doc.$('pubName').value = 'fresh';
  await p.sites.submitName();
  const fee = yearFee('fresh', 1030);
  assert.equal(p.doc.$('pubGo').textContent, 'Get fresh');
  const posts = (u) => (u / 25_000_000n).toLocaleString('en-US');
  assert.match(p.status(), new RegExp(`^fresh is free\\. Make it yours for a year, for about ${posts(fee + 75_000_000n)} posts' worth \\(the yearly fee goes to OstrelX`));
  p.x.balance = 25_000_000n;
  await p.sites.submitName();
  assert.equal(p.status(), `That needs about ${posts(fee + 100_000_000n)} posts' worth, and you have about 1 post left. Top up`);
  p.x.balance = null;
  await p.sites.submitName();
  assert.deepEqual(p.started, [['fresh', cid]]);
  assert.equal(p.status(), "Getting fresh. You can keep using Quorvel meanwhile; it shows here how it's going.");
});

test('waiting on the doors: 403s keep it waiting, an hour gives up; a refusal ends it', async () => {
  const p = page({ seedAnswers: Array(200).fill({ count: 0 }) });
  const cid = await p.sites.publish(picked({ 's/index.html': 'hi' }));
  p.sites.pointedByKey('slow', cid);
  await settle();
  await p.clock.run(3_000_000);
  assert.match(p.status(), /^Putting your site up at slow\./);
  await p.clock.run(700_000);
  assert.equal(p.status(), "It didn't go up within an hour. Check that the name points to it, then use Publish again.");
  assert.equal(p.sites.pending(), null);
  assert.equal(p.doc.$('pubForm').hidden, false);

  const q = page({ seedAnswers: [{ count: 0, refused: 'too big for us' }] });
  const c = await q.sites.publish(picked({ 's/index.html': 'hi' }));
  q.sites.pointedByKey('nope', c);
  await settle();
  assert.equal(q.status(), "The doors didn't take your site: too big for us");
});
