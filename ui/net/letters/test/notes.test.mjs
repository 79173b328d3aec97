// Notes and the letter book: known records, frames cut and read back in any order, a fresh
// nonce for each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hex, toHex, utf8 } from '../../base/bytes.js';
import { b64u, fromB64u } from '../seal.js';
import { A, B, L, V, addr, chain, queue } from './letters-fixture.mjs';

test('notes match the known records and read back; frames are cut at 326 bytes', async () => {
  const n = V.notes;
  const conv = { id: 'kat', a: V.addressA, b: V.addressB, secret: hex(n.secret), height: 0 };
  const stamp = { id: hex(n.stampId), at: n.at };
  const c = chain();
  for (const { letter, nonces, uris } of n.letters) {
    assert.deepEqual(await L.noteUris(conv, letter, stamp, { random: queue(...nonces) }), uris);
    for (const u of uris) assert.equal(utf8(u).length, 512);
  }
  c.put(A, n.letters[0].uris);
  const [read] = await L.letters([conv], c.list);
  assert.deepEqual(read, {
    id: 'kat.' + n.stampId,
    conversation: 'kat',
    from: V.addressA,
    to: V.addressB,
    at: n.at,
    subject: 'Tea at four', // separators in a subject become blanks
    body: n.letters[0].letter.body, // and stay in a body
    re: '0123456789abcdef',
    name: 'alice-2',
    height: 150001,
  });
  assert.equal(L.shortId(read), n.stampId);

  const count = (subject, body, re) => L.framesOf({ subject, body, re }, stamp).length;
  const t = (k) => 'x'.repeat(k);
  assert.equal(count('', t(325)), 1); // 326 with the separator
  assert.equal(count('', t(326)), 2);
  assert.equal(count('', t(317), 'ffffffffffffffff'), 1);
  assert.equal(count('', t(318), 'ffffffffffffffff'), 2);
  assert.equal(count('', t(317), 'not hex'), 1, 'a malformed re does not count');
  assert.equal(count('', t(99 * 326 - 8 - 1), 'ffffffffffffffff'), 99);
  assert.throws(() => count('', t(99 * 326 - 8), 'ffffffffffffffff'), { code: 'LETTER_TOO_LONG', message: 'That letter is too long.' });
  assert.equal(L.framesOf({ subject: 's', body: 'b', name: 'Not A Name' }, stamp)[0][16], 0, 'a bad name is left out');
});

test('frames in any order, or twice, read the same; a frame of another count is dropped', async () => {
  const conv = { id: 'order', a: addr(A), b: addr(B), secret: new Uint8Array(32).fill(9), height: 0 };
  const body = 'ünïcode ✓ '.repeat(120);
  const uris = await L.noteUris(conv, { subject: 'Long', body });
  assert.equal(uris.length, 6);
  const c = chain();
  for (const u of [uris[3], uris[1], uris[5], uris[4], uris[0], uris[2], uris[1], uris[0]]) c.put(B, [u]);
  const [one] = await L.letters([conv], c.list);
  assert.equal(one.body, body);
  assert.equal(one.height, c.list.at(-1).height);
  // A stranger's frame with the same stamp but another count does not spoil it.
  const stray = await L.noteUris(conv, { subject: 'x', body: 'y' }, { id: fromB64u(b64u(hex(one.id.split('.')[1]))), at: 1 });
  c.list.unshift({ id: 's', proposer: addr(A), uri: stray[0], height: 1, pos: 0 });
  const [again] = await L.letters([conv], c.list);
  assert.equal(again.from, addr(A), 'the first frame met fixes the writer');
  assert.equal(again.body, 'y');
});

test('sealing uses a fresh nonce for every frame', async () => {
  const conv = { id: 'n', a: addr(A), b: addr(B), secret: new Uint8Array(32), height: 0 };
  const uris = await L.noteUris(conv, { subject: '', body: 'z'.repeat(2000) }, { id: new Uint8Array(8), at: 0 });
  const nonces = uris.map((u) => toHex(fromB64u(u.split('.')[2]).subarray(0, 12)));
  assert.equal(new Set(nonces).size, uris.length);
});
