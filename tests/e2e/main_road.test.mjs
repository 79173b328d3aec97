// The name road of the main window with the real network client: a name of the local network
// of scripts/run (tools/localnet, on ports of its own), whose profile points at a site held by
// its door, is typed, looked up through this computer's node, fetched, checked and handed to
// the native side to store and open. The page's elements and the native side are fakes here;
// main_window.test.mjs drives the same modules in the real application.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { root } from './lib/harness.mjs';
import { startLocalnet } from './lib/localnet.mjs';

const R = await import(join(root, 'ui', 'net', 'index.js'));
const { startMain } = await import(join(root, 'ui', 'main', 'main.js'));
const { fakeDoc, fakeBridge } = await import(join(root, 'ui', 'main', 'test', 'fakes.mjs'));

const NET = R.profiles.local;

test('a typed name, registered on the local network, opens the site its profile points at', { timeout: 180_000 }, async (t) => {
  const local = await startLocalnet(t);
  const wren = local.seeded.sites.wren;
  const door = local.door;
  const node = { base: local.node };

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
  // The page's sections keep their own rounds going; none of them may hold the test open.
  const unref = (t) => (t.unref?.(), t);
  const clock = { setTimeout: (fn, ms) => unref(setTimeout(fn, ms)), clearTimeout, setInterval: () => 0, clearInterval: () => {} };
  startMain({ doc, bridge, net, fetch: globalThis.fetch, storage: null, clock });

  const hints = [];
  const hint = doc.$('nameStatus');
  const deadline = Date.now() + 60_000;
  doc.$('nameInput').value = 'Wren.zel';
  doc.$('nameForm').fire('submit');
  while (!bridge.opened.length && Date.now() < deadline) {
    if (hints.at(-1) !== hint.textContent) hints.push(hint.textContent);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(bridge.opened, ['http://wren.localhost:8800/'], hints.join(' | '));
  assert.equal(hint.textContent, 'Opening wren');
  assert.match(stored.get('index.html'), /Wren's notebook/);
  assert.ok(stored.get(`car ${wren}`) > 0);
  assert.deepEqual(bridge.of('site_open').map((c) => c.args), [{ name: 'wren', cid: wren }]);
});
