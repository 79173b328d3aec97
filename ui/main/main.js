// The main window's parts joined together: what the page's one script calls.
import { byId, makeStore } from './page.js';
import { makeStatus, wireSettings, TICK_MS } from './status.js';
import { makeDoors } from './doors.js';
import { makeOpener } from './open.js';
import { makeLetters } from './letters.js';
import { makeDiary } from './diary.js';
import { makeWallet } from './wallet.js';
import { makeTopUp } from './topup.js';
import { makeNames } from './names.js';
import { makeSites } from './sites.js';
import { makeAsks } from './asks.js';
import { makeKeep } from './keep.js';
import { makeWelcome } from './welcome.js';
import { makeDiscover } from './discover.js';
import { makeKept } from './kept.js';

export const SEED_EVERY_MS = 60_000;

// The page's start, as its one script calls it: the window, the network client as the page
// loads it (without the parts fetched on first use), and the loaders of those parts.
export function startPage(win, client, files) {
  const onUse = (load, name) => async (...args) => (await load())[name](...args);
  const net = {
    ...client,
    carRoot: onUse(files.archives, 'carRoot'),
    fileFromCar: onUse(files.archives, 'fileFromCar'),
    filesFromCar: onUse(files.archives, 'filesFromCar'),
    fetchSite: onUse(files.archives, 'fetchSite'),
    packFolder: onUse(files.pack, 'packFolder'),
    loadLetters: async () => (await files.letters()).letters,
  };
  return startMain({
    doc: win.document,
    bridge: win.quorvel,
    net,
    fetch: win.fetch.bind(win),
    storage: win.localStorage,
    platform: win.navigator?.platform ?? '',
    clock: win,
    loadBuy: files.buy,
  });
}

export function startMain({ doc, bridge, net, fetch: fetchFn, storage: pageStorage, platform = '', clock = globalThis, loadBuy = null, log = null }) {
  const $ = byId(doc);
  // Every part keeps what it keeps through one storage, in which the person's records come
  // before the caches.
  const storage = net.keptStorage ? net.keptStorage(pageStorage) : pageStorage;
  const store = makeStore(storage);
  // A copy, so that a test run can point the page at its own doors and gateways.
  const network = { ...net.defaultNetwork, doors: [...(net.defaultNetwork?.doors ?? [])] };
  // The own node's address until the node's state names one.
  const shared = { rpc: network.ownNode ?? '', ownReady: false, lastDetail: '' };
  $('rpcAddr').textContent = shared.rpc;
  // The client's one bounded reader: every answer from outside is read through it.
  const http = net.http;
  const doors = makeDoors({ bridge, fetch: fetchFn, http, shared, network, rules: net });
  const status = makeStatus({ $, bridge, fetch: fetchFn, http, shared, doors });

  // The page's one name reader: its lookups read this computer's node at the address its state
  // names, and share their caches.
  // Syncing a door's headers hands the page's thread back every few milliseconds.
  const pause = net.pagePause(clock);
  let names = net.nameReader({ network: net.defaultNetwork, fetch: fetchFn, storage, pause });
  let told = null;
  const tellNode = () => {
    if (shared.rpc !== told) names.useNode((told = shared.rpc));
  };
  let ticking = null;
  const tick = () =>
    (ticking ??= status
      .tick()
      .catch(() => null)
      .finally(() => {
        ticking = null;
        tellNode();
      }));
  const settings = wireSettings({ $, bridge, shared, tick, platform, clock });

  const say = (text) => {
    $('nameStatus').textContent = text;
  };
  let lookup = names.lookup;
  let sites = null;
  const opener = makeOpener({
    bridge,
    doors,
    lookup: (...args) => lookup(...args),
    fetchSite: net.fetchSite,
    rules: net,
    network,
    fetch: fetchFn,
    say,
    // A site opened here shows among the tiles at once.
    redraw: () => sites?.renderSites().catch(() => {}),
    showKept: (address) => kept.showCopies(address),
    setTimeout: clock.setTimeout.bind(clock),
  });

  let welcome = null;
  $('nameForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('nameInput').value;
    // An invite link is claimed to the person's key, not opened.
    if (net.wallet.inviteKey(text) && welcome) {
      welcome.claimLink(text).then(() => say('Invite claimed: the coin is on its way to your key.'), (err) => say(String(err?.message ?? err)));
      return;
    }
    opener.submit(text).catch(() => {});
  });
  bridge.listen('want-invite', (e) => welcome?.claimLink(String(e.payload ?? '')).catch((err) => say(String(err?.message ?? err))));
  bridge.listen('want-site', (e) => opener.wantSite(e.payload).catch(() => {}));
  bridge.listen('want-name', (e) => opener.wantName(e.payload).catch(() => {}));
  bridge.listen('node-changed', tick);
  opener.wireLinks();
  // A link the shell sends to the browser goes the way of every other opening here, so that a
  // browser that doesn't come is said on the hint line.
  doc.addEventListener('quorvel-open', (e) => {
    e.preventDefault();
    opener.openInBrowser(String(e.detail)).catch(() => {});
  });
  // The first start turns starting at login on, so the switch reads it again then.
  opener.firstOpen({ onFirst: settings.readAutostart });

  // The key and top-ups: the wallet reads through the reading node; the buying module is
  // loaded on first need and keeps its trade in the page's own storage.
  // The copies go through the native side: the web view gives its clipboard only to a real
  // click, and a copy must not depend on how the button was pressed.
  const copy = (text) => bridge.invoke('clipboard_set', { text });
  const logTo = log ?? ((...a) => clock.console?.log(...a));
  // Writes are signed for the network the window is on, as handed to it after the start too.
  // A key copied from the settings lifts the letters' renewal notice at once.
  const wallet = makeWallet({
    $, bridge, net, store, doors, clock, fetch: fetchFn, network, copy, log: logTo,
    onKeyCopied: () => main.letters?.draw(),
  });
  const topup = makeTopUp({
    $, doc, bridge, store, doors, clock, wallet, log: logTo,
    loadBuy: loadBuy ?? (() => Promise.reject(new Error('No buying module here.'))),
    buyOptions: { fetch: fetchFn, storage, network },
  });
  wallet.wire();
  topup.wire();
  $('topUp').addEventListener('click', () => topup.openAdd().catch(() => {}));

  // The sections read the client as its index names each part (the wallet asks under `wallet`),
  // with the page's one lookup beside the rest.
  const client = { ...net, lookup: (...args) => lookup(...args) };
  const ctx = { $, doc, bridge, net: client, store, clock, doors, opener, wallet, topup, network, fetch: fetchFn, http, copy };
  // The site list and shown names share one reading of the name ledger; the web site's hidden
  // list and release list are asked once a page; faces and the last list are kept bounded, and
  // a full storage is said in the log.
  // It reads the name ledger through the page's name reader of the moment, which a test run
  // may swap for one of another network.
  const lister = net.siteLister({ network, fetch: fetchFn, reader: { allEvents: (...a) => names.allEvents(...a) } });
  const web = net.webSite({ network, fetch: fetchFn });
  const onFull = (e) => logTo('storage:', e.message);
  const faces = net.faceReader({ fetch: fetchFn, storage, onFull });
  const keptList = net.stash(storage, 'quorvel.sites.', { most: 4, onFull });
  client.namesOf = lister.namesOf;
  const keep = makeKeep({ ...ctx });
  const myNames = makeNames({ ...ctx, onPointed: (name, cid) => sites?.pointedByKey(name, cid) });
  sites = makeSites({ ...ctx, keep, names: myNames, brackenmoorWeb: network.brackenmoorWeb });
  const discover = makeDiscover({ ...ctx, keep, lister, web, faces, kept: keptList, names: myNames });
  welcome = makeWelcome({ ...ctx });
  keep.onChange(() => sites.renderSites?.().catch?.(() => {}));
  keep.onChange(() => discover.render().catch(() => {}));
  // The tiles are drawn, and the seeding schedule run, on load and every minute.
  sites.wire();
  myNames.wire();
  // Site asks: answered here, put to the person in the approval window.
  const asks = makeAsks({ $, doc, bridge, net, store, fetch: fetchFn, network, clock, wallet, topup, doors, lookup: (...a) => lookup(...a) });
  keep.wire();
  discover.wire();
  welcome.wire();
  wallet.loadWallet().then(() => welcome.welcomeOnce(), () => {}).catch(() => {});
  bridge.version?.().then((v) => discover.checkUpdate(String(v)), () => {}).catch(() => {});
  // Kept pages: the kept-until heights come from the keep dialog's reads, and a keep from here raises them there.
  const kept = makeKept({ $, doc, bridge, net, store, fetch: fetchFn, network, clock, wallet, topup, doors, opener, log: logTo, keep });
  kept.wire();

  tick();
  clock.setInterval(tick, TICK_MS);

  // The letters and the diary: built at once from a client that holds the letters, else once
  // the client's loader has fetched them (the real page loads them after its start, as they are
  // a large part of the client). A client with neither (a test's small stand-in) leaves the two
  // sections out.
  const sectionsOf = (L) => {
    // The letters take the page's keyring: the own letter keys derived once per loaded key, never stored.
    const lnet = { ...net, letters: L.keyedLetters ? L.keyedLetters(L) : L };
    const letters = makeLetters({
      $, doc, net: lnet, storage, clock, wallet, topup, doors, network, shared,
      // the person's first name, as their letters carry it and their letterbox is told by
      myName: () => myNames.first(),
      copyKey: () => wallet.copyKey(), onChecked: () => diary?.draw(),
      lookup: (...args) => lookup(...args),
    });
    const diary = makeDiary({ $, doc, net: lnet, storage, clock, wallet, letters, console: globalThis.console });
    letters.start();
    diary.start();
    wallet.loadWallet?.().then(() => (letters.draw(), diary.draw()), () => {});
    main.letters = letters;
    main.diary = diary;
    return letters;
  };

  const main = {
    letters: null,
    diary: null,
    // Settles with the letters section once it is built (null without one).
    lettersReady: null,
    shared,
    store,
    doors,
    opener,
    names: myNames,
    sites,
    asks,
    kept,
    tick,
    wallet,
    topup,
    keep,
    discover,
    welcome,
    lister,
    // Test runs point the page at their own doors and gateways.
    useNetwork(values) {
      Object.assign(network, values);
      doors.reset();
    },
    useLookup(fn) {
      lookup = fn;
    },
    // Test runs of the release build read names on one of the other built-in networks (the
    // local network of scripts/run) with the real lookup, `values` over that profile.
    readNamesOn(profile, values = {}) {
      const p = net.profiles?.[profile];
      if (!p || typeof net.nameReader !== 'function') throw new Error(`no network profile ${profile}`);
      names = net.nameReader({ network: { ...p, ...values }, fetch: fetchFn, storage: null, node: shared.rpc, pause });
      lookup = names.lookup;
      told = null;
      tellNode();
    },
  };
  if (net.letters) main.lettersReady = Promise.resolve(sectionsOf(net.letters));
  else if (typeof net.loadLetters === 'function') {
    main.lettersReady = Promise.resolve()
      .then(() => net.loadLetters())
      .then(sectionsOf)
      .catch((e) => (logTo('letters:', String(e?.message ?? e)), null));
  } else main.lettersReady = Promise.resolve(null);
  return main;
}
