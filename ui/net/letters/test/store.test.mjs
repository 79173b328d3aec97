// The letters' local storage: the record cache and the outbox stay bounded, a full storage is
// reported and never loses what was stored before, and the resend plan follows the ages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as S from '../store.js';

// A local storage that refuses values above `room` characters.
function storage(room = Infinity) {
  const m = new Map();
  return {
    m,
    room,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem(k, v) {
      if (v.length > this.room) throw new DOMException('full', 'QuotaExceededError');
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
}

const rec = (id, uri, height, pos = 0) => ({ id, proposer: '0x' + 'aa'.repeat(20), uri, height, pos });

test('the record cache: nothing read yet, appends once, and past its bound the oldest notes go first', () => {
  const st = storage();
  const cache = S.recordCache(st, { max: 5 });
  assert.deepEqual(cache.load(), { to: 148999, box: [], let: [] });
  for (const bad of ['{', '{"to":"x","box":[],"let":[]}', '[]']) {
    st.setItem(S.LRECS, bad);
    assert.deepEqual(cache.load(), { to: 148999, box: [], let: [] }, bad);
  }
  let s = cache.merge(cache.load(), [rec('b1', 'lb2.x', 10)], [rec('o1', 'lo2.x', 11), rec('n1', 'ln2.a', 12)], 20);
  s = cache.merge(s, [rec('b1', 'lb2.x', 10)], [rec('n1', 'ln2.a', 12), rec('n2', 'ln2.b', 13), { junk: 1 }], 30);
  assert.deepEqual(s.let.map((r) => r.id), ['o1', 'n1', 'n2']);
  assert.equal(s.to, 30);
  s = cache.merge(s, [], [rec('n3', 'ln2.c', 31), rec('o2', 'lo2.y', 5), rec('n4', 'ln2.d', 32)], 40);
  assert.deepEqual([s.box.map((r) => r.id), s.let.map((r) => r.id)], [['b1'], ['o1', 'n3', 'o2', 'n4']]);
  assert.equal(cache.save(s), true);
  assert.deepEqual(cache.load(), s);
});

test('a full storage keeps what it held; the cache then tries half its size', () => {
  const st = storage();
  const cache = S.recordCache(st);
  const small = cache.merge(cache.load(), [], [rec('n1', 'ln2.a', 1)], 10);
  assert.equal(cache.save(small), true);
  const before = st.getItem(S.LRECS);
  const big = cache.merge(small, [], Array.from({ length: 40 }, (_, i) => rec('m' + i, 'ln2.' + 'z'.repeat(50), 20 + i)), 99);
  st.room = before.length + 10;
  assert.equal(cache.save(big), false, 'told, not passed over');
  assert.equal(st.getItem(S.LRECS), before, 'the heights already stored still stand');
  st.room = JSON.stringify(big).length * 0.6;
  assert.equal(cache.save(big), true);
  assert.equal(cache.load().let.length, 20);
  assert.equal(cache.load().to, 99);
});

test('the outbox remembers writes and refuses past its bound; a refused save leaves the page as the storage holds it', () => {
  const st = storage();
  const box = S.outbox(st, { max: 2 });
  const a = box.remember('zel.letters', ['u1', 'u2'], 1000);
  assert.equal(box.stored, true);
  assert.deepEqual(JSON.parse(st.getItem(S.LOUT)), [{ topic: 'zel.letters', uris: ['u1', 'u2'], at: 1000 }]);
  const disk = st.getItem(S.LOUT);
  st.room = disk.length;
  const tx = '1'.repeat(64);
  // Each change the storage refuses leaves the page's copy as it was: the same write, unchanged.
  const refused = [
    ['a new write', () => box.remember('zel.letterbox', ['b1'], 2000), 'STORAGE_FULL'],
    ['an id before its transaction', () => box.keepSending(a, 0, tx), 'STORAGE_FULL'],
  ];
  for (const [what, change, code] of refused) {
    assert.throws(change, { code }, what);
    assert.deepEqual(box.list(), [a], what);
    assert.equal(box.list()[0], a, `${what}: the very write the caller holds`);
    assert.equal(st.getItem(S.LOUT), disk, what);
  }
  assert.equal(box.noteSent(a, 0, tx), a, 'an id noted after: the write as it stands');
  assert.equal(box.again(a, 50_000), a);
  assert.deepEqual(box.list(), [a]);
  assert.equal(st.getItem(S.LOUT), disk);
  st.room = Infinity;
  const b = box.remember('zel.letterbox', ['b1'], 2000);
  assert.throws(() => box.remember('zel.letters', ['u3'], 3000), { message: S.OUTBOX_FULL });
  const b2 = box.again(b, 5000);
  assert.deepEqual(JSON.parse(st.getItem(S.LOUT)).map((w) => w.at), [1000, 5000]);
  assert.equal(box.forget(a), true);
  assert.deepEqual(S.outbox(st).list(), [b2]);
  st.setItem(S.LOUT, '[{"topic":1},{"topic":"t","uris":["x"],"at":1}]');
  assert.deepEqual(S.outbox(st).list(), [{ topic: 't', uris: ['x'], at: 1 }]);
});

// A storage that refuses even the smaller list still never keeps a write the page forgot: a
// reload would send it unasked.
test('a write forgotten is gone from the storage too, even when the storage refuses the smaller list', () => {
  const st = storage();
  const box = S.outbox(st);
  const a = box.remember('zel.letters', ['u1'], 1000);
  const b = box.remember('zel.letters', ['u2'], 1000);
  st.room = 0;
  box.forget(b);
  assert.deepEqual(box.list(), [a]);
  assert.deepEqual(S.outbox(st).list().filter((w) => w.uris[0] === 'u2'), [], 'not on disk');
  st.room = Infinity;
  assert.deepEqual(S.outbox(st).list(), [], 'the key taken out');
  assert.equal(box.stored, false, 'what the page still holds is not on disk');
  box.again(a, 2000);
  assert.equal(box.stored, true);
  assert.deepEqual(S.outbox(st).list().map((w) => [w.uris, w.at]), [[['u1'], 2000]], 'written again at the next change');
});

test('the resend plan: all in, too young, too old, or the missing texts', () => {
  const now = 10 * 86400000;
  const w = (at, uris = ['a', 'b', 'c']) => ({ topic: 'zel.letters', uris, at });
  const done = w(now - 3600000, ['a']);
  const young = w(now - 599999);
  const old = w(now - 7 * 86400000 - 1);
  const due = w(now - 600000);
  const plan = S.resendPlan([done, young, old, due], (topic) => (topic === 'zel.letters' ? new Set(['a', 'x']) : null), now);
  assert.deepEqual(plan.forget, [done, old]);
  assert.deepEqual(plan.wait, [young]);
  assert.deepEqual(plan.send, [{ write: due, missing: ['b', 'c'] }]);
});

test('a write whose transactions the node knows is not sent again; what it never saw is', () => {
  const now = 10 * 86400000;
  const st = storage();
  const box = S.outbox(st);
  const tx = (n) => n.repeat(64);
  let w = box.remember('zel.letters', ['a', 'b', 'c'], now - 3600000);
  w = box.noteSent(w, 0, '0x' + tx('1'));
  w = box.noteSent(w, 1, tx('2').toUpperCase());
  assert.equal(box.noteSent(w, 5, tx('9')), w, 'no such text');
  assert.deepEqual(S.outbox(st).list()[0].txids, ['0x' + tx('1'), tx('2')], 'kept across a reload');
  assert.deepEqual(S.askedTxids([w]), ['0x' + tx('1'), tx('2')]);
  const none = () => null;
  // A slow network: all three still in the mempool (the third never went out).
  const slow = S.resendPlan([w], none, now, (id) => id === '0x' + tx('1') || id === tx('2'));
  assert.deepEqual(slow.send, [{ write: w, missing: ['c'] }]);
  // Everything it sent is known: nothing is sent again, the write waits.
  const all = box.noteSent(w, 2, tx('3'));
  assert.deepEqual(S.resendPlan([all], none, now, () => true), { forget: [], wait: [all], send: [] });
  // The node never saw them: all sent again.
  assert.deepEqual(S.resendPlan([all], none, now, () => false).send[0].missing, ['a', 'b', 'c']);
});
