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

test('startMain: the wallet signs, and the kept pages and the panel read, for the network the window is handed', async () => {
  const doc = fakeDoc();
  const bridge = fakeBridge({
    node_state: { phase: 'running', message: '', rpc: 'http://127.0.0.1:9001' },
    doors: [], tray_shown: true, kept_sites: [], first_run: false, name_answer: null, 'plugin:autostart|is_enabled': false,
  });
  const signedFor = [];
  const readFor = [];
  const reader = (o) => (readFor.push(o?.network?.networkId), { search: async () => [], copiesOf: async () => [] });
  const net = {
    ...client, ...cidRules, ...hostRules, http,
    defaultNetwork: { gateways: [], networkId: '0x' + '11'.repeat(32) },
    wallet: { ...client.wallet, send: async (...a) => (signedFor.push(a[5]?.network?.networkId), '0xab') },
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
  const ask = { app: { kind: 'propose', domain: 'zel.test', uri: 'x', expiresEpoch: 1n, payloadHash: new Uint8Array(32) }, fee: 25_000_000n, burn: 0n };
  await main.wallet.send('http://127.0.0.1:9001', '0x' + '42'.repeat(32), ask);
  assert.deepEqual(signedFor, ['0x' + '22'.repeat(32)]);
  // The writers of page and talk records are known by their signatures: read for that network.
  await main.kept.find('socks');
  main.asks.onSiteAsk({ id: 1, kind: 'talk', site: 'bafy', body: { url: 'https://shop.example/' } });
  await settle();
  assert.deepEqual(readFor, Array(3).fill('0x' + '22'.repeat(32)));
});
