// The main window's parts joined together: what the page's one script calls.
import { byId, makeStore } from './page.js';
import { makeStatus, wireSettings, TICK_MS } from './status.js';
import { makeDoors } from './doors.js';
import { makeOpener } from './open.js';
import { makeAsks } from './asks.js';
import { makeKeyStandIn } from './keystand.js';

export const SEED_EVERY_MS = 60_000;

export function startMain({ doc, bridge, net, fetch: fetchFn, storage, platform = '', clock = globalThis }) {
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

  // Site asks: answered here, put to the person in the approval window.
  const key = makeKeyStandIn({ bridge, net, fetch: fetchFn, doors });
  const asks = makeAsks({ $, doc, bridge, net, store, fetch: fetchFn, clock, wallet: key.wallet, topup: key.topup, doors });
  key.wallet
    .loadWallet()
    .then(() => key.wallet.showBalance())
    .catch(() => {});

  tick();
  clock.setInterval(tick, TICK_MS);
  seedSites().catch(() => {});
  clock.setInterval(() => seedSites().catch(() => {}), SEED_EVERY_MS);

  const main = {
    shared,
    store,
    doors,
    opener,
    asks,
    key,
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
