// The node's look in the header: every row of the decision table, and the tick that lets
// the doors stand in while the node gets ready.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeStatus, wireSettings, T, syncCatching } from '../status.js';
import { fakeDoc, fakeBridge, json } from './fakes.mjs';
import * as http from '../../net/base/http.js';

function setup({ state, health, top = 0, doorsOk = false }) {
  const doc = fakeDoc();
  doc.$('syncNote').hidden = true;  // as the page starts
  const bridge = fakeBridge({ node_state: state });
  const asked = [];
  const fetch = async (url) => {
    asked.push(url);
    if (health === undefined) throw new Error('refused');
    return health instanceof Response ? health : json(health);
  };
  const shared = { rpc: 'http://127.0.0.1:8789', ownReady: false, lastDetail: '' };
  const doors = { top: () => top, doorsAnswer: async () => (typeof doorsOk === 'function' ? doorsOk() : doorsOk) };
  return { doc, shared, asked, status: makeStatus({ $: doc.$, bridge, fetch, http, shared, doors }) };
}

const look = (doc) => ({
  dot: doc.$('dot').dataset.state,
  headline: doc.$('headline').textContent,
  detail: doc.$('detail').textContent,
  box: !doc.$('statusBox').hidden,
  bar: doc.$('bar').hidden ? null : doc.$('fill').style.width,
});

const running = { phase: 'running', message: '', progress: null, rpc: 'http://127.0.0.1:8789' };
const healthy = { height: 998, peer_count: 3, best_peer_height: 1000 };
const rows = [
  ['failed', { phase: 'failed', message: "Can't start the node: boom" }, undefined, 0,
    { dot: 'bad', headline: T.wrong, detail: "Can't start the node: boom", box: true, bar: null }, 'hold'],
  ['stopping with its own message', { phase: 'stopping', message: 'Writing blocks', progress: 0.5 }, undefined, 0,
    { dot: 'busy', headline: T.closing, detail: 'Writing blocks', box: true, bar: '50%' }, 'hold'],
  ['stopping with a message ending in …', { phase: 'stopping', message: 'Stopping…' }, undefined, 0,
    { dot: 'busy', headline: T.closing, detail: T.saving, box: true, bar: null }, 'hold'],
  ['stopped', { phase: 'stopped', message: 'x' }, undefined, 0,
    { dot: '', headline: T.closed, detail: '', box: false, bar: null }, 'hold'],
  ['starting with a message', { phase: 'starting', message: 'Rebuilding 12 blocks', progress: 0.001 }, undefined, 0,
    { dot: 'busy', headline: T.getting, detail: 'Rebuilding 12 blocks', box: true, bar: '1%' }, 'busy'],
  ['starting without one', { phase: 'starting', message: '' }, undefined, 0,
    { dot: 'busy', headline: T.getting, detail: T.checking, box: true, bar: null }, 'busy'],
  ['running, no health', running, undefined, 0,
    { dot: 'busy', headline: T.getting, detail: T.waiting, box: true, bar: null }, 'busy'],
  ['running, health 500', running, new Response('x', { status: 500 }), 0,
    { dot: 'busy', headline: T.getting, detail: T.waiting, box: true, bar: null }, 'busy'],
  ['no peers', running, { height: 5, peer_count: 0, best_peer_height: 5 }, 0,
    { dot: 'busy', headline: T.looking, detail: T.online, box: true, bar: null }, 'busy'],
  ['no best height', running, { height: 5, peer_count: 2 }, 0,
    { dot: 'busy', headline: T.connecting, detail: T.asking, box: true, bar: null }, 'busy'],
  ['998 of 1000 is ready', running, healthy, 0,
    { dot: 'ok', headline: T.ready, detail: '', box: false, bar: null }, 'ready'],
  ['997 of 1000 is catching up', running, { ...healthy, height: 997 }, 0,
    { dot: 'busy', headline: 'Catching up 99%', detail: T.catching, box: true, bar: '99.7%' }, 0.997],
  ['the doors count in the best height', running, healthy, 2000,
    { dot: 'busy', headline: 'Catching up 49%', detail: T.catching, box: true, bar: '49.9%' }, 0.499],
  ['elsewhere and healthy', { ...running, phase: 'elsewhere', message: 'Another node on this computer is shown.' }, healthy, 0,
    { dot: 'ok', headline: T.ready, detail: 'Another node on this computer is shown.', box: false, bar: null }, 'ready'],
  ['elsewhere without peers', { ...running, phase: 'elsewhere', message: 'Another node.' }, { ...healthy, peer_count: 0 }, 0,
    { dot: 'busy', headline: T.looking, detail: `${T.online}\nAnother node.`, box: true, bar: null }, 'busy'],
];

for (const [what, state, health, top, shown, gives] of rows) {
  test(`nodeTick: ${what}`, async () => {
    const { doc, status, shared } = setup({ state, health, top });
    const r = await status.nodeTick();
    if (typeof gives === 'number') assert.ok(Math.abs(r - gives) < 1e-9, `${r}`);
    else assert.equal(r, gives);
    assert.deepEqual(look(doc), shown);
    assert.equal(shared.lastDetail, shown.detail.split('\n')[0]);
    assert.equal(doc.$('retry').hidden, state.phase !== 'failed');
  });
}

test('nodeTick: node_state failing changes nothing and gives none', async () => {
  const { doc, status } = setup({ state: () => { throw 'gone'; } });
  doc.$('headline').textContent = 'Getting ready…';
  assert.equal(await status.nodeTick(), null);
  assert.equal(doc.$('headline').textContent, 'Getting ready…');
});

test('nodeTick: the node state names the address to read and the facts are filled', async () => {
  const { doc, status, shared, asked } = setup({ state: { ...running, rpc: 'http://127.0.0.1:9999' }, health: { height: 1234, peer_count: 2, best_peer_height: 1234 } });
  assert.equal(await status.nodeTick(), 'ready');
  assert.equal(shared.rpc, 'http://127.0.0.1:9999');
  assert.deepEqual(asked, ['http://127.0.0.1:9999/health']);
  assert.equal(doc.$('rpcAddr').textContent, 'http://127.0.0.1:9999');
  assert.equal(doc.$('height').textContent, (1234).toLocaleString());
  assert.equal(doc.$('peers').textContent, '2');
});

test('tick: a starting node with answering doors shows Ready and its first detail line in the note', async () => {
  const { doc, status, shared } = setup({ state: { phase: 'starting', message: 'Rebuilding 5 blocks\nsecond line' }, doorsOk: true });
  assert.equal(await status.tick(), 'busy');
  assert.equal(shared.ownReady, false);
  assert.deepEqual(look(doc), { dot: 'ok', headline: T.ready, detail: '', box: false, bar: null });
  assert.equal(doc.$('syncNote').hidden, false);
  assert.equal(doc.$('syncNote').textContent, 'Rebuilding 5 blocks');
});

test('tick: catching up with answering doors says how far in the note', async () => {
  const { doc, status } = setup({ state: running, health: { ...healthy, height: 500 }, doorsOk: true });
  await status.tick();
  assert.equal(doc.$('syncNote').textContent, syncCatching(50));
  assert.equal(doc.$('headline').textContent, T.ready);
});

test('tick: without doors the busy node stays in the header; ready hides the note', async () => {
  const busy = setup({ state: { phase: 'starting', message: '' } });
  await busy.status.tick();
  assert.equal(busy.doc.$('headline').textContent, T.getting);
  assert.equal(busy.doc.$('syncNote').hidden, true);
  const ready = setup({ state: running, health: healthy, doorsOk: true });
  assert.equal(await ready.status.tick(), 'ready');
  assert.equal(ready.shared.ownReady, true);
  assert.equal(ready.doc.$('syncNote').hidden, true);
});

test('tick: a held node, or a busy one without doors, leaves the note as the last tick wrote it', async () => {
  let state = { phase: 'starting', message: 'Rebuilding 5 blocks' };
  let doorsOk = true;
  const { doc, status } = setup({ state: () => state, health: healthy, doorsOk: () => doorsOk });
  await status.tick();
  assert.equal(doc.$('syncNote').textContent, 'Rebuilding 5 blocks');
  const later = [
    ['failed', { phase: 'failed', message: 'boom' }, true],
    ['stopping', { phase: 'stopping', message: '' }, true],
    ['stopped', { phase: 'stopped', message: '' }, true],
    ['busy without doors', { phase: 'starting', message: 'Rebuilding 9 blocks' }, false],
  ];
  for (const [what, next, doors] of later) {
    state = next;
    doorsOk = doors;
    await status.tick();
    assert.equal(doc.$('syncNote').hidden, false, what);
    assert.equal(doc.$('syncNote').textContent, 'Rebuilding 5 blocks', what);
  }
  state = running;  // healthy, so ready: the note goes
  await status.tick();
  assert.equal(doc.$('syncNote').hidden, true);
});

const settle = () => new Promise((r) => setImmediate(r));

function settings(answers, platform = 'Linux x86_64') {
  const doc = fakeDoc();
  const bridge = fakeBridge(answers);
  let ticks = 0;
  wireSettings({ $: doc.$, bridge, shared: { rpc: 'http://127.0.0.1:8789' }, tick: async () => ticks++, platform, clock: { setTimeout: () => {} } });
  return { doc, bridge, ticks: () => ticks };
}

test('settings: the tray switch and the close note follow the command, and flip back on an error', async () => {
  let trayOn = true;
  const { doc, bridge } = settings({ tray_shown: () => trayOn, set_tray: (a) => { if (a.on === false) throw 'no tray here'; } , 'plugin:autostart|is_enabled': false });
  await settle();
  assert.equal(doc.$('tray').checked, true);
  assert.equal(doc.$('closeNote').textContent, 'Closing this window keeps Quorvel running in the tray.');
  doc.$('tray').checked = false;
  await doc.$('tray').fire('change');
  assert.equal(doc.$('tray').checked, true);
  assert.deepEqual(bridge.of('set_tray').map((c) => c.args), [{ on: false }]);
  const off = settings({ tray_shown: false });
  await settle();
  assert.equal(off.doc.$('closeNote').textContent, 'Closing this window quits Quorvel.');
});

test('settings: the icon lives in the tray on every desktop but a Mac, where it is the menu bar', async () => {
  for (const [platform, place] of [['Linux x86_64', 'the tray'], ['Linux aarch64', 'the tray'], ['Win32', 'the tray'], ['MacIntel', 'the menu bar']]) {
    const { doc } = settings({ tray_shown: true }, platform);
    await settle();
    assert.equal(doc.$('trayLabel').textContent, `Show Quorvel in ${place}`, platform);
    assert.equal(doc.$('closeNote').textContent, `Closing this window keeps Quorvel running in ${place}.`, platform);
  }
});

test("settings: Copy puts the node's address in the clipboard, and says Copied only when it did", async () => {
  const { doc, bridge } = settings({ 'plugin:autostart|is_enabled': false, clipboard_set: () => null });
  await doc.$('copy').fire('click');
  assert.deepEqual(bridge.of('clipboard_set').map((c) => c.args), [{ text: 'http://127.0.0.1:8789' }]);
  assert.equal(doc.$('copy').textContent, 'Copied');
  const other = settings({ 'plugin:autostart|is_enabled': false, clipboard_set: () => { throw 'no clipboard'; } });
  await other.doc.$('copy').fire('click');
  assert.notEqual(other.doc.$('copy').textContent, 'Copied');
});

test('settings: a tray_shown that fails leaves the switch off and the note saying closing quits', async () => {
  const { doc } = settings({ 'plugin:autostart|is_enabled': false });
  await settle();
  assert.equal(doc.$('tray').checked, false);
  assert.equal(doc.$('closeNote').textContent, 'Closing this window quits Quorvel.');
});

test('settings: the start-at-login switch flips back when the change fails', async () => {
  const { doc } = settings({ tray_shown: true, 'plugin:autostart|is_enabled': true, 'plugin:autostart|disable': () => { throw 'refused'; } });
  await settle();
  assert.equal(doc.$('autostart').checked, true);
  doc.$('autostart').checked = false;
  await doc.$('autostart').fire('change');
  assert.equal(doc.$('autostart').checked, true);
});

test('settings: adding a peer shows its answer, keeps the input on an error, and ticks', async () => {
  const { doc, ticks } = settings({ tray_shown: true, add_peer: (a) => { if (a.addr === 'bad') throw "That isn't a peer's address."; return 'Added. The node starts again with it.'; } });
  doc.$('peerInput').value = '  ';
  await doc.$('peerForm').fire('submit');
  assert.equal(ticks(), 0);
  doc.$('peerInput').value = ' /ip4/1.2.3.4/tcp/17999/p2p/x ';
  await doc.$('peerForm').fire('submit');
  assert.equal(doc.$('peerNote').textContent, 'Added. The node starts again with it.');
  assert.equal(doc.$('peerInput').value, '');
  doc.$('peerInput').value = 'bad';
  await doc.$('peerForm').fire('submit');
  assert.equal(doc.$('peerNote').textContent, "That isn't a peer's address.");
  assert.equal(doc.$('peerInput').value, 'bad');
  assert.equal(ticks(), 2);
});

test('settings: outside connections are listed as text, and hidden when there are none', async () => {
  const pairs = [['shop', 'https://<b>tracker</b>.example'], 'junk'];
  const { doc } = settings({ tray_shown: true, outside_reports: () => pairs });
  doc.$('settingsBox').open = true;
  await doc.$('settingsBox').fire('toggle');
  assert.deepEqual(doc.$('outsideList').children.map((c) => c.textContent), ['shop → https://<b>tracker</b>.example']);
  assert.equal(doc.$('outsideBox').hidden, false);
  pairs.length = 0;
  await doc.$('settingsBox').fire('toggle');
  assert.equal(doc.$('outsideBox').hidden, true);
});
