// The window as its page starts it: the page's own script, the real network client, every
// section joined as they are in the application. Only the shell, the network and the person
// are stood in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as client from '../../net/index.js';
import { tint } from '../names.js';
import { startAsPage, fakeWindow } from './page-start.mjs';
import { memoryStorage } from './letters-dom.mjs';
import { settle } from './dom.mjs';
import { siteStore } from './fakes.mjs';
import { bundleOf } from './kept-copy.test.mjs';
import { keptFiles, readBundle } from '../kept-copy.js';
import { packFolder } from '../../net/sites/pack.js';

const KEY = '0x' + '4c'.repeat(32);
const SECRET = '0x' + '4d'.repeat(32);
const ME = client.classicSigner(KEY).address.toLowerCase();
const ROBIN = '0x' + '7b'.repeat(20);
const STRANGER = '0x' + '5e'.repeat(20);
const GROUP = 'Tea_club-01';

// The shell's answers for a window with a key and nothing stored.
const shell = (more = {}) => ({
  node_state: { phase: 'running', message: '', rpc: 'http://127.0.0.1:9001' },
  doors: [], tray_shown: true, kept_sites: [], first_run: false, 'plugin:autostart|is_enabled': false,
  wallet_get: { key: KEY, address: ME, secret: SECRET },
  ...more,
});

function storageWith(values) {
  const s = memoryStorage();
  for (const [k, v] of Object.entries(values)) s.setItem(k, JSON.stringify(v));
  return s;
}

const textOf = (n) => n.textContent;
// Waits for a condition, polling.
async function until(ok, what, ms = 10_000) {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`waited for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}
const avatars = (root) => root.all((e) => e.className === 'avatar');

// A window with a key whose storage holds `values`, its letters built and drawn.
async function lettersWindow(values) {
  const win = fakeWindow({ answers: shell(), storage: storageWith(values) });
  const main = await startAsPage(win);
  const letters = await main.lettersReady;
  assert.ok(letters, 'the letters are built');
  await main.wallet.loadWallet();
  await settle();
  return { win, main, letters, view: win.document.getElementById('lettersView') };
}

test('the letters and groups know the person by their name, everyone else by their made-up name, and colour people as the tiles do', async () => {
  const at = Date.now() - 60_000;
  const box = { addr: ME, at, seen: true, old: false };

  // The person's own name in what the letters say to them.
  const empty = await lettersWindow({ 'quorvel.names': ['wren'], 'quorvel.letterbox2': box });
  assert.match(empty.view.textContent, /Anyone can write to you at wren\./);

  const { letters, view } = await lettersWindow({
    'quorvel.names': ['wren'],
    'quorvel.letterbox2': box,
    'quorvel.contacts': { [ROBIN]: 'robin' },
    'quorvel.letters': {
      l1: { id: 'l1', from: ROBIN, to: ME, conversation: 'c1', at, subject: 'Hello', body: 'From the moor.' },
      l2: { id: 'l2', from: STRANGER, to: ME, conversation: 'c2', at: at - 1, subject: 'Hi', body: 'Who am I?' },
    },
    'quorvel.groups': [{ id: GROUP, title: 'Tea club', members: [ME, ROBIN], by: ME, secret: Array(32).fill(7), at }],
  });
  // Someone without a name: their two-word made-up name, set apart.
  assert.deepEqual(letters.who(STRANGER), { text: client.friendlyName(STRANGER), named: false });
  const rows = view.all((e) => e.className.startsWith('lrow'));
  assert.deepEqual(rows.map((r) => r.all((e) => e.className.startsWith('who')).map(textOf)[0]), ['robin', client.friendlyName(STRANGER)]);
  // A named person's avatar takes the colour the site tiles give the address.
  assert.equal(avatars(rows[0])[0].style.background, tint(ROBIN));

  // A group's avatar: its title's letter on the colour of its id.
  letters.tab('groups');
  const group = view.all((e) => e.className === 'avatar' && e.textContent === 'T')[0];
  assert.equal(group?.style.background, tint(GROUP));
});

// The buying module as the top-up dialog uses it, counting its market reads.
function buyingModule() {
  const m = { reads: 0 };
  m.makeBuy = () => ({
    market: async () => (m.reads++, { price: 0.5, most: 100 }),
    busy: async () => false,
  });
  return m;
}

test('a site asking for a top-up opens the dialog once', async () => {
  const win = fakeWindow({ answers: shell() });
  const buy = buyingModule();
  win.testBuy = buy.makeBuy;
  await startAsPage(win);
  await settle();
  win.quorvel.emit('open-add', { site: 'demo' });
  await until(() => buy.reads > 0, 'the market read');
  await settle();
  assert.equal(win.document.getElementById('addDlg').open, true);
  assert.equal(buy.reads, 1);
});

// Copies go through the shell's clipboard; `works` says whether it takes them.
const clipboard = (works) => ({ copied: [], works });
const clipboardAnswer = (c) => (args) => {
  if (!c.works) throw 'no clipboard here';
  c.copied.push(args.text);
  return null;
};

test("copying the key from the settings redraws the letters' renewal notice; a copy that failed changes nothing", async () => {
  for (const works of [true, false]) {
    const c = clipboard(works);
    const win = fakeWindow({
      answers: shell({ clipboard_set: clipboardAnswer(c) }),
      storage: storageWith({ 'quorvel.letterbox2': { addr: ME, at: Date.now(), seen: true, old: true } }),
    });
    const main = await startAsPage(win);
    await main.lettersReady;
    await main.wallet.loadWallet();
    await settle();
    const $ = (id) => win.document.getElementById(id);
    assert.ok($('copyKeyBtn'), 'the notice asks for a new copy of the key');
    assert.equal($('renewBtn').disabled, true);

    // From the letters' own notice when it fails, from the settings when it works.
    await (works ? $('copyKey') : $('copyKeyBtn')).click();
    await settle();
    assert.equal(c.copied.length, works ? 1 : 0);
    assert.equal(Boolean($('copyKeyBtn')), !works, `works: ${works}`);
    assert.equal($('renewBtn').disabled, !works, `works: ${works}`);
    assert.equal(/Key copied/.test($('lettersStatus').textContent), false, `works: ${works}`);
  }
});

test("the publish box's Copy goes through the shell's clipboard, and says Copied only when it did", async () => {
  for (const works of [true, false]) {
    const c = clipboard(works);
    const win = fakeWindow({ answers: shell({ clipboard_set: clipboardAnswer(c) }) });
    await startAsPage(win);
    const $ = (id) => win.document.getElementById(id);
    $('pubCid').textContent = 'ipfs://bafyexample';
    $('pubCopy').textContent = 'Copy';
    await $('pubCopy').click();
    await settle();
    assert.deepEqual(c.copied, works ? ['ipfs://bafyexample'] : []);
    assert.equal($('pubCopy').textContent, works ? 'Copied' : 'Copy');
  }
});

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const tiles = (win) => win.document.getElementById('sites').all((e) => e.className === 'title').map(textOf);

test('a site opened from the where-to box shows among the tiles at once', async () => {
  let ready = false;
  const win = fakeWindow({
    answers: shell({
      site_kept: true,
      site_ready: () => ((ready = true), `http://${CID}.localhost/`),
      kept_sites: () => (ready ? [{ cid: CID, names: [], helping: false, title: 'Moor notes', files: true, at: 1 }] : []),
    }),
  });
  await startAsPage(win);
  await until(() => tiles(win).length === 1, 'the first drawing');
  assert.deepEqual(tiles(win), ['Publish']);
  const $ = (id) => win.document.getElementById(id);
  $('nameInput').value = `ipfs://${CID}`;
  await $('nameForm').fire('submit');
  await until(() => win.quorvel.opened.length === 1, 'the site opened');
  await settle();
  assert.deepEqual(tiles(win), ['Moor notes', 'Publish']);
});

const KEPT_CID = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const DOOR = 'https://door.example';

test("a kept page's site is no tile but goes to the doors, and the tiles show the doors' count once the seeding pass is done", async () => {
  const asked = [];
  const fetch = async (url, init = {}) => {
    const u = String(url);
    if (u === `${DOOR}/sites`) return new Response(JSON.stringify({ ok: true, sites: [] }), { status: 200 });
    if (u.startsWith(`${DOOR}/sites/`) && init.method === 'HEAD') {
      asked.push(u.slice(`${DOOR}/sites/`.length));
      return new Response(null, { status: 200 });
    }
    return new Response('{}', { status: 404 });
  };
  const win = fakeWindow({
    answers: shell({
      doors: [DOOR],
      kept_sites: [
        { cid: CID, names: [], helping: true, title: 'Moor notes', files: true, at: 1 },
        { cid: KEPT_CID, names: [], helping: false, title: 'Moorland - Wikipedia', files: true, at: 2 },
      ],
    }),
    fetch,
    storage: storageWith({
      'quorvel.keptPages': [{ cid: KEPT_CID, url: 'https://en.wikipedia.org/wiki/Moorland', title: 'Moorland - Wikipedia', at: 1, years: 5, noted: true }],
    }),
  });
  await startAsPage(win);
  const heart = () => win.document.getElementById('sites').all((e) => String(e.className).startsWith('heart'))[0];
  await until(() => asked.length === 2, 'both sites handed to the door');
  await until(() => heart()?.title === 'Helping keep it up, on 1 door', 'the count on the tile');
  assert.deepEqual(asked.sort(), [`${CID}.car`, `${KEPT_CID}.car`].sort());
  assert.deepEqual(tiles(win), ['Moor notes', 'Publish']);
});

// A kept copy's files, as page keeping writes them, with the page as the person edited it.
function keptCopy(url, title, edited = null) {
  const files = keptFiles(readBundle(bundleOf([['index.html', `<title>${title}</title><p>${title}</p>`]], { title, url })),
    { typed: url, key: url, at: Date.UTC(2026, 0, 5) });
  return edited ? files.map((f) => (f.path === 'index.html' ? { ...f, bytes: new TextEncoder().encode(edited) } : f)) : files;
}
const packedOf = (files) => packFolder(files.map((f) => ({ path: f.path, size: f.bytes.length, bytes: async () => f.bytes })));
// As the file pickers hand them.
const pickedFile = (path, bytes) => ({ name: path.split('/').pop(), webkitRelativePath: path, size: bytes.length, arrayBuffer: async () => bytes.slice().buffer });

// The shell's site store and its listing stand in as they answer; the page keeps, previews,
// drops, opens and publishes copies through its own sections. A kept copy is no tile unless
// the person published it, and someone else's stays in Discover once opened.
test("kept copies are no tiles: one waiting in the box, looked at first and dropped, and someone else's opened from Discover; published ones are", async () => {
  const sites = siteStore();
  sites.store(CID, { 'index.html': '<title>Moor notes</title>' });
  const pond = 'https://pond.example/heron';
  const packed = await packedOf(keptCopy(pond, 'Heron pond'));
  // Copies the person saved and edited: one published as a folder, one as a packed site from
  // the site makers' row. The folder's is on Discover's list too, and leaves it once published.
  const walks = keptCopy('https://moor.example/walks', 'Moor walks', '<title>My moor walks</title><p>With my notes</p>');
  const tarn = keptCopy('https://moor.example/tarn', 'Tarn', '<title>My tarn</title><p>With my notes</p>');
  const [walksSite, tarnSite] = await Promise.all([packedOf(walks), packedOf(tarn)]);
  const fetch = async (url) =>
    String(url) === `${DOOR}/sites/${packed.cid}.car`
      ? new Response(packed.car, { status: 200, headers: { 'content-type': 'application/vnd.ipld.car' } })
      : new Response('{}', { status: 404 });
  const listed = (cid) => ({ key: `ipfs://${cid}`, name: '', cid, owner: '', recommenders: [], listing: null, since: 1, keptUntil: null });
  const win = fakeWindow({
    answers: shell({
      doors: [DOOR], ...sites.answers,
      page_capture: () => bundleOf([['index.html', '<title>Red socks</title><p>Socks</p>']], { title: 'Red socks', url: 'https://shop.example/socks' }),
    }),
    fetch,
    storage: storageWith({ 'quorvel.sites.list': { sites: [listed(packed.cid), listed(walksSite.cid)] } }),
  });
  const main = await startAsPage(win);
  const $ = (id) => win.document.getElementById(id);
  const discovered = () => $('discoverTiles').all((e) => e.className === 'title').map(textOf);
  await until(() => tiles(win).length === 2, 'the first drawing');
  assert.deepEqual(tiles(win), ['Moor notes', 'Publish']);

  // Published: both are the person's own sites, each with its tile.
  $('folderPick').files = walks.map((f) => pickedFile(`walks/${f.path}`, f.bytes));
  await $('folderPick').fire('change');
  $('makerPick').files = [pickedFile('tarn.car', tarnSite.car)];
  await $('makerPick').fire('change');
  await until(() => sites.answers.site_kept({ cid: walksSite.cid }) && sites.answers.site_kept({ cid: tarnSite.cid }), 'both stored');
  assert.deepEqual(sites.answers.kept_sites().filter((s) => s.page).map((s) => s.cid).sort(), [walksSite.cid, tarnSite.cid].sort(), 'both hold a kept page');
  await main.sites.renderSites(false);
  const before = tiles(win);
  assert.deepEqual(before, ['Moor notes', 'My moor walks', 'My tarn', 'Publish']);

  // A copy waits in the box; the person looks at it first, then doesn't keep it.
  $('keptInput').value = 'https://shop.example/socks';
  await $('keptForm').fire('submit');
  await until(() => $('keptKeep'), 'the years choice');
  await $('keptStatus').all((e) => e.tag === 'button' && e.textContent === 'Look at it first')[0].click();
  await until(() => win.quorvel.opened.length === 1, 'the copy opened');
  await main.sites.renderSites(false);
  assert.deepEqual(tiles(win), before, 'while it waits');
  await $('keptDrop').click();
  await main.sites.renderSites(false);
  assert.deepEqual(tiles(win), before, 'dropped');

  // Someone else's kept page, opened from Discover: stored here, still no tile, still in Discover.
  await main.discover.render();
  assert.deepEqual(discovered(), [`${packed.cid.slice(0, 10)}…`]);
  await $('discoverTiles').children[0].click();
  await until(() => win.quorvel.opened.length === 2, 'the kept page opened');
  await settle();
  assert.ok(sites.answers.site_kept({ cid: packed.cid }), 'stored here');
  await main.sites.renderSites(false);
  assert.deepEqual(tiles(win), before, 'opened from Discover');
  await main.discover.render();
  assert.deepEqual(discovered(), [`${packed.cid.slice(0, 10)}…`]);

  // The window remembers what the person published.
  const later = fakeWindow({ answers: shell({ doors: [DOOR], ...sites.answers }), fetch, storage: win.localStorage });
  await startAsPage(later);
  await until(() => tiles(later).length > 1, 'the drawing after a later start');
  assert.deepEqual(tiles(later), before);
});

// Every section is handed the client as its index names it: the wallet asks under `wallet`, the
// page records under `pages`, the letters under `letters`, everything else at the top, and the
// page adds only its one lookup and the letters' loader. A section that reads a name elsewhere
// finds nothing in the window, whatever its own test hands it.
test('the sections read the network client where its index names each part', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const { fileURLToPath } = await import('node:url');
  const dir = fileURLToPath(new URL('..', import.meta.url));
  const top = new Set([...Object.keys(client), 'lookup', 'loadLetters']);
  const spaces = { wallet: client.wallet, pages: client.pages, letters: client.letters, http: client.http };
  const wrong = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    const code = readFileSync(dir + file, 'utf8');
    for (const [, name, inner] of code.matchAll(/\bnet\.(\w+)(?:\.(\w+))?/g)) {
      if (!top.has(name)) wrong.push(`${file}: net.${name}`);
      else if (inner && spaces[name] && !(inner in spaces[name])) wrong.push(`${file}: net.${name}.${inner}`);
    }
    // A namespace taken under a short name: what is read through it.
    for (const [, alias, space] of code.matchAll(/const (\w+) = net\.(\w+);/g)) {
      if (!spaces[space]) continue;
      for (const [, inner] of code.matchAll(new RegExp(`\\b${alias}\\.(\\w+)`, 'g')))
        if (!(inner in spaces[space])) wrong.push(`${file}: ${alias}.${inner} (net.${space})`);
    }
  }
  assert.deepEqual([...new Set(wrong)], []);
});

test("a tile whose browser doesn't come says so on the hint line, with the address to copy", async () => {
  const url = 'http://127.0.0.1:8790/';
  const sorry = `Quorvel couldn't open your browser. Copy the address into it: ${url}`;
  const win = fakeWindow({
    answers: shell({
      site_url: url,
      kept_sites: [{ cid: CID, names: [], carried: true, helping: false, title: 'Brackenmoor', files: true, at: 1 }],
    }),
  });
  win.quorvel.openUrl = async () => {
    throw new Error(sorry);
  };
  await startAsPage(win);
  await until(() => tiles(win).includes('Brackenmoor'), 'the tiles');
  const tile = win.document.getElementById('sites').all((e) => e.className === 'tile')[0];
  await tile.fire('click');
  await until(() => win.document.getElementById('nameStatus').textContent === sorry, 'the sentence on the hint line');
});

test('the first start turns starting at login on, and Settings shows it on', async () => {
  // As the shell's first_run does: the first call writes its marker and turns starting at login on.
  let enabled = false;
  let first = true;
  const win = fakeWindow({
    answers: shell({
      first_run: () => {
        const was = first;
        if (first) enabled = true;
        first = false;
        return was;
      },
      'plugin:autostart|is_enabled': () => enabled,
    }),
  });
  await startAsPage(win);
  const box = win.document.getElementById('autostart');
  await until(() => box.checked === true, 'the switch to show starting at login on');
  // A later start reads it on at once.
  const again = fakeWindow({ answers: shell({ first_run: false, 'plugin:autostart|is_enabled': () => enabled }) });
  await startAsPage(again);
  await until(() => again.document.getElementById('autostart').checked === true, 'the switch on at a later start');
});

// The shell's link script (placed in every page of the application) on the page's document.
function shellLinks(win) {
  const doc = win.document;
  doc.querySelector ??= () => null;
  doc.dispatchEvent ??= (e) => {
    for (const fn of doc.handlers[e.type] ?? []) fn(e);
    return !e.defaultPrevented;
  };
  const source = readFileSync(new URL('../../shell/links.js', import.meta.url), 'utf8');
  new Function('document', 'window', 'location', source)(doc, win, { href: 'quorvel://app/index.html' });
  // A click on a link meant for a new window.
  return (href) => {
    const click = { button: 0, target: { closest: () => ({ href, target: '_blank' }) }, preventDefault() { this.defaultPrevented = true; } };
    for (const fn of doc.handlers.click ?? []) fn(click);
    return click;
  };
}

test("a link whose browser doesn't come says so on the hint line, as every other opening does", async () => {
  const url = 'http://wren.localhost/';
  const sorry = `Quorvel couldn't open your browser. Copy the address into it: ${url}`;
  const win = fakeWindow({ answers: shell() });
  const asked = [];
  win.quorvel.openUrl = async (u) => {
    asked.push(u);
    throw new Error(sorry);
  };
  await startAsPage(win);
  const click = shellLinks(win);
  assert.equal(click(url).defaultPrevented, true, 'the window itself never goes there');
  await until(() => win.document.getElementById('nameStatus').textContent === sorry, 'the sentence on the hint line');
  assert.deepEqual(asked, [url], 'opened once, by the page');

  // A page with no hint line (the approval window): the shell opens the link itself.
  const bare = { handlers: {}, addEventListener(type, fn) { (this.handlers[type] ??= []).push(fn); } };
  const opened = [];
  shellLinks({ document: bare, quorvel: { openUrl: async (u) => opened.push(u) } })(url);
  assert.deepEqual(opened, [url]);
});
