// The main window's parts joined together: what the page's one script calls.
import { byId, makeStore } from './page.js';
import { makeStatus, wireSettings, TICK_MS } from './status.js';
import { makeDoors } from './doors.js';
import { makeOpener } from './open.js';
import { makeLetters } from './letters.js';
import { makeDiary } from './diary.js';
import { makeWallet } from './wallet.js';
import { makeTopUp } from './topup.js';

export const SEED_EVERY_MS = 60_000;

// `sections`: what later parts hand in (the made-up names, the person's shown name, colours).
export function startMain({ doc, bridge, net, fetch: fetchFn, storage, platform = '', clock = globalThis, loadBuy = null, log = null, sections = {} }) {
  const $ = byId(doc);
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
  const names = net.nameReader({ network: net.defaultNetwork, fetch: fetchFn, storage });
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
  wireSettings({ $, bridge, shared, tick, platform, clock });

  const say = (text) => {
    $('nameStatus').textContent = text;
  };
  let lookup = names.lookup;
  const opener = makeOpener({
    bridge,
    doors,
    lookup: (...args) => lookup(...args),
    fetchSite: net.fetchSite,
    rules: net,
    network,
    fetch: fetchFn,
    say,
    setTimeout: clock.setTimeout.bind(clock),
  });

  $('nameForm').addEventListener('submit', (e) => {
    e.preventDefault();
    opener.submit($('nameInput').value).catch(() => {});
  });
  bridge.listen('want-site', (e) => opener.wantSite(e.payload).catch(() => {}));
  bridge.listen('want-name', (e) => opener.wantName(e.payload).catch(() => {}));
  bridge.listen('node-changed', tick);
  opener.wireLinks();
  opener.firstOpen();

  // Sites worth keeping up: those helped or opened under a name.
  async function seedSites() {
    let list = [];
    try {
      list = await bridge.invoke('kept_sites');
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    const worth = list.filter((s) => s && typeof s.cid === 'string' && (s.helping || s.names?.length));
    await doors.seedPass(worth.map((s) => ({ cid: s.cid, carried: s.carried === true })));
  }

  // The key and top-ups: the wallet reads through the reading node; the buying module is
  // loaded on first need and keeps its trade in the page's own storage.
  // The copies go through the native side: the web view gives its clipboard only to a real
  // click, and a copy must not depend on how the button was pressed.
  const copy = (text) => bridge.invoke('clipboard_set', { text });
  const logTo = log ?? ((...a) => clock.console?.log(...a));
  const wallet = makeWallet({ $, bridge, net, store, doors, clock, fetch: fetchFn, network, copy, log: logTo });
  const topup = makeTopUp({
    $, doc, bridge, store, doors, clock, wallet, log: logTo,
    loadBuy: loadBuy ?? (() => Promise.reject(new Error('No buying module here.'))),
    buyOptions: { fetch: fetchFn, storage, network },
  });
  wallet.wire();
  topup.wire();
  $('topUp').addEventListener('click', () => topup.openAdd().catch(() => {}));
  wallet.loadWallet().catch(() => {});

  tick();
  clock.setInterval(tick, TICK_MS);
  seedSites().catch(() => {});
  clock.setInterval(() => seedSites().catch(() => {}), SEED_EVERY_MS);

  // A client without the letters (a test's small stand-in) leaves the two sections out.
  const letters = net.letters && makeLetters({
    $, doc, net, storage, clock, wallet, topup, doors, network, shared,
    friendlyName: sections.friendlyName, myName: sections.myName, tint: sections.tint,
    copyKey: () => wallet.copyKey(), onChecked: () => diary?.draw(),
    lookup: (...args) => lookup(...args),
  });
  const diary = letters && makeDiary({ $, doc, net, storage, clock, wallet, letters, console: globalThis.console });
  if (letters) {
    letters.start();
    diary.start();
    wallet.loadWallet?.().then(() => (letters.draw(), diary.draw()), () => {});
  }

  const main = {
    letters,
    diary,
    shared,
    store,
    doors,
    opener,
    tick,
    wallet,
    topup,
    // Test runs point the page at their own doors and gateways.
    useNetwork(values) {
      Object.assign(network, values);
      doors.reset();
    },
    useLookup(fn) {
      lookup = fn;
    },
  };
  return main;
}
