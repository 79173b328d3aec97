// The name road of the main window with the real network client: a name registered on the
// stand-in node, whose profile points at a site held by the local door, is typed, looked up
// through this computer's node, fetched, checked and handed to the native side to store and
// open. The page's elements and the native side are fakes here; main_window.test.mjs drives
// the same modules in the real application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { root } from './lib/harness.mjs';
import { startLocalDoor } from './lib/door.mjs';
import { startNode } from './lib/zel.mjs';

const R = await import(join(root, 'ui', 'net', 'index.js'));
const { startMain } = await import(join(root, 'ui', 'main', 'main.js'));
const { fakeDoc, fakeBridge } = await import(join(root, 'ui', 'main', 'test', 'fakes.mjs'));

const ZEL = 100_000_000n;
const RECORD_FEE = 25_000_000n;
const NET = R.profiles.test;
const holder = R.classicSigner('0x' + '44'.repeat(32));

// Writes one name record signed by `holder`, paying `fee` to the treasury, and mines it.
async function write(node, api, fields, fee = 0n) {
  const [coin] = await api.utxos(holder.address);
  const { uri, payloadHash } = R.makeRecord(fields);
  const pay = fee ? [{ addr20: NET.treasury, value: fee }] : [];
  const tx = R.signTx({
    version: 1,
    inputs: [{ txid: coin.txid, vout: coin.vout, scriptSig: new Uint8Array(0) }],
    outputs: [...pay, { addr20: holder.address, value: coin.value - RECORD_FEE - fee }],
    locktime: 0,
    app: { kind: 'propose', domain: R.RECORD_DOMAIN, payloadHash, uri, expiresEpoch: 10_000_000n },
  }, holder, NET);
  await api.submit(tx);
  await node.mine(1);
}

test('a typed name, registered on the network, opens the site its profile points at', { timeout: 120_000 }, async (t) => {
  // A node that counts itself as its peer, so that it is read as caught up; it mines only
  // when told.
  const node = await startNode(t, { ZEL_LOCAL_BLOCK_MS: '3600000' });
  const api = R.nodeApi(node.base);
  const html = '<!doctype html><h1>Garden</h1>';
  const site = await R.packFolder([{ path: 'index.html', bytes: async () => new TextEncoder().encode(html) }]);
  await node.mine(36_800);
  await node.control('fund', { address: holder.address, value: String(100n * ZEL) });
  await node.mine(1);
  await write(node, api, { t: 'name', name: 'garden' }, 1n * ZEL);
  await write(node, api, { t: 'nprofile', name: 'garden', p: { contenthash: `ipfs://${site.cid}` } });
  await node.mine(3);
  const door = await startLocalDoor(t, { node: node.base, sites: [site] });

  const stored = new Map();
  const bridge = fakeBridge({
    node_state: { phase: 'running', message: '', rpc: node.base },
    doors: [],
    tray_shown: true,
    kept_sites: [],
    first_run: false,
    'plugin:autostart|is_enabled': false,
    site_kept: false,
    site_put: (body, o) => stored.set(decodeURIComponent(o.headers['x-path']), new TextDecoder().decode(body)),
    site_keep_car: (body, o) => stored.set(`car ${o.headers['x-cid']}`, body.length),
    site_open: (a) => `http://${a.name}.localhost:8800/`,
    name_answer: null,
  });
  const reader = R.nameReader({ network: { ...NET, nameService: door }, node: node.base, storage: null });
  const net = { ...R, defaultNetwork: { ...NET, gateways: [], doors: [door] }, nameReader: () => reader, http: R.http, fetchSite: R.fetchSite };
  const doc = fakeDoc();
  const clock = { setTimeout: (fn, ms) => setTimeout(fn, ms), setInterval: () => 0 };
  startMain({ doc, bridge, net, fetch: globalThis.fetch, storage: null, clock });

  const hints = [];
  const hint = doc.$('nameStatus');
  const deadline = Date.now() + 60_000;
  doc.$('nameInput').value = 'Garden.zel';
  doc.$('nameForm').fire('submit');
  while (!bridge.opened.length && Date.now() < deadline) {
    if (hints.at(-1) !== hint.textContent) hints.push(hint.textContent);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(bridge.opened, ['http://garden.localhost:8800/'], hints.join(' | '));
  assert.equal(hint.textContent, 'Opening garden');
  assert.equal(stored.get('index.html'), html);
  assert.equal(stored.get(`car ${site.cid}`), site.car.length);
  assert.deepEqual(bridge.of('site_open').map((c) => c.args), [{ name: 'garden', cid: site.cid }]);
});
