// The main window's parts joined together: what the page's one script calls.
import { byId, makeStore } from './page.js';
import { makeStatus, wireSettings, TICK_MS } from './status.js';
import { makeDoors } from './doors.js';
import { makeOpener } from './open.js';
import { makeLetters } from './letters.js';
import { makeDiary } from './diary.js';

export const SEED_EVERY_MS = 60_000;

// Until the wallet section is in: the key read from the native wallet file, held in page memory.
export function walletOfFile(bridge) {
  let held = null;
  return {
    wallet: () => held,
    async loadWallet() {
      if (held) return held;
      const w = await bridge.invoke('wallet_get').catch(() => null);
      if (w && typeof w.key === 'string' && typeof w.address === 'string') held = { key: w.key, address: w.address.toLowerCase(), secret: w.secret || null };
      return held;
    },
    showBalance() {},
    balance: () => null,
  };
}

export function startMain({ doc, bridge, net, fetch: fetchFn, storage, platform = '', clock = globalThis, sections = {} }) {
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

  tick();
  clock.setInterval(tick, TICK_MS);
  seedSites().catch(() => {});
  clock.setInterval(() => seedSites().catch(() => {}), SEED_EVERY_MS);

  const wallet = sections.wallet ?? walletOfFile(bridge);
  const topup = sections.topup ?? { openAdd() {}, needMore() {}, posts: (u) => u, postsSaid: (u) => String(u) };
  // A client without the letters (a test's small stand-in) leaves the two sections out.
  const letters = net.letters && makeLetters({
    $, doc, net, storage, clock, wallet, topup, doors, network, shared,
    friendlyName: sections.friendlyName, myName: sections.myName, tint: sections.tint,
    copyKey: sections.copyKey, onChecked: () => diary?.draw(),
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
    wallet,
    shared,
    store,
    doors,
    opener,
    tick,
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
