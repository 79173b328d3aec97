// Getting a name the way the main window does, against the stand-in node program, with the test
// mining: commit, reveal and finalize each submitted once, a reload between commit and reveal
// that resumes without a second commit, a shortage that waits 120 s, and a registration whose
// reveal comes too late twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/harness.mjs';
import { startNode } from './lib/zel.mjs';
import * as client from '../../ui/net/index.js';
import { makeNames, REG_KEY, NAMES_KEY } from '../../ui/main/names.js';
import { makeStore } from '../../ui/main/page.js';
import { makeWallet } from '../../ui/main/wallet.js';
import { makeTopUp } from '../../ui/main/topup.js';
import { miniDoc, fakeClock } from '../../ui/main/test/dom.mjs';

const NET = client.profiles.test;
// The client as the window hands it to its sections: as its index names each part.
const net = { ...client };
const ZEL = 100_000_000n;

async function chain(t) {
  const node = await startNode(t);
  // Past the rule changes, so names go by commit, reveal and finalize.
  for (let i = 0; i < 5; i++) await node.control('mine', { count: 10_000 });
  return node;
}

// One window on `storage`: the real client, the node as the reading node, the window's own
// wallet section holding a key of its own; its sends go out through the stand-in.
function page(node, key, storage, { hang = () => false } = {}) {
  const doc = miniDoc();
  const clock = fakeClock(Date.now());
  const store = makeStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) });
  const address = net.classicSigner(key).address;
  const doors = { readingNode: async () => node.base, doorList: async () => [] };
  const file = { key, address: address.toLowerCase() };
  const bridge = { invoke: async (cmd, a) => (cmd === 'wallet_get' ? file : (Object.assign(file, a), null)), listen() {} };
  // The wallet's own timers (its balance every few minutes) run on a clock of their own.
  const own = makeWallet({ $: doc.$, bridge, net: client, store, clock: fakeClock(Date.now()), doors, network: NET, log() {}, copy: async () => {} });
  const wallet = {
    ...own,
    async send(n, k, ask, onWait, o = {}) {
      const txid = await own.send(n, k, ask, onWait, o);
      // The window closes while the node answers: the page never hears back.
      return hang(ask) ? new Promise(() => {}) : txid;
    },
  };
  // The window's own top-up, for costs told in posts; its dialog is never opened here.
  const topup = makeTopUp({ $: doc.$, doc, bridge, store, wallet: own, doors, clock, loadBuy: () => Promise.reject(new Error('no buying here')) });
  const names = makeNames({
    $: doc.$, doc, net, store, clock, now: clock.now, wallet, network: NET, doors,
    topup: { ...topup, openAdd() {} },
  });
  return { names, doc, clock, store, address, wallet: own, said: () => doc.$('regStatus').textContent };
}

const submits = async (node) => (await node.requests.list()).filter((r) => r.startsWith('POST /tx/submit')).length;

test('a whole registration: each step once, a reload between commit and reveal, a shortage', async (t) => {
  const node = await chain(t);
  const key = '0x' + '31'.repeat(32);
  const storage = new Map();
  let closing = true;
  const first = page(node, key, storage, { hang: () => closing });
  await first.wallet.loadWallet();

  // No coin yet: paused, and the next try 120 s later.
  await first.names.startName('quill');
  assert.equal(first.said(), "Getting quill paused: you've run low. Top up");
  assert.deepEqual(first.clock.pending(), [120_000]);
  assert.equal(first.store.get(REG_KEY).step, 'commit');

  await node.control('fund', { address: first.address, value: String(1_000n * ZEL) });
  await node.control('mine');
  await node.requests.clear();
  // The commit goes out and the window closes before it hears back.
  first.names.regTick();
  await until(async () => (await submits(node)) === 1);
  const kept = first.store.get(REG_KEY);
  assert.equal(kept.step, 'commit');
  assert.match(kept.commitTx, /^0x[0-9a-f]{64}$/);
  closing = false;

  // The reload: a new page on the same storage resumes 4 s after it opens.
  const again = page(node, key, storage);
  await again.wallet.loadWallet();
  again.names.wire();
  assert.ok(again.clock.pending().includes(4_000));
  await again.names.regTick();
  assert.equal(again.store.get(REG_KEY).step, 'committed', JSON.stringify([again.said(), again.store.get(REG_KEY), again.wallet.wallet()?.address]));
  assert.equal(again.store.get(REG_KEY).commitTx, kept.commitTx);
  assert.equal(await submits(node), 1, 'no second commit');

  const { height: commitH } = await node.control('mine');
  await again.names.regTick();
  assert.equal(again.store.get(REG_KEY).commitH, commitH);
  await again.names.regTick();
  assert.equal(again.said(), 'Getting quill: step 2 of 3, claiming it…');
  assert.equal(again.store.get(REG_KEY).step, 'revealed');
  await node.control('mine');
  await again.names.regTick();
  await again.names.regTick();
  assert.equal(again.said(), 'Getting quill: step 3 of 3 in about 20 minutes, once nobody can claim it first.');
  await node.control('mine', { count: commitH + 11 - (await net.nodeApi(node.base).tip()) });
  await again.names.regTick();
  assert.equal(again.said(), 'Getting quill: step 3 of 3, paying for the year…');
  await again.names.regTick();
  assert.equal(again.said(), 'Getting quill: step 3 of 3, waiting for it to land…');
  await node.control('mine');
  await again.names.regTick();
  assert.equal(again.said(), '✓ quill is yours, for a year.');
  assert.deepEqual(again.store.get(NAMES_KEY), ['quill']);
  assert.equal(again.store.get(REG_KEY), null);

  // The stand-in saw each of the three records once.
  const posted = (await node.requests.list()).filter((r) => r.startsWith('POST /tx/submit'));
  assert.equal(posted.length, 3);
  const entry = await net.wallet.reservation(node.base, 'quill', commitH, await net.nodeApi(node.base).tip(), { network: NET });
  assert.equal(entry.owner, again.address.toLowerCase());
  assert.equal(entry.pending, undefined);
});

test('a reveal that comes too late restarts once, then stops without spending more', async (t) => {
  const node = await chain(t);
  const key = '0x' + '32'.repeat(32);
  const p = page(node, key, new Map());
  await p.wallet.loadWallet();
  await node.control('fund', { address: p.address, value: String(1_000n * ZEL) });
  await node.control('mine');
  await node.requests.clear();
  await p.names.startName('ember');
  for (const said of ['Step 2 came too late. Trying once more.', 'Step 2 came too late. Getting ember stopped here; nothing more is spent. Try again later.']) {
    const { height } = await node.control('mine');
    await p.names.regTick(); // the commit's height
    assert.equal(p.store.get(REG_KEY).commitH, height);
    await node.control('mine', { count: 8 });
    await p.names.regTick();
    assert.equal(p.said(), said);
    if (p.store.get(REG_KEY)) await p.names.regTick(); // the commit again
  }
  assert.equal(p.store.get(REG_KEY), null);
  assert.equal(await submits(node), 2, 'two commits, no reveal');
  // The card no longer says it is getting the name, and takes a name again.
  assert.equal(p.doc.$('myNameForm').hidden, false);
  assert.equal(p.doc.$('myNameSaid').textContent, 'So people can find you and write to you. You can put a site on it too, whenever you like.');
});
