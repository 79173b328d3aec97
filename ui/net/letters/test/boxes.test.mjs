// Letterboxes, openings and conversations: known answers, round trips between wallets of both
// generations, and the reader's refusals of pieces that anyone may write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hex, toHex, utf8 } from '../../base/bytes.js';
import { b64u, fromB64u } from '../seal.js';
import { A, B, C, D, L, V, addr, chain, exchange, queue } from './letters-fixture.mjs';
import { keyedLetters } from '../keyed.js';

test('an opening carries the one-off key, the tag, the self-sealed part and the ciphertext', async () => {
  const o = V.opening;
  const box = { x25519: hex(o.theirPublic), mlkem: L.letterKeys(V.keyB).mlkem.publicKey, v: 2 };
  const { uris, conversation } = await L.openingUris({ key: V.keyA }, V.addressB, box, {
    random: queue(fromB64u(o.id), o.oneOff, '00'.repeat(32), o.selfNonce),
  });
  assert.equal(uris.length, 4);
  for (const u of uris) assert.ok(utf8(u).length <= 510 && u.startsWith(`lo2.${o.id}.`));
  const data = fromB64u(uris.map((u) => u.split('.')[4]).join(''));
  assert.equal(data.length, 1209);
  assert.equal(toHex(data.subarray(0, 32)), o.oneOffPublic);
  assert.equal(toHex(data.subarray(32, 41)), o.tag2);
  // K is the library's; the secret it gives is the one the receiver finds
  const K = ml_kem768.decapsulate(data.subarray(121), L.letterKeys(V.keyB).mlkem.secretKey);
  assert.deepEqual(conversation.secret, L.conversationSecret(hex(o.X), K, o.id, V.addressA, V.addressB, 2));
  assert.deepEqual(conversation, { id: o.id, a: V.addressA, b: V.addressB, secret: conversation.secret, height: 0 });
});

test('wallets exchange letters at generation 2, 3 and mixed', async () => {
  for (const [name, sender, receiver, v] of [
    ['2 to 2', B, { key: D }, undefined],
    ['3 to 3', A, C, 3],
    ['3 to a letterbox of 2', A, B, undefined],
    ['bare key to 2', D, B, undefined],
  ]) {
    const { c, conversation, theirs, mine } = await exchange(sender, receiver);
    assert.equal(conversation.v, v, name);
    assert.equal(mine.length, 1, name);
    assert.deepEqual(mine[0], { ...conversation, height: mine[0].height }, `${name}: the opener reads its own opening`);
    assert.deepEqual(theirs[0].secret, conversation.secret, name);
    assert.equal(theirs[0].v, v, name);
    for (const convs of [mine, theirs]) {
      const got = await L.letters(convs, c.list);
      const rows = got.map((l) => [l.subject, l.body, l.from, l.to, l.re]).sort();
      assert.deepEqual(rows, [
        ['Hello', 'First letter', addr(sender), addr(receiver), undefined],
        ['Re: Hello', 'Answer', addr(receiver), addr(sender), '00ff00ff00ff00ff'],
      ], name);
    }
  }
});

test('a wallet without a secret cannot write to a newer letterbox; with both kinds, 3 is used', async () => {
  const c = chain();
  c.put(C, L.letterboxUris({ key: C.key })); // written before the secret existed
  c.put(C, L.letterboxUris(C));
  c.put(B, L.letterboxUris(B));
  const boxes = L.letterboxes(c.list);
  assert.equal(boxes.get(addr(C)).v, 3);
  assert.equal(boxes.get(addr(B)).v, 2);
  await assert.rejects(L.openingUris(B, addr(C), boxes.get(addr(C))), {
    message: 'That letterbox is a newer kind than this Quorvel can write to.',
  });
  // Letter keys of generation 3 make a letterbox of generation 3.
  assert.match(L.letterboxUris(L.letterKeys3(C.secret))[0], /^lb3\./);
  assert.match(L.letterboxUris(L.letterKeys(C.key))[0], /^lb2\./);
});

test('letterbox pieces: counts that disagree, repeats, gaps and the latest of a generation', () => {
  const c = chain();
  const first = L.letterboxUris(B);
  const id = first[0].split('.')[1];
  c.put(B, [first[0], first[1], first[2].replace('.2.4.', '.2.5.')]); // another count: ignored
  c.put(B, [first[0].slice(0, -4) + 'AAAA']); // a second piece 0: the first is kept
  assert.deepEqual([...L.letterboxesComing(c.list)], [addr(B)]);
  assert.equal(L.letterboxes(c.list).size, 0);
  c.put(B, [first[2], first[3]]);
  const one = L.letterboxes(c.list).get(addr(B));
  assert.equal(one.id, id);
  assert.equal(L.letterboxesComing(c.list).size, 0);
  assert.deepEqual(one.x25519, L.letterKeys(B.key).x25519.publicKey);

  const again = L.letterboxUris(B);
  c.put(B, again);
  assert.equal(L.letterboxes(c.list).get(addr(B)).id, again[0].split('.')[1], 'the later one wins');
  // Someone else's pieces under the same id are a letterbox of their own, not B's.
  c.put(C, [first[0], first[1]]);
  assert.deepEqual([...L.letterboxesComing(c.list)], [addr(C)]);
  // Data of the wrong length is no letterbox.
  c.put(C, [`lb2.${id}.0.1.${b64u(new Uint8Array(100))}`]);
  assert.equal(L.letterboxes(c.list).has(addr(C)), false);
});

test('a tampered or misaddressed piece reads as nothing', async () => {
  const { c, conversation } = await exchange(A, C);
  const opening = c.list.filter((r) => r.uri.startsWith('lo3.'));
  const notes = c.list.filter((r) => r.uri.startsWith('ln2.') && r.proposer === addr(A));
  const flip = (uri, at) => uri.slice(0, at) + (uri[at] === 'A' ? 'B' : 'A') + uri.slice(at + 1);
  const only = (list) => [...c.list.filter((r) => r.uri.startsWith('lb')), ...list];

  // the ML-KEM ciphertext (implicit rejection: the tag no longer matches), the tag, the key
  for (const [what, piece, at] of [['ciphertext', 3, 100], ['opening tag', 0, 48], ['one-off key', 0, 30]]) {
    const bad = opening.map((r, i) => (i === piece ? { ...r, uri: flip(r.uri, r.uri.lastIndexOf('.') + 1 + at) } : r));
    assert.deepEqual(await L.conversations(C, only(bad)), [], what);
  }
  // A generation-2 opening whose ciphertext is changed passes the tag but gives another secret.
  const two = await exchange(B, { key: D });
  const lo2 = two.c.list.map((r) => (r.uri.startsWith('lo2.') && r.uri.split('.')[2] === '3' ? { ...r, uri: flip(r.uri, r.uri.length - 5) } : r));
  const [wrong] = await L.conversations({ key: D }, lo2);
  assert.notDeepEqual(wrong.secret, two.conversation.secret);
  assert.deepEqual(await L.letters([wrong], lo2), []);

  const mine = await L.conversations(C, c.list);
  const sealedAt = (u) => u.indexOf('.', 4) + 1;
  for (const [what, rec] of [
    ['a byte of the sealed frame', { ...notes[0], uri: flip(notes[0].uri, sealedAt(notes[0].uri) + 40) }],
    ['the nonce', { ...notes[0], uri: flip(notes[0].uri, sealedAt(notes[0].uri) + 2) }],
    ['the tag', { ...notes[0], uri: flip(notes[0].uri, 6) }],
    ['another author', { ...notes[0], proposer: addr(B) }],
    ['cut short', { ...notes[0], uri: notes[0].uri.slice(0, sealedAt(notes[0].uri) + 30) }],
  ])
    assert.deepEqual(await L.letters(mine, only([rec])), [], what);
  assert.equal((await L.letters(mine, only(notes))).length, 1);
  assert.equal(conversation.v, 3);
});

test('pairWith prefers generation 3, then opens anew for a newer letterbox', () => {
  const them = addr(B);
  const c2 = { id: 'old2', a: addr(A), b: them, secret: new Uint8Array(32), height: 5 };
  const c2b = { ...c2, id: 'new2', height: 9 };
  const c3 = { ...c2, id: 'new3', height: 8, v: 3 };
  const group = { ...c2, id: 'grp', height: 1, group: { members: [addr(A), them] } };
  assert.equal(L.pairWith(A, [c2b, c2, group], them, { v: 2 }).id, 'old2');
  assert.equal(L.pairWith(A, [c2b, c3, c2], them, { v: 2 }).id, 'new3');
  assert.equal(L.pairWith(A, [c2], them, { v: 3 }), null);
  assert.equal(L.pairWith({ key: A.key }, [c2], them, { v: 3 }).id, 'old2');
  assert.equal(L.pairWith(A, [c2], addr(C), null), null);
});

test('other people\'s openings are remembered, and forgotten past 50,000', async () => {
  const { c } = await exchange(A, C);
  const memo = L.openingMemo();
  const first = await L.conversations(C, c.list, { memo });
  assert.equal(memo.size, 1);
  assert.deepEqual(await L.conversations(C, c.list, { memo }), first);
  // A stranger's opening is remembered as not ours.
  const d = await exchange(B, { key: D });
  await L.conversations(C, [...c.list, ...d.c.list], { memo });
  assert.equal(memo.size, 2);
  for (let i = memo.size; i < 50000; i++) memo.set('k' + i, null);
  memo.set('one more', null);
  assert.equal(memo.size, 1);
});

test('a keyring derives the own keys once and finds the same conversations as fresh keys do', async () => {
  const { c, conversation } = await exchange(A, C);
  const keyring = L.letterKeyring();
  const first = await L.conversations(C, c.list, { keyring });
  assert.deepEqual(first, await L.conversations(C, c.list));
  assert.ok(first.some((x) => x.id === conversation.id));
  assert.equal(keyring.keysOf(A, 3), keyring.keysOf(A, 3));
  assert.deepEqual(keyring.keysOf(A, 3), L.letterKeys3(A.secret));
  assert.equal(keyring.addressOf(A), addr(A));
  assert.deepEqual(await L.conversations(C, c.list, { keyring }), first);
  assert.deepEqual(await L.conversations(A, c.list, { keyring }), await L.conversations(A, c.list));
});

// The page hands its keyring in once; every call needing the own keys or address must ask it
// rather than derive them afresh, and answer as the plain call does.
test("the page's letters take the own keys and address from its one keyring", async () => {
  const { c, box } = await exchange(A, C);
  const ring = L.letterKeyring();
  const asked = [];
  const spy = {
    keysOf: (w, v) => (asked.push(`keys ${v}`), ring.keysOf(w, v)),
    addressOf: (w) => (asked.push('address'), ring.addressOf(w)),
  };
  const K = keyedLetters(L, spy);
  const zeros = (n) => new Uint8Array(n).fill(7);
  const calls = [
    ['conversations', async (l) => l.conversations(C, c.list), ['address', 'keys 2', 'keys 3']],
    ['openingUris', async (l) => l.openingUris(A, addr(C), box, { random: zeros }), ['keys 3', 'address']],
    ['diary', async (l) => l.diary(C), ['address']],
    ['diaries', async (l) => l.diaries(C), ['address']],
    ['newGroup', async (l) => l.newGroup(C, 'Us', [addr(A)], undefined, { random: zeros }), ['address']],
  ];
  for (const [what, call, want] of calls) {
    asked.length = 0;
    assert.deepEqual(await call(K), await call(L), what);
    assert.deepEqual(asked, want, what);
  }
  assert.equal(ring.keysOf(C, 3), ring.keysOf(C, 3), 'derived once, then kept');
  // A keyring handed to one call is the one it uses.
  asked.length = 0;
  await K.conversations(C, c.list, { keyring: L.letterKeyring() });
  assert.deepEqual(asked, []);
});

// What the outbox holds is told apart by the keys it carries: the wallet's own letterbox of
// either generation, whatever its id, is one on its way; someone else's or a broken one is not.
test('letterboxIn: a wallet finds its own letterbox of either generation among record texts', () => {
  const keyring = L.letterKeyring();
  const own3 = L.letterboxUris(L.letterKeys3(A.secret));
  const own2 = L.letterboxUris(L.letterKeys(A.key));
  for (const [what, uris, wallet, want] of [
    ['generation 3, with a secret', own3, A, true],
    ['generation 2 of the same key, written before it had a secret', own2, A, true],
    ['generation 2, without a secret', L.letterboxUris(L.letterKeys(B.key)), B, true],
    ['generation 3 of a secret the wallet has not', own3, B, false],
    ["someone else's", L.letterboxUris(L.letterKeys3(C.secret)), A, false],
    ['a piece missing', own3.slice(1), A, false],
    ['an opening', ['lo2.AAAAAAAAAAA.0.1.AAAA'], A, false],
    ['nothing', [], A, false],
  ])
    assert.equal(L.letterboxIn(uris, wallet, { keyring }), want, what);
});
