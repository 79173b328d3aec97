// The page's parts joined: the node's address reaches name lookups, and the form and the
// browser's questions reach the opening routines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startMain } from '../main.js';
import { fakeDoc, fakeBridge, json } from './fakes.mjs';
import * as cidRules from '../../net/sites/cid.js';
import * as hostRules from '../../net/sites/hosts.js';
import * as http from '../../net/base/http.js';
import * as client from '../../net/index.js';

const settle = () => new Promise((r) => setTimeout(r, 20));

test('startMain: the node address, the form and want-name', async () => {
  const doc = fakeDoc();
  const bridge = fakeBridge({
    node_state: { phase: 'running', message: '', rpc: 'http://127.0.0.1:9001' },
    doors: [],
    tray_shown: true,
    kept_sites: [],
    first_run: false,
    name_answer: null,
    'plugin:autostart|is_enabled': false,
  });
  const told = [];
  const looked = [];
  const net = {
    ...client,
    ...cidRules,
    ...hostRules,
    defaultNetwork: { gateways: [] },
    http,
    nameReader: () => ({
      useNode: (url) => told.push(url),
      lookup: async (text, o) => (looked.push([text, o.doors]), { name: text, why: `Nobody holds ${text}.`, free: true }),
    }),
    fetchSite: async () => { throw new Error('no'); },
  };
  const fetch = async (url) => (url.endsWith('/health') ? json({ height: 5, peer_count: 1, best_peer_height: 5 }) : json({}, 404));
  const clock = { setTimeout: () => 0, setInterval: () => 0 };
  const main = startMain({ doc, bridge, net, fetch, storage: new Map(), clock });
  await settle();
  assert.deepEqual(told, ['http://127.0.0.1:9001']);
  assert.equal(doc.$('headline').textContent, 'Ready');
  assert.equal(main.shared.ownReady, true);

  doc.$('nameInput').value = ' alice ';
  doc.$('nameForm').fire('submit');
  await settle();
  assert.deepEqual(looked, [['alice', []]]);
  assert.equal(doc.$('nameStatus').textContent, "Nobody holds alice. It's free: make it yours under Publish.");

  bridge.emit('want-name', 'bob');
  await settle();
  assert.deepEqual(bridge.of('name_answer').map((c) => c.args), [{ name: 'bob', why: 'Nobody holds bob.' }]);
});

// A window built for one network and handed another signs its writes and its welcome claim
// for the one handed, also when handed it after the start.
test('startMain: writes and the welcome claim are signed for the network handed to the window', async () => {
  const key = '0x' + '5a'.repeat(32);
  const address = client.classicSigner(key).address.toLowerCase();
  const bridge = fakeBridge({
    node_state: { phase: 'running', message: '', rpc: 'http://127.0.0.1:9001' },
    doors: [], tray_shown: true, kept_sites: [], first_run: false,
    'plugin:autostart|is_enabled': false,
    wallet_get: { key, address, secret: '0x' + '5b'.repeat(32) },
  });
  const signedFor = [];
  const net = {
    ...client, ...cidRules, ...hostRules, http,
    defaultNetwork: { gateways: [], networkId: '0x' + '11'.repeat(32) },
    nameReader: () => ({ useNode: () => {}, lookup: async () => ({}) }),
    fetchSite: async () => { throw new Error('no'); },
    wallet: {
      ...client.wallet,
      welcomeKey: async (node, addr, opts) => (signedFor.push(['welcome', opts?.network?.networkId]), 'none'),
      send: async (api, k, ask, note, secret, opts) => (signedFor.push(['send', opts?.network?.networkId]), '0x' + 'ab'.repeat(32)),
    },
  };
  const fetch = async () => json({}, 404);
  const clock = { setTimeout: () => 0, setInterval: () => 0 };
  const main = startMain({ doc: fakeDoc(), bridge, net, fetch, storage: new Map(), clock });
  const handed = '0x' + '22'.repeat(32);
  main.useNetwork({ networkId: handed });
  await main.wallet.loadWallet();
  await main.wallet.send('http://127.0.0.1:9001', key, { fee: 1n });
  await main.welcome.welcomeOnce();
  assert.deepEqual([...new Set(signedFor.map(String))].sort(), [`send,${handed}`, `welcome,${handed}`]);
});

// The site list reads the name ledger through the page's reader of the moment: a window handed
// another network's names lists that network's named sites.
test("startMain: the site list reads names with the reader the page reads them with, each reader syncing with the page's pause", async () => {
  const bridge = fakeBridge({ node_state: null, doors: [], kept_sites: [], first_run: false, 'plugin:autostart|is_enabled': false });
  let handed = null;
  const pauses = [];
  const net = {
    ...client,
    defaultNetwork: { gateways: [], networkId: 'R' },
    profiles: { local: { networkId: 'L' } },
    http,
    nameReader: (o) => (pauses.push(o.pause), { useNode() {}, lookup: async () => ({}), allEvents: async () => [o.network.networkId] }),
    siteLister: (o) => ((handed = o.reader), { listSites: async () => ({ sites: [] }), namesOf: async () => null }),
    fetchSite: async () => { throw new Error('no'); },
  };
  const clock = { setTimeout: () => 0, setInterval: () => 0 };
  const main = startMain({ doc: fakeDoc(), bridge, net, fetch: async () => json({}, 404), storage: new Map(), clock });
  assert.deepEqual(await handed.allEvents(1, 'n'), ['R']);
  main.readNamesOn('local');
  assert.deepEqual(await handed.allEvents(1, 'n'), ['L']);
  assert.equal(pauses.length, 2);
  assert.equal(typeof pauses[0], 'function');
  assert.equal(pauses[1], pauses[0]);
});

// The real page hands a client without the letters and a loader that fetches them: the two
// sections are built once it answers, on the loaded namespace; a loader that fails leaves them
// out and says why in the log.
test('startMain: the letters and the diary from a loader', async () => {
  const { letters: L, loadLetters: _, ...rest } = client;
  for (const [label, loadLetters, built] of [
    ['loaded', async () => L, true],
    ['failed', async () => { throw new Error('letters.js missing'); }, false],
  ]) {
    const bridge = fakeBridge({ node_state: null, doors: [], kept_sites: [], first_run: false, 'plugin:autostart|is_enabled': false });
    const net = { ...rest, defaultNetwork: { gateways: [] }, http, loadLetters, fetchSite: async () => { throw new Error('no'); } };
    const doc = fakeDoc();
    const logged = [];
    const clock = { setTimeout: () => 0, setInterval: () => 0, now: () => 0 };
    const main = startMain({ doc, bridge, net, fetch: async () => json({}, 404), storage: new Map(), clock, log: (...a) => logged.push(a.join(' ')) });
    assert.equal(main.letters, null, label);
    const letters = await main.lettersReady;
    assert.equal(letters, main.letters, label);
    assert.equal(Boolean(main.letters && main.diary), built, label);
    const text = (n) => n.textContent + (n.children ?? []).map(text).join('');
    const headings = (id) => doc.$(id).children.filter((c) => c.tag === 'h2').map(text);
    assert.deepEqual([headings('lettersBox'), headings('diaryBox')], built ? [['Letters'], ['Diary']] : [[], []], label);
    assert.deepEqual(logged.filter((l) => l.startsWith('letters:')), built ? [] : ['letters: letters.js missing'], label);
  }
});

test('startMain: the kept pages and the panel read for the network the window is handed', async () => {
  const doc = fakeDoc();
  const bridge = fakeBridge({
    node_state: { phase: 'running', message: '', rpc: 'http://127.0.0.1:9001' },
    doors: [], tray_shown: true, kept_sites: [], first_run: false, name_answer: null, 'plugin:autostart|is_enabled': false,
  });
  const readFor = [];
  const reader = (o) => (readFor.push(o?.network?.networkId), { search: async () => [], copiesOf: async () => [] });
  const net = {
    ...client, ...cidRules, ...hostRules, http,
    defaultNetwork: { gateways: [], networkId: '0x' + '11'.repeat(32) },
    pages: {
      ...client.pages,
      pageReader: (node, o) => reader(o),
      talkOf: async (node, url, o) => (reader(o), []),
      copiesOf: async (node, url, o) => (reader(o), []),
    },
    nameReader: () => ({ useNode() {}, lookup: async (text) => ({ name: text, why: '', free: true }) }),
    fetchSite: async () => { throw new Error('no'); },
  };
  const fetch = async () => json({}, 404);
  const main = startMain({ doc, bridge, net, fetch, storage: new Map(), clock: { setTimeout: () => 0, setInterval: () => 0 } });
  await settle();
  main.useNetwork({ networkId: '0x' + '22'.repeat(32) });
  // The writers of page and talk records are known by their signatures: read for that network.
  await main.kept.find('socks');
  main.asks.onSiteAsk({ id: 1, kind: 'talk', site: 'bafy', body: { url: 'https://shop.example/' } });
  await settle();
  assert.deepEqual(readFor, Array(3).fill('0x' + '22'.repeat(32)));
});
