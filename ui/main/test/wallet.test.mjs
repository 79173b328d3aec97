// The key in the main window: loading and making it, sending with the wait for change on its
// way, the balance in posts, the new lock's row, backups and restores, and what never leaks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as net from '../../net/index.js';
import { makeWallet, lockView, LOCK, T, WAIT_EVERY_MS } from '../wallet.js';
import { makeStore } from '../page.js';
import { fakeDoc, fakeBridge, memoryStorage, fakeClock } from './fakes.mjs';
import { ledger } from './ledger.mjs';

const ZEL = 100_000_000n;
const settle = async (n = 30) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

// A page with its wallet file held by a fake native side.
function page({ file = null, failSet = null, storage = memoryStorage(), L = ledger(), network = undefined } = {}) {
  const doc = fakeDoc();
  const disk = { file, kept: [] };
  const bridge = fakeBridge({
    wallet_get: () => disk.file,
    wallet_set: (a) => {
      if (failSet?.(a)) throw 'That isn\'t a key.';
      if (disk.file) disk.kept.push(disk.file);
      disk.file = { address: a.address, key: a.key, ...(a.secret ? { secret: a.secret } : {}) };
      return null;
    },
  });
  const clock = fakeClock();
  const logs = [];
  const copied = [];
  const store = makeStore(storage);
  const w = makeWallet({
    $: doc.$, bridge, net, store, clock, now: () => clock.t,
    doors: { readingNode: async () => L.api },
    log: (...a) => logs.push(a.join(' ')),
    copy: async (text) => copied.push(text),
    network,
  });
  w.wire();
  return { doc, $: doc.$, bridge, disk, clock, logs, copied, store, storage, w, L };
}

const KEY = net.newKey();

test('loadWallet: no file, a file without a secret, a secret that cannot be stored, an unreadable file', async () => {
  const fresh = page();
  const made = await fresh.w.loadWallet();
  assert.match(made.key, /^0x[0-9a-f]{64}$/);
  assert.match(made.secret, /^0x[0-9a-f]{64}$/);
  assert.deepEqual(fresh.disk.file, { address: made.address, key: made.key, secret: made.secret });
  assert.equal(fresh.$('keyAddr').textContent, made.address);

  const old = page({ file: { address: KEY.address, key: KEY.key }, storage: memoryStorage() });
  old.store.set('quorvel.keyCopied', KEY.address);
  const w = await old.w.loadWallet();
  assert.equal(w.key, KEY.key);
  assert.match(w.secret, /^0x[0-9a-f]{64}$/);
  assert.equal(old.disk.file.secret, w.secret);
  assert.equal(old.store.get('quorvel.keyCopied'), null, 'the copy made before lacks the secret');

  const refused = page({ file: { address: KEY.address, key: KEY.key }, failSet: () => true });
  const r = await refused.w.loadWallet();
  assert.equal(r.secret, null);
  assert.equal(r.key, KEY.key);
  assert.deepEqual(refused.logs, ["wallet: That isn't a key."]);

  for (const file of [[1, 2], { key: 'nonsense' }, 'text']) {
    const p = page({ file });
    assert.match((await p.w.loadWallet()).key, /^0x[0-9a-f]{64}$/, JSON.stringify(file));
  }
});

test('showBalance: exact units to the screen, posts from units, a failure shows ?', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, 2n ** 64n - 1n);
  await p.w.loadWallet();
  await p.w.showBalance();
  assert.equal(p.$('walletBal').textContent, '184467440737.09551615');
  assert.equal(p.w.balance(), 2n ** 64n - 1n);
  assert.equal(p.$('keyPosts').textContent, 'Enough for about 737,869,762,948 posts');
  assert.equal(p.$('keyZel').textContent, '184467440737.09551615 ZEL');

  const q = page({ file: KEY });
  q.L.fund(KEY.address, 24_999_999n);
  await q.w.loadWallet();
  await q.w.showBalance();
  assert.equal(q.$('keyPosts').textContent, 'Enough for about 0 posts');
  q.L.api.utxos = async () => {
    throw new Error('down');
  };
  await q.w.showBalance();
  assert.equal(q.$('walletBal').textContent, '?');
  assert.equal(q.$('keyPosts').textContent, 'Enough for about …');
  assert.equal(q.$('keyZel').textContent, '');
  assert.equal(q.w.balance(), null);
});

const ask = (tip = 100) => net.wallet.keyRecordAsk(KEY.secret, tip);

// A balance read already on its way when a write goes out: its coins are read after the
// write's coin is spent, but its notes before the write's note was made.
test('showBalance: a write sent during the read keeps its change in the balance', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  await p.w.showBalance();
  const read = p.L.api.utxos;
  const held = [];
  let holding = true;
  p.L.api.utxos = (...a) => (holding ? new Promise((r) => held.push(() => r(read(...a)))) : read(...a));
  const reading = p.w.showBalance();
  await settle();
  assert.ok(held.length > 0, 'the read waits for its coins');
  holding = false;
  await p.w.send(p.L.api, KEY.key, ask());
  for (const go of held.splice(0)) go();
  await reading;
  const cost = ZEL - p.w.balance();
  assert.ok(cost > 0n && cost < ZEL / 2n, `the balance after the write: ${p.w.balance()}`);
  p.L.mine();
  await p.w.showBalance();
  assert.equal(ZEL - p.w.balance(), cost, 'the same once the write is in a block');
});

// The node has taken the write, its only coin now spent, but its answer is late: a balance read
// meanwhile would know nothing of the change on its way. It waits for the answer instead.
test('showBalance: a read while the node holds back its answer to a write counts its change', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  await p.w.showBalance();
  const take = p.L.api.submit;
  const answers = [];
  p.L.api.submit = async (tx) => {
    const id = await take(tx);
    return new Promise((r) => answers.push(() => r(id)));
  };
  const sending = p.w.send(p.L.api, KEY.key, ask());
  for (let i = 0; i < 100 && !answers.length; i++) await settle(1);
  assert.equal(p.L.pool.length, 1, 'the node has the write');
  const reading = p.w.showBalance();
  await settle();
  answers.shift()();
  await sending;
  await reading;
  const cost = ZEL - p.w.balance();
  assert.ok(cost > 0n && cost < ZEL / 2n, `the balance while the write was answered late: ${p.w.balance()}`);
  assert.equal(p.$('walletBal').textContent, net.zelText(p.w.balance()));
});

test('send: waits for change on its way and succeeds after the next block', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  await p.w.send(p.L.api, KEY.key, ask());
  let waits = 0;
  const second = p.w.send(p.L.api, KEY.key, ask(), () => waits++);
  await settle();
  assert.equal(waits, 1);
  p.L.mine();
  await p.clock.advance(WAIT_EVERY_MS);
  assert.match(await second, /^0x[0-9a-f]{64}$|^[0-9a-f]{64}$/);
  assert.equal(p.L.submitted.length, 2);
  assert.equal(waits, 1);
});

// The block that brings the change can land between the failed try and the look at what is
// on its way: the spent coin is gone from the node's list by then, and the change is there.
test('send: change that lands just after a short try is spent at once, without a wait', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  await p.w.send(p.L.api, KEY.key, ask());
  // The balance read after that send is done before the block is armed.
  await settle();
  const read = p.L.api.utxos;
  let mined = false;
  p.L.api.utxos = async (address, all) => {
    const coins = await read(address, all);
    if (!mined && !all) (mined = true), p.L.mine();
    return coins;
  };
  let waits = 0;
  const txid = await p.w.send(p.L.api, KEY.key, ask(), () => waits++);
  assert.match(txid, /^(0x)?[0-9a-f]{64}$/);
  assert.deepEqual([p.L.submitted.length, waits], [2, 0]);
});

test('send: signed for the network the window holds, also once a test run points it at another', async () => {
  // The window's own copy of its network, which its test hook changes in place.
  const network = { ...net.profiles.release };
  const L = ledger({ network });
  const p = page({ file: KEY, L, network });
  L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  await p.w.send(L.api, KEY.key, ask());
  Object.assign(network, { networkId: net.profiles.test.networkId });
  L.mine();
  await p.w.send(L.api, KEY.key, ask());
  assert.equal(L.submitted.length, 2);
  assert.equal(net.classicAuthor(L.submitted[1], net.profiles.release), null, 'not signed for the first network');
});

test('send: no change on its way fails at once; change that never comes fails after 270 s', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, 10_000_000n);
  await p.w.loadWallet();
  let waits = 0;
  await assert.rejects(p.w.send(p.L.api, KEY.key, ask(), () => waits++), { code: 'NOT_ENOUGH_ZEL' });
  assert.equal(waits, 0);
  assert.equal(p.clock.timers.filter((t) => !t.every && t.at > p.clock.t + 20_000).length <= 1, true);

  const q = page({ file: KEY });
  q.L.fund(KEY.address, ZEL);
  await q.w.loadWallet();
  await q.w.send(q.L.api, KEY.key, ask());
  let rejected = null;
  q.w.send(q.L.api, KEY.key, ask(), () => waits++).catch((e) => (rejected = e));
  await settle(300);
  for (let i = 0; i < 20; i++) await q.clock.advance(WAIT_EVERY_MS);
  assert.equal(rejected?.code, 'NOT_ENOUGH_ZEL');
  assert.equal(waits, 18, 'nineteen tries, fifteen seconds apart');
});

test('send: the transaction id is marked before it goes out, and a resumed write asks the node first', async () => {
  const storage = memoryStorage();
  const L = ledger();
  L.fund(KEY.address, ZEL);
  const p = page({ file: KEY, storage, L });
  await p.w.loadWallet();
  // The node takes the write, and the page dies before its answer.
  const take = L.api.submit;
  L.api.submit = async (tx) => {
    await take(tx);
    return new Promise(() => {});
  };
  p.w.send(L.api, KEY.key, ask(), null, { once: 'key-record' });
  for (let i = 0; i < 100 && !L.submitted.length; i++) await settle(1);
  L.api.submit = take;
  assert.equal(L.submitted.length, 1);

  // After a reload: the node knows the write, so it is not paid twice.
  const again = page({ file: KEY, storage, L });
  await again.w.loadWallet();
  const txid = await again.w.send(L.api, KEY.key, ask(101), null, { once: 'key-record' });
  assert.equal(L.submitted.length, 1);
  assert.equal(txid, net.txid(L.submitted[0]).slice(2));
  // Mined since: still known, from the address's activity.
  L.mine();
  await again.w.send(L.api, KEY.key, ask(102), null, { once: 'key-record' });
  assert.equal(L.submitted.length, 1);
});

// A named write whose answer was lost: asked about at once, then before the next of its name;
// never sent again while the node can't be asked, and not at all once the node holds it.
test('send: a lost answer is asked about, and its next try asks the node before sending', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  const take = p.L.api.submit;
  const reads = { mempoolTxids: p.L.api.mempoolTxids, activity: p.L.api.activity };
  const deaf = (on) => {
    for (const k of Object.keys(reads)) p.L.api[k] = on ? async () => Promise.reject(new TypeError('Load failed')) : reads[k];
  };
  const ends = async (sending) => {
    const out = sending.then((v) => ({ v }), (e) => ({ e }));
    for (let i = 0; i < 20; i++) await p.clock.advance(1_000);
    return out;
  };
  p.L.api.submit = async (tx) => {
    await take(tx);
    deaf(true);
    throw new TypeError('Load failed');
  };
  const first = await ends(p.w.send(p.L.api, KEY.key, ask(), null, { lost: 'renew:kim' }));
  p.L.api.submit = take;
  assert.equal(first.e?.code, 'OUTCOME_UNKNOWN', 'asked three times, never answered');
  const again = await ends(p.w.send(p.L.api, KEY.key, ask(), null, { lost: 'renew:kim' }));
  assert.deepEqual([again.e?.code, again.e?.message], ['OUTCOME_UNKNOWN', T.notAsked]);
  assert.equal(p.L.submitted.length, 1, 'not sent again while the node cannot be asked');
  deaf(false);
  const held = await ends(p.w.send(p.L.api, KEY.key, ask(), null, { lost: 'renew:kim' }));
  assert.equal(held.v, net.txid(p.L.submitted[0]).slice(2));
  assert.equal(p.L.submitted.length, 1, 'the node holds it: not paid twice');
  // Answered, it holds no later write of its name back.
  await ends(p.w.send(p.L.api, KEY.key, ask(), null, { lost: 'renew:kim' }));
  assert.equal(p.L.submitted.length, 2);
});

test('send: beforeSubmit is told the id before the node sees it; a failed keep sends nothing', async () => {
  const p = page({ file: KEY });
  p.L.fund(KEY.address, ZEL);
  await p.w.loadWallet();
  const seen = [];
  const txid = await p.w.send(p.L.api, KEY.key, ask(), null, {
    once: 'point',
    beforeSubmit: (id) => seen.push({ id, submitted: p.L.submitted.length }),
  });
  assert.deepEqual(seen, [{ id: net.txid(p.L.submitted[0]).toLowerCase(), submitted: 0 }]);
  assert.equal(seen[0].id.replace(/^0x/, ''), txid.replace(/^0x/, ''));
  assert.equal(p.L.submitted.length, 1);
  p.L.mine();
  // The caller's step could not be kept: the write is not sent.
  await assert.rejects(
    p.w.send(p.L.api, KEY.key, ask(101), null, {
      beforeSubmit: () => {
        throw new Error('storage full');
      },
    }),
    /storage full/,
  );
  assert.equal(p.L.submitted.length, 1);
});

test('the new lock: its six standings and when Register is enabled', () => {
  const cases = [
    ['ours', { state: 'ours', open: true, sent: true }, {}, LOCK.ours, { commandLine: true, register: false }],
    ['other', { state: 'other', open: true, sent: true }, { copied: true }, LOCK.other, { commandLine: false, register: false }],
    ['sent from here', { state: 'none', open: true, sent: true }, { recentlySent: true }, LOCK.sent, { register: false }],
    ['not open', { state: 'none', open: false, sent: true }, { copied: true }, LOCK.closed, { register: false }],
    ['never written', { state: 'none', open: true, sent: false }, { copied: true }, LOCK.unused, { register: false }],
    ['open, copied', { state: 'none', open: true, sent: true }, { copied: true }, LOCK.open + LOCK.copiedYes, { register: true, enabled: true }],
    ['open, not copied', { state: 'none', open: true, sent: true }, {}, LOCK.open + LOCK.copiedNo, { register: true, enabled: false }],
  ];
  for (const [what, standing, mark, note, shows] of cases) {
    const v = lockView(standing, mark);
    assert.equal(v.note, note, what);
    for (const [k, want] of Object.entries(shows)) assert.equal(!!v[k], want, `${what}: ${k}`);
  }
});

test('Register: disabled until copied, writes the record once, then "Registering", then "Registered" after mining', async () => {
  const L = ledger({ rules: { nextHeight: 101, newRules: false, keyRecordsFrom: 0, minFeeTx: 0n, minFeePerByte: 0n, minOutput: 0n } });
  L.fund(KEY.address, ZEL);
  const p = page({ file: KEY, L });
  await p.w.loadWallet();
  // A key that has written once.
  await p.w.send(L.api, KEY.key, ask());
  L.mine();
  await p.w.showKeyLock();
  assert.equal(p.$('lockRow').hidden, false);
  assert.equal(p.$('lockNote').textContent, LOCK.open + LOCK.copiedNo);
  assert.equal(p.$('lockRegister').disabled, true);
  await p.w.copyKey();
  await settle();
  assert.equal(p.copied[0], net.backupOf(KEY));
  assert.equal(p.$('walletStatus').textContent, T.keyCopied);
  assert.equal(p.$('lockRegister').disabled, false);

  const going = p.w.register();
  await settle();
  assert.equal(p.$('lockNote').textContent, T.checking);
  await p.clock.advance(60);
  await going;
  assert.equal(L.submitted.length, 2);
  assert.equal(p.store.get('quorvel.keyRecord').addr, KEY.address);
  L.mine();
  // The ledger's activity shows the record; the node would name it ours.
  L.api.proposal = async (txid) => ({ proposer: KEY.address });
  const rec = (await L.api.activity(KEY.address)).find((a) => a.kind === 'proposal');
  rec.payload_hash = '0x' + Buffer.from(L.submitted[1].app.payloadHash).toString('hex');
  await p.w.showKeyLock();
  assert.equal(p.$('lockNote').textContent, LOCK.ours);
  assert.equal(p.$('lockCopy').hidden, false);
  assert.equal(p.store.get('quorvel.keyRecord'), null);
  await p.w.copyCommandLine();
  assert.equal(p.copied.at(-1), net.commandLineKey(KEY.secret, KEY.address));
  assert.equal(p.$('walletStatus').textContent, T.cliCopied);
});

test('restore: its three outcomes, a refusal, and a failed store keeps the loaded key', async () => {
  const other = net.newKey();
  const cases = [
    ['a backup with its secret', net.backupOf(other), other.key, () => other.secret, T.restoredWithSecret, other.address],
    ['the same key without its secret', KEY.key, KEY.key, () => KEY.secret, T.restoredSame, null],
    ['another key without a secret', '0x' + other.key.slice(2).toUpperCase(), other.key, (s) => s !== other.secret && s !== KEY.secret, T.restoredOld, null],
  ];
  for (const [what, text, key, secretOk, said, copiedMark] of cases) {
    const p = page({ file: KEY });
    await p.w.loadWallet();
    p.$('restoreInput').value = text;
    p.$('restoreForm').fire('submit');
    await settle();
    const w = p.w.wallet();
    assert.equal(w.key, key, what);
    const ok = secretOk(w.secret);
    assert.ok(ok === true || ok === w.secret, what);
    assert.equal(p.disk.file.secret, w.secret, what);
    assert.equal(p.disk.kept.length, 1, `${what}: the file before is kept`);
    assert.equal(p.$('walletStatus').textContent, said, what);
    assert.equal(p.$('restoreInput').value, '', what);
    assert.equal(p.store.get('quorvel.keyCopied'), copiedMark, what);
  }

  const p = page({ file: KEY, failSet: (a) => a.key !== KEY.key });
  await p.w.loadWallet();
  for (const junk of ['hello', 'ab'.repeat(40)]) {
    assert.equal(await p.w.restore(junk), false);
    assert.equal(p.$('walletStatus').textContent, "That isn't a key backup: it's 128 hex characters, or 64 if it was copied before letters got their new lock.");
  }
  assert.equal(await p.w.restore(net.backupOf(other)), false);
  assert.equal(p.$('walletStatus').textContent, "That isn't a key.");
  assert.deepEqual(p.w.wallet(), KEY, 'the loaded key stays in use');
});

test('the key and its secret never reach storage, the console or a status line', async () => {
  const storage = memoryStorage();
  const L = ledger({ rules: { nextHeight: 101, newRules: false, keyRecordsFrom: 0, minFeeTx: 0n, minFeePerByte: 0n, minOutput: 0n } });
  const p = page({ storage, L });
  const made = await p.w.loadWallet();
  L.fund(made.address, 3n * ZEL);
  await p.w.copyAddress();
  await p.w.copyKey();
  await p.w.send(L.api, made.key, net.wallet.keyRecordAsk(made.secret, 100));
  L.mine();
  const reg = p.w.register();
  await p.clock.advance(100);
  await reg;
  await p.w.restore('zz' + net.backupOf(made));
  await p.w.restore(net.backupOf(made));
  const other = net.newKey();
  await p.w.restore(other.key);
  await p.w.showBalance();
  const seen = [storage.all(), p.logs.join('\n'), p.$('walletStatus').textContent, p.$('lockNote').textContent].join('\n').toLowerCase();
  for (const secret of [made.key, made.secret, other.key, p.w.wallet().secret]) {
    assert.equal(seen.includes(secret.slice(2)), false);
  }
});
