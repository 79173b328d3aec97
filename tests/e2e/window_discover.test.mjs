// The welcome card, Discover and the keep dialog in the real application under Xvfb, on the
// local network of scripts/run started on ports of its own: the first start's welcome card
// with a gift and the balance that follows it; Discover with the network's sites, their titles
// and icons from the door, "Show all", the star filled with its count before the network has the
// recommendation; a tile's site kept up for 10 years, "Kept up until …" once mined, its hourglass
// lit; a hostile title as text. Blocks come only when the test mines them. Pictures of the card,
// the dialog, Discover and the tiles, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until, tempDir } from './lib/harness.mjs';
import { App, appEnv } from './lib/app.mjs';
import { fakeBrowser, pageScript, paintedAndStill, shotWindow, startGate } from './lib/window.mjs';
import { startLocalnet } from './lib/localnet.mjs';
import { nodeApi, profiles, classicSigner, packFolder, keptReader, siteLister, wallet as W } from '../../ui/net/index.js';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 900_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-discover-shots';
const NET = profiles.local;
const ZEL = 100_000_000n;
const YEAR_BLOCKS = 262_800;
const sum = (coins) => coins.reduce((s, c) => s + BigInt(c.value), 0n);

const ICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#2f6f8f"/><path d="M2 7 L5 2 L8 7 Z" fill="#f3d36b"/></svg>';
// Its title element, as the face reader takes it: the entities become the markup's characters.
const HOSTILE_HTML = '&lt;img src=x onerror=&quot;console.log(\'[test] ran\')&quot;&gt;Mallow';
const HOSTILE = '<img src=x onerror="console.log(\'[test] ran\')">Mallow';

const packed = (entries) => packFolder(Object.entries(entries).map(([path, text]) => ({ path, bytes: async () => new TextEncoder().encode(text) })));
const page = (title, icon = false) =>
  `<!doctype html><html><head><title>${title}</title>${icon ? '<link rel="icon" href="icon.svg">' : ''}</head><body><h1>${title}</h1></body></html>`;

// The test's controls on the network's node.
async function post(base, path, ask = {}) {
  const r = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(ask) });
  const body = await r.text();
  assert.equal(r.status, 200, body);
  return JSON.parse(body);
}
const mine = (node) => post(node, '/test/ledger/mine', { count: 1, spacing: 120 });

// Sites only a keep record lists, on the door: one with an icon, one with a hostile title and
// a few more, so that Discover has more than its first 8 tiles.
async function keptSites(net) {
  const api = nodeApi(net.node);
  const keeper = { key: '0x' + '4d'.repeat(32) };
  const address = classicSigner(keeper.key).address.toLowerCase();
  await post(net.node, '/test/ledger/fund', { address, value: String(20n * ZEL) });
  await mine(net.node);
  const sites = [
    await packed({ 'index.html': page('Heron pond', true), 'icon.svg': ICON }),
    await packed({ 'index.html': page(HOSTILE_HTML) }),
    ...(await Promise.all([1, 2, 3, 4].map((n) => packed({ 'index.html': page(`Little site ${n}`) })))),
    // Someone else's kept copy of a web page: its kept.json says what it is.
    await packed({
      'index.html': page('Kept moorland'),
      'kept.json': JSON.stringify({ url: 'https://moor.example/', from: 'https://moor.example/', title: 'Kept moorland', at: '2026-01-05T10:00:00.000Z' }, null, 1),
    }),
  ];
  const rules = await api.rules();
  for (const site of sites) {
    const r = await fetch(`${net.door}/sites/${site.cid}.car`, { method: 'POST', body: site.car });
    assert.ok(r.ok, await r.text());
    await W.send(net.node, keeper.key, W.keepAsk(site.cid, 1, await api.tip(), rules), null, null, { network: NET });
    await mine(net.node);
  }
  return { icon: sites[0].cid, hostile: sites[1].cid, keptPage: sites.at(-1).cid };
}

// The page script: each step reported as "[test] ...", and at each "wait X" it waits until
// the test lets it go on (pictures taken, blocks mined).
function discoverScript(dir, { net, gate, look, keptPage }) {
  // The local network's settings, with the addresses this run took.
  const network = {
    ...NET, publicNode: net.node, nameService: net.door,
    doors: [net.door], gateways: [], hideList: net.website + '/hidden.txt', releases: [net.website],
  };
  return pageScript(dir, 'page.js', `
    const gate = async (step) => { log('wait ' + step); await until(async () => (await fetch(${JSON.stringify(gate)} + '/' + step).catch(() => null))?.status === 200, 300); };
    main.readNamesOn('local', { doors: [${JSON.stringify(net.door)}], nameService: ${JSON.stringify(net.door)} });
    const text = (id) => $(id).textContent.replace(/\\s+/g, ' ').trim();
    const w = await main.wallet.loadWallet();
    log('address ' + w.address);

    // The first start's welcome card. The card asked the network once the key was there,
    // which may have been before this script handed the window its network: asked again then.
    const giftHead = "Welcome! You're ready to go";
    const t0 = Date.now();
    await until(() => text('welcomeHead') === giftHead || Date.now() - t0 > 8000);
    if (text('welcomeHead') !== giftHead) await main.welcome.welcomeOnce();
    await until(() => text('welcomeHead') === giftHead && !$('welcomeBox').hidden);
    log('welcome ' + text('welcomeHead') + ' | ' + text('welcomeText') + ' | ' + text('welcomeGo'));
    log('gift claimed ' + w.address);
    await gate('gift mined');
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; }, 500);
    log('balance ' + text('walletBal') + ' | ' + text('keyPosts'));
    window.scrollTo(0, 0);
    log('shot welcome');
    await gate('welcome shot');

    // Discover: the list read from the network, faces from the door.
    const tiles = () => [...$('discoverTiles').children].map((t) => ({
      title: t.querySelector('.title')?.textContent, img: t.querySelector('img')?.getAttribute('src')?.slice(0, 26) ?? null,
      small: [...t.querySelectorAll('.small')].map((s) => s.textContent).join(' | '),
      star: t.querySelector('.star')?.textContent, starOn: t.querySelector('.star')?.classList.contains('on'),
      tags: [...t.querySelectorAll('*')].map((e) => e.tagName).join(','),
    }));
    await main.discover.read();
    log('discover ' + JSON.stringify({ tiles: tiles(), all: !$('discoverAll').hidden, listed: main.discover.sites().length }));
    $('discoverAll').click();
    await until(() => $('discoverAll').hidden);
    await until(() => tiles().some((x) => x.title === 'Heron pond' && x.img) && tiles().some((x) => x.title === ${JSON.stringify(HOSTILE)}), 300);
    // Lines of the tiles cut short by their width.
    const cut = [...$('discoverTiles').querySelectorAll('.small')].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
    log('after show all ' + JSON.stringify({ tiles: tiles(), all: !$('discoverAll').hidden, cut }));

    // The kept page opened from its tile: stored here, yet no tile of the person's, and still here.
    const yours = () => [...$('sites').querySelectorAll('.title')].map((t) => t.textContent);
    await main.sites.renderSites(false);
    const yoursBefore = yours();
    [...$('discoverTiles').children].find((t) => t.querySelector('.title')?.textContent === 'Kept moorland').click();
    await until(() => window.quorvel.invoke('site_kept', { cid: ${JSON.stringify(keptPage)} }), 200);
    await main.sites.renderSites(false);
    await main.discover.render();
    log('from discover ' + JSON.stringify({ before: yoursBefore, after: yours(), discover: tiles().some((x) => x.title === 'Kept moorland') }));

    // The star on wren's tile: two presses, then filled with its count before the network has it.
    const wrenTile = () => [...$('discoverTiles').children].find((t) => (t.querySelector('.small')?.textContent ?? '').split(',')[0] === 'wren');
    log('wren before ' + JSON.stringify(tiles().find((x) => x.small.startsWith('wren'))));
    wrenTile().querySelector('.star').click();
    log('note ' + text('discoverNote'));
    wrenTile().querySelector('.star').click();
    await until(() => text('discoverNote').startsWith('You recommend') || /enough|failed|error/i.test(text('discoverNote')), 200);
    log('note ' + text('discoverNote'));
    const t1 = Date.now();
    await until(() => wrenTile().querySelector('.star').textContent === '★' || Date.now() - t1 > 5000);
    log('wren after ' + JSON.stringify(tiles().find((x) => x.small.startsWith('wren'))));
    $('discoverBox').scrollIntoView();
    log('shot discover');
    await gate('discover shot');

    // A tile of the person's own: a folder published here, kept up for 10 years.
    const files = (tree) => Object.entries(tree).map(([path, body]) => {
      const f = new File([body], path.split('/').pop(), { type: path.endsWith('.svg') ? 'image/svg+xml' : 'text/html' });
      Object.defineProperty(f, 'webkitRelativePath', { value: path });
      return f;
    });
    const cid = await main.sites.publish(files({ 'garden/index.html': '<!doctype html><title>Garden notes (${look})</title><h1>Garden</h1>' }));
    log('published ' + cid);
    await main.sites.renderSites(false);
    const mine = () => [...$('sites').children].find((t) => t.querySelector('.title')?.textContent === 'Garden notes (${look})');
    await until(() => mine());
    await main.wallet.showBalance();
    mine().querySelector('.glass').click();
    await until(() => $('keepDlg').open);
    const chip = [...$('keepChoices').children].find((b) => b.textContent === '10 years');
    chip.click();
    log('keep ' + JSON.stringify({ head: text('keepHead'), now: text('keepNow'), chips: [...$('keepChoices').children].map((b) => b.textContent + (b.getAttribute('aria-pressed') === 'true' ? '*' : '')), cost: text('keepCost') }));
    log('shot keep');
    await gate('keep shot');
    $('keepGo').click();
    await until(() => /^(Done|You don't|Make)/.test(text('keepSaid')) || (text('keepSaid') && !text('keepSaid').startsWith('Keeping')), 200);
    log('kept ' + text('keepSaid'));
    await gate('keep mined');
    // Read again from the network: the kept-until it now holds.
    await main.keep.refreshKept();
    const t2 = Date.now();
    await until(() => [...mine().querySelectorAll('.small')].some((s) => s.textContent.startsWith('until')) || Date.now() - t2 > 5000);
    log('keep after mining ' + text('keepNow') + ' | tile ' + [...mine().querySelectorAll('.small')].map((s) => s.textContent).join(' | '));
    $('keepClose').click();
    // The kept-up tile's hourglass: lit, drawn at its size in the accent colour.
    const glass = mine().querySelector('.glass');
    const box = glass.querySelector('svg')?.getBoundingClientRect();
    const probe = document.body.appendChild(document.createElement('i'));
    probe.style.color = 'var(--accent)';
    const accent = getComputedStyle(probe).color;
    probe.remove();
    log('glass ' + JSON.stringify({
      on: glass.classList.contains('on'), seen: getComputedStyle(glass).visibility, text: glass.textContent, title: glass.title,
      size: box ? [box.width, box.height] : null, fill: glass.querySelector('path') && getComputedStyle(glass.querySelector('path')).fill, accent,
    }));
    $('sites').scrollIntoView({ block: 'center' });
    log('shot tiles');
    await gate('tiles shot');

    // The footer's update link once the web site lists a newer release: the product's web site
    // at its download section, opened in the browser. (The start asked before this script
    // handed the window its network: asked again until the answer is in.)
    const version = await window.quorvel.version();
    await until(async () => (await main.discover.checkUpdate(version), !$('update').hidden), 500);
    log('update ' + JSON.stringify({ text: $('update').textContent, title: $('update').title }));
    $('update').click();
    log('done');
  `, { network });
}

// The main window, once it has painted and holds still.
const screenshot = (app, env, name) =>
  shotWindow(app, env, join(shots, name), { ready: paintedAndStill(env), ms: 30000, what: 'the main window painted and still' });

test('the welcome card, Discover and the keep dialog on the local network', opts, async (t) => {
  const net = await startLocalnet(t, { blockMs: 3_600_000 });
  const api = nodeApi(net.node);
  const { keptPage } = await keptSites(net);
  // The web site's release list names a release newer than this build.
  writeFileSync(join(net.state, 'releases.json'), JSON.stringify({ releases: [{ tag: 'app-v99.0.0', files: ['Quorvel-macOS.dmg', 'Quorvel-Windows-setup.exe'] }] }));

  for (const [look, theme] of [['light', null], ['dark', 'Adwaita:dark']]) {
    await t.test(look, async (t) => {
      const dir = tempDir(t, 'quorvel-discover-');
      const gate = await startGate(t);
      const { env } = await appEnv(t);
      const opened = fakeBrowser(env, dir);
      const app = App.start(t, {
        ...env,
        ...(theme ? { GTK_THEME: theme } : {}),
        QUORVEL_TEST_PAGE_SCRIPT: discoverScript(dir, { net, gate: gate.url, look, keptPage }),
        QUORVEL_TEST_CONNECT: `${net.door} ${net.website} ${gate.url}`,
        // The application finds the local network's node at this address and reads through it.
        QUORVEL_NODE_PORT: new URL(net.node).port,
      });
      // What the page said, kept beside the pictures.
      t.after(() => writeFileSync(join(shots, `page-${look}.log`), app.log.split('\n').filter((l) => l.includes('[test] ')).join('\n')));
      const line = (what) => [...app.log.matchAll(new RegExp(`\\[test\\] ${what} (.*)`, 'g'))].at(-1)?.[1];
      const step = async (what, ms = 120_000) => {
        await app.waitForLog(new RegExp(`\\[test\\] (${what}|failed)`), { ms });
        assert.doesNotMatch(app.log, /\[test\] failed/);
      };

      // The welcome card with a gift claimed from the welcome records; the balance follows once mined.
      await step('gift claimed');
      const me = line('address');
      assert.match(line('welcome'), /^Welcome! You're ready to go \| Someone who was here before you left you enough for about \d+ posts\. Sign the guestbook.* \| Sign the guestbook$/);
      await mine(net.node);
      gate.go('gift mined');
      await step('balance');
      const got = sum(await api.utxos(me));
      assert.ok(got > ZEL && got < 2n * ZEL, String(got));
      assert.match(line('balance'), /^1\.9\d* \| Enough for about \d+ posts$/);
      await step('shot welcome');
      await screenshot(app, env, `welcome-${look}.png`);
      gate.go('welcome shot');

      // Discover: the network's sites with titles and icons, 8 then all.
      await step('discover');
      const d = JSON.parse(line('discover'));
      assert.equal(d.tiles.length, 8, JSON.stringify(d));
      assert.ok(d.all, 'Show all offered');
      assert.ok(d.listed > 8, String(d.listed));
      await step('after show all');
      const shown = JSON.parse(line('after show all'));
      assert.ok(shown.tiles.length > 8 && !shown.all, JSON.stringify(shown));
      assert.deepEqual(shown.cut, [], 'no line of a tile cut short');
      const heron = shown.tiles.find((x) => x.title === 'Heron pond');
      assert.equal(heron?.img, 'data:image/svg+xml;base64,');
      const hostile = shown.tiles.find((x) => x.title === HOSTILE);
      assert.ok(hostile, JSON.stringify(shown.tiles));
      assert.doesNotMatch(hostile.tags, /IMG/);
      assert.doesNotMatch(app.log, /CONSOLE LOG \[test\] ran$/m);
      for (const named of ['wren', 'brackenmoor']) assert.ok(shown.tiles.some((x) => x.small.startsWith(named)), named);
      assert.ok(shown.tiles.some((x) => x.title === "Wren's notebook"), JSON.stringify(shown.tiles.map((x) => x.title)));

      // Someone else's kept page opened from Discover: the person's tiles as before, and it stays in Discover.
      await step('from discover');
      const fromDiscover = JSON.parse(line('from discover'));
      assert.deepEqual(fromDiscover.after, fromDiscover.before, JSON.stringify(fromDiscover));
      assert.ok(fromDiscover.discover, JSON.stringify(fromDiscover));
      await until(() => opened().some((u) => u.includes(keptPage)), 30_000, 'the kept page in the browser');

      // The star: its first press asks again, the second recommends; filled with the count
      // before any block holds the record.
      await step('wren after');
      const before = JSON.parse(line('wren before'));
      const after = JSON.parse(line('wren after'));
      assert.match(app.log, /\[test\] note Press the star again to recommend /);
      assert.match(line('note'), /^You recommend /);
      const count = (x) => Number(x.small.match(/, (\d+)\s★/)?.[1] ?? 0);
      assert.equal(before.star, '☆');
      assert.deepEqual([after.star, after.starOn, count(after)], ['★', true, count(before) + 1]);
      const listed = (await siteLister({ network: NET }).listSites(net.node)).sites.find((x) => x.key === 'wren');
      assert.ok(!listed.recommenders.includes(me.toLowerCase()), 'the recommendation is not in a block yet');
      assert.equal(listed.recommenders.length, count(before));
      assert.ok(count(before) >= 1, 'the founder recommends wren');
      await step('shot discover');
      await screenshot(app, env, `discover-${look}.png`);
      // Ten years cost more than the gift: more coin from the stand-in's controls, mined with
      // the recommendation, whose change the keep spends.
      await post(net.node, '/test/ledger/fund', { address: me, value: String(5n * ZEL) });
      await mine(net.node);
      gate.go('discover shot');

      // The keep dialog from the tile's hourglass: 10 years, kept up until once mined.
      await step('shot keep');
      const k = JSON.parse(line('keep'));
      assert.equal(k.head, 'Keep Garden notes (' + look + ') up');
      assert.equal(k.now, 'Nobody keeps it up yet: it stays only while a name points to it.');
      assert.deepEqual(k.chips.slice(0, 3), ['1 year', '10 years*', '25 years']);
      assert.match(k.cost, /^Until \d{4}, for (about )?\d+ posts' worth \(you have about \d+ posts left\)\./);
      await screenshot(app, env, `keep-${look}.png`);
      gate.go('keep shot');
      await step('kept');
      assert.match(line('kept'), /^Done\. It's kept up until \d{4}\.$/);
      const cid = line('published');
      const tip = await api.tip();
      await mine(net.node);
      const kept = await until(async () => (await keptReader(nodeApi(net.node))()).sites.get(cid), 30_000, 'the keep record in a block');
      assert.equal(kept, tip + 1 + 10 * YEAR_BLOCKS);
      gate.go('keep mined');
      await step('keep after mining');
      const year = new Date().getFullYear() + 10;
      assert.match(line('keep after mining'), new RegExp(`^Kept up until \\w+ (${year}|${year - 1}|${year + 1})\\. \\| tile .*until \\w+ \\d{4}`));
      await step('shot tiles');
      const glass = JSON.parse(line('glass'));
      assert.deepEqual({ ...glass, title: glass.title.replace(/until \w+ \d{4}\./, 'until <month year>.') }, {
        on: true, seen: 'visible', text: '', title: 'Kept up until <month year>. Add time', size: [16, 16], fill: glass.accent, accent: glass.accent,
      });
      await screenshot(app, env, `tiles-kept-${look}.png`);
      gate.go('tiles shot');
      await step('done');
      assert.deepEqual(JSON.parse(line('update')), { text: '99.0.0 is out', title: `Get the newest Quorvel from ${new URL(net.website).host}` });
      await until(() => opened().some((u) => u.startsWith(`${net.website}/#get`)), 30_000, 'the download section in the browser');
    });
  }
});
