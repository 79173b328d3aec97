// Live letters: known answers computed apart (letters-vectors.py), the piece bounds, and the
// reader's memory, freshness and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { hex, toHex } from '../../base/bytes.js';
import { b64u, fromB64u } from '../seal.js';
import { classicSigner } from '../../chain/signatures.js';
import { profiles } from '../../base/settings.js';
import { framesOf } from '../notes.js';
import * as Live from '../live.js';

const V = JSON.parse(readFileSync(new URL('./letters-vectors.json', import.meta.url), 'utf8'));
const lv = V.live;
const conv = { id: lv.id, a: V.addressA, b: V.addressB, secret: hex(lv.secret), height: 0 };
const stamp = { id: hex(lv.stampId), at: lv.at };
// The sizes tell the asks apart: nonce 12, letter id 6, filler the rest.
const fixed = (n) => hex(n === 12 ? lv.nonce : n === 6 ? lv.letterId : lv.filler);

test('payload, binding digest, signature and pieces match the known answers', async () => {
  const payload = Live.livePayload(framesOf(lv.letter, stamp));
  assert.equal(toHex(payload), lv.payload);
  assert.equal(toHex(Live.bindingDigest(conv, payload)), lv.digest);
  assert.equal(toHex(Live.liveKey(conv.secret)), lv.liveKey);
  assert.deepEqual(await Live.liveSaid(conv, V.keyA, lv.letter, stamp, { random: fixed }), lv.pieces);
  // and the reader recovers the signer from pieces made apart from this code
  const [letter] = await Live.liveReader()(lv.pieces[0], [conv], lv.at + 599_999);
  assert.deepEqual(letter, {
    id: `${lv.id}.${lv.stampId}`, conversation: lv.id, from: V.addressA, to: V.addressB, at: lv.at,
    subject: 'Now', body: 'Look outside.', height: 0,
  });
});

test('a letter of 60 text bytes takes one piece, 4,064 take 24, 4,065 are not said live', async () => {
  const say = (n) => Live.liveSaid(conv, V.keyA, { subject: '', body: 'x'.repeat(n - 1) }, stamp);
  assert.equal((await say(60)).length, 1);
  assert.equal((await say(61)).length, 2);
  const most = await say(4064);
  assert.equal(most.length, 24);
  for (const p of most) assert.equal(p.length, 256);
  assert.equal(await say(4065), null);
  await assert.rejects(say(99 * 326 + 1), { message: 'That letter is too long.' });
});

test('the reader: order, freshness, hearing again, and pieces that are nothing', async () => {
  const t0 = 1_800_000_000_000;
  const body = 'Are you there? '.repeat(30);
  const pieces = await Live.liveSaid(conv, V.keyB, { subject: 'Ping', body, re: 'ffffffffffffffff' }, { id: new Uint8Array(8).fill(3), at: t0 });
  assert.equal(pieces.length, 4);
  const read = Live.liveReader();
  const shuffled = [pieces[2], pieces[0], pieces[3]];
  for (const p of shuffled) assert.deepEqual(await read(p, [conv], t0), []);
  const [got] = await read(pieces[1], [conv], t0);
  assert.deepEqual([got.from, got.to, got.body, got.re], [V.addressB, V.addressA, body, 'ffffffffffffffff']);
  // heard again after it was read: read again
  for (const p of pieces.slice(0, 3)) await read(p, [conv], t0);
  assert.equal((await read(pieces[3], [conv], t0)).length, 1);
  // 11 minutes off either way: dropped
  for (const when of [t0 + 660_000, t0 - 660_000]) {
    const r = Live.liveReader();
    for (const p of pieces.slice(0, 3)) await r(p, [conv], when);
    assert.deepEqual(await r(pieces[3], [conv], when), [], String(when - t0));
  }
  // a half-heard letter is forgotten after 30 seconds
  const slow = Live.liveReader();
  for (const p of pieces.slice(0, 3)) await slow(p, [conv], t0);
  assert.deepEqual(await slow(pieces[3], [conv], t0 + 30_001), []);

  const flip = (text, at) => text.slice(0, at) + (text[at] === 'A' ? 'B' : 'A') + text.slice(at + 1);
  const nothing = [
    ['short', pieces[0].slice(1)],
    ['not base64url', '*'.repeat(256)],
    ['a sealed byte changed', flip(pieces[1], 100)],
    ['another count', b64u(Uint8Array.from(fromB64u(pieces[1]), (b, i) => (i === 7 ? 5 : b)))],
  ];
  for (const [what, bad] of nothing) {
    const r = Live.liveReader();
    await r(pieces[0], [conv], t0);
    await r(pieces[2], [conv], t0);
    await r(pieces[3], [conv], t0);
    assert.deepEqual(await r(bad, [conv], t0), [], what);
  }
  // a conversation without the sender, or a stranger's conversation: nothing
  assert.deepEqual(await readAll(pieces, [{ ...conv, b: '0x' + '00'.repeat(20) }], t0), []);
  assert.deepEqual(await readAll(pieces, [{ ...conv, secret: new Uint8Array(32) }], t0), []);
  // with the right conversation after a wrong one
  assert.equal((await readAll(pieces, [{ ...conv, id: 'other' }, conv], t0)).length, 1);
});

async function readAll(pieces, convs, now) {
  const r = Live.liveReader();
  let out = [];
  for (const p of pieces) out = await r(p, convs, now);
  return out;
}

test('invitations are not shown live; the reader holds at most 2,000 half-heard letters', async () => {
  const t0 = 1_800_000_000_000;
  const invite = await Live.liveSaid(conv, V.keyA, { subject: '', body: 'G1|x', invite: true }, { id: new Uint8Array(8), at: t0 });
  assert.deepEqual(await readAll(invite, [conv], t0), []);

  const pieces = await Live.liveSaid(conv, V.keyA, { subject: 'a', body: 'b'.repeat(300) }, { id: new Uint8Array(8).fill(1), at: t0 });
  assert.equal(pieces.length, 3);
  const r = Live.liveReader();
  for (let i = 0; i < 2000; i++) {
    const p = new Uint8Array(192);
    p[0] = i & 0xff;
    p[1] = i >> 8;
    p[7] = 2;
    await r(b64u(p), [conv], t0);
  }
  for (const p of pieces) assert.deepEqual(await r(p, [conv], t0 + 1000), [], 'full');
  // once the others are forgotten there is room again
  let out = [];
  for (const p of pieces) out = await r(p, [conv], t0 + 30_001);
  assert.equal(out.length, 1);
});

test('a speaker key is a fresh secp256k1 key with its address', () => {
  const a = Live.liveSpeaker();
  const b = Live.liveSpeaker();
  assert.notDeepEqual(a.privateKey, b.privateKey);
  assert.equal(a.publicKey.length, 33);
  assert.equal(a.address, classicSigner('0x' + toHex(a.privateKey)).address);
  assert.equal(Live.LIVE_TOPIC, 'zel.letters.live');
});

test('a letter said live through a door reaches the other side, under a throw-away key', async (t) => {
  const { fakeDoor } = await import('../../test/fake_door.mjs');
  const { live } = await import('../../live/channel.js');
  const door = await fakeDoor({ network: profiles.test });
  t.after(() => door.close());
  const heard = [];
  const read = Live.liveReader();
  const ear = live(Live.LIVE_TOPIC, { doors: [door.url], check: false, network: profiles.test });
  t.after(() => ear.close());
  const got = new Promise((resolve) => {
    ear.listen(async (msgs) => {
      for (const m of msgs) heard.push(...(await read(m.text, [conv], Date.now())));
      if (heard.length) resolve();
    });
  });
  const body = 'Said at once. '.repeat(40);
  const pieces = await Live.liveSaid(conv, V.keyB, { subject: 'Live', body }, { id: new Uint8Array(8).fill(7), at: Date.now() });
  assert.ok(pieces.length > 1);
  const speaker = Live.liveSpeaker();
  const mouth = live(Live.LIVE_TOPIC, { doors: [door.url], key: speaker, network: profiles.test });
  for (const p of pieces) assert.equal(await mouth.say(p), 1);
  mouth.close();
  await got;
  assert.deepEqual(heard.map((l) => [l.from, l.to, l.body]), [[V.addressB, V.addressA, body]]);
  // the door saw only the throw-away key
  assert.ok(door.topics.get(Live.LIVE_TOPIC).every((e) => e.msg.from === speaker.address));
});
