// Letter keys, letterboxes, openings, conversations, notes, groups and the diary: known answers
// computed apart (letters-vectors.py), round trips between wallets of both generations, and
// the reader's refusals of records that anyone may write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hex, toHex, utf8 } from '../../base/bytes.js';
import { b64u, fromB64u, seal } from '../seal.js';
import * as L from '../core.js';

const V = JSON.parse(readFileSync(new URL('./letters-vectors.json', import.meta.url), 'utf8'));

// Randomness handed out in a fixed order, for known answers.
const queue = (...parts) => {
  const list = parts.map((p) => (typeof p === 'string' ? hex(p) : p));
  return (n) => {
    const b = list.shift();
    assert.equal(b?.length, n, 'randomness asked in the expected order and size');
    return b;
  };
};

const A = { key: V.keyA, secret: V.secretA }; // has a secret: generation 3
const B = { key: V.keyB }; // generation 2 only
const C = { key: '0x' + '5c'.repeat(32), secret: '0x' + '6d'.repeat(32) };
const D = '0x' + '4d'.repeat(32); // a bare key
const addr = (w) => L.diary(w).a;

// Records as the record reader returns them, heights rising in the order written.
function chain() {
  let height = 150000;
  const list = [];
  return {
    list,
    put(w, uris, { author } = {}) {
      height++;
      uris.forEach((uri, pos) => list.push({ id: '0x' + height.toString(16) + pos, proposer: author ?? addr(w), uri, height, pos }));
    },
  };
}

test('letter keys, diary secrets and derived values match the known answers', async () => {
  for (const [keys, want] of [
    [L.letterKeys(V.keyA), V.keys2],
    [L.letterKeys3(V.secretA), V.keys3],
  ]) {
    assert.equal(toHex(keys.x25519.secretKey), want.x25519Secret);
    assert.equal(toHex(keys.x25519.publicKey), want.x25519Public);
    assert.equal(toHex(keys.self), want.self);
    // bytes 32-95 are d ‖ z of the deterministic ML-KEM key generation
    assert.deepEqual(keys.mlkem.publicKey, ml_kem768.keygen(hex(want.mlkemSeed)).publicKey);
    assert.equal(keys.mlkem.publicKey.length, 1184);
  }
  assert.equal(L.letterKeys(V.keyA).v, 2);
  assert.equal(L.letterKeys3(V.secretA).v, 3);
  assert.equal(toHex(L.diary(B).secret), toHex(L.diarySecret(V.keyB, 2)));
  assert.equal(toHex(L.diarySecret(V.keyA, 2)), V.diary2);
  assert.equal(toHex(L.diarySecret(V.secretA, 3)), V.diary3);

  const o = V.opening;
  const X = hex(o.X);
  const K = hex(o.K);
  assert.equal(toHex(L.openingTag(X, null, 2)), o.tag2);
  assert.equal(toHex(L.openingTag(X, K, 3)), o.tag3);
  assert.equal(toHex(L.conversationSecret(X, K, o.id, V.addressA.toUpperCase().replace('0X', '0x'), V.addressB, 2)), o.secret2);
  assert.equal(toHex(L.conversationSecret(X, K, o.id, V.addressA, V.addressB, 3)), o.secret3);
  assert.equal(toHex(await seal(hex(V.keys2.self), hex(o.secret2 + V.addressB.slice(2)), hex(o.selfNonce))), o.selfPart);
  assert.equal(toHex(L.noteKey(hex(V.notes.secret))), V.notes.noteKey);
  assert.equal(toHex(L.noteTag(hex(V.notes.secret), hex(V.notes.tagNonce))), V.notes.noteTag);
});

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

// Two people with letterboxes on the network and a letter each way.
async function exchange(sender, receiver, boxes = [receiver]) {
  const c = chain();
  for (const w of boxes) c.put(w, L.letterboxUris(w));
  const box = L.letterboxes(c.list).get(addr(receiver));
  const { uris, conversation } = await L.openingUris(sender, addr(receiver), box);
  c.put(sender, uris);
  c.put(sender, await L.noteUris(conversation, { subject: 'Hello', body: 'First letter' }));
  const theirs = await L.conversations(receiver, c.list);
  assert.equal(theirs.length, 1);
  c.put(receiver, await L.noteUris(theirs[0], { subject: 'Re: Hello', body: 'Answer', re: '00ff00ff00ff00ff' }));
  return { c, conversation, box, theirs, mine: await L.conversations(sender, c.list) };
}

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

test('groups: invitations make a group of its members; the 13th is refused; strangers dropped', async () => {
  const people = Array.from({ length: 13 }, (_, i) => '0x' + (i + 1).toString(16).padStart(40, '0'));
  assert.throws(() => L.newGroup(A, 'x', [addr(A), addr(A).toUpperCase().replace('0X', '0x')]), { code: 'GROUP_EMPTY', message: 'A group needs someone besides you.' });
  assert.throws(() => L.newGroup(A, 'x', people.slice(0, 12)), { code: 'GROUP_TOO_BIG', message: 'A group holds up to 12 people.' });
  const g = L.newGroup(A, '  Tea|club\n' + 'é'.repeat(80), [...people.slice(0, 11), people[0]], 'AAAAAAAAAAA');
  assert.equal(g.group.members.length, 12);
  assert.equal(g.group.title, 'Tea club ' + 'é'.repeat(51));
  assert.equal(g.group.prev, 'AAAAAAAAAAA');
  assert.equal(L.newGroup(A, 't', [addr(B)], 'short').group.prev, undefined);

  const { c, conversation, theirs } = await exchange(A, B);
  const group = L.newGroup(A, 'Walkers', [addr(B), addr(C)]);
  c.put(A, await L.inviteUris(conversation, group, 'alice'));
  assert.deepEqual(await L.letters(theirs, c.list).then((l) => l.length), 2, 'invitations are not letters');
  const [got] = await L.groups(theirs, c.list);
  assert.deepEqual(got, { ...group, height: got.height });
  assert.ok(got.height > 0);

  c.put(C, await L.noteUris(group, { subject: 'Walk', body: 'Sunday?' }));
  c.put(D, await L.noteUris(group, { subject: 'Spam', body: 'not a member' }));
  const read = await L.letters([got], c.list);
  assert.deepEqual(read.map((l) => [l.from, l.to, l.group, l.subject]), [[addr(C), addr(C), group.id, 'Walk']]);

  // A later invitation from the starter adds members (up to 12) and a title; another's is ignored.
  const more = { ...group, group: { ...group.group, title: '', members: [addr(A), ...people] } };
  c.put(A, await L.inviteUris(conversation, more, null));
  const forged = { ...group, secret: new Uint8Array(32).fill(1), group: { ...group.group, title: 'Forged', members: [addr(B), addr(A)] } };
  c.put(B, await L.inviteUris(theirs[0], forged, null));
  const [grown] = await L.groups(theirs, c.list);
  assert.equal(grown.group.title, 'Walkers');
  assert.deepEqual(grown.group.members, [addr(A), addr(B), addr(C), ...people.slice(0, 9)]);
  assert.deepEqual(grown.secret, group.secret);

  // An invitation naming 14 members makes a group of the first 12.
  const big = { ...L.newGroup(A, 'Big', [addr(B)]), group: { title: 'Big', members: [addr(A), ...people], by: addr(A) } };
  c.put(A, await L.inviteUris(conversation, big, null));
  const made = (await L.groups(theirs, c.list)).find((x) => x.id === big.id);
  assert.deepEqual(made.group.members, [addr(A), ...people.slice(0, 11)]);
  // A writer who is not among the listed members invites nobody.
  const outsider = { ...L.newGroup(A, 'Out', [addr(C)]), group: { title: 'Out', members: [addr(C), people[0]], by: addr(A) } };
  c.put(A, await L.inviteUris(conversation, outsider, null));
  assert.equal((await L.groups(theirs, c.list)).some((x) => x.id === outsider.id), false);
});

test('the diary: generation 3 with a secret, still reading entries of generation 2', async () => {
  const d3 = L.diary(A);
  assert.deepEqual([d3.id, d3.a, d3.b, d3.v], ['diary', addr(A), addr(A), 3]);
  assert.equal(L.diary(D).v, undefined);
  const [three, two] = L.diaries(A);
  assert.deepEqual([three.v, two.v], [3, undefined]);
  assert.deepEqual(two.secret, L.diary({ key: A.key }).secret);
  assert.equal(L.diaries(B).length, 1);
  const c = chain();
  c.put(A, await L.noteUris(L.diary({ key: A.key }), { subject: 'old', body: 'before the secret' }, { id: new Uint8Array(8).fill(1), at: 1 }));
  c.put(A, await L.noteUris(d3, { subject: 'new', body: 'after' }, { id: new Uint8Array(8).fill(2), at: 2 }));
  c.put(B, await L.noteUris(d3, { subject: 'x', body: 'not the owner' }));
  const read = await L.letters(L.diaries(A), c.list);
  assert.deepEqual(read.map((l) => [l.subject, l.to]), [['new', addr(A)], ['old', addr(A)]]);
});

test('ML-KEM round trip and implicit rejection through letter keys', () => {
  const keys = L.letterKeys3(A.secret);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(keys.mlkem.publicKey);
  assert.equal(cipherText.length, 1088);
  assert.deepEqual(ml_kem768.decapsulate(cipherText, keys.mlkem.secretKey), sharedSecret);
  const bad = cipherText.slice();
  bad[500] ^= 1;
  const other = ml_kem768.decapsulate(bad, keys.mlkem.secretKey);
  assert.equal(other.length, 32);
  assert.notDeepEqual(other, sharedSecret);
});

test('sealing uses a fresh nonce for every frame', async () => {
  const conv = { id: 'n', a: addr(A), b: addr(B), secret: new Uint8Array(32), height: 0 };
  const uris = await L.noteUris(conv, { subject: '', body: 'z'.repeat(2000) }, { id: new Uint8Array(8), at: 0 });
  const nonces = uris.map((u) => toHex(fromB64u(u.split('.')[2]).subarray(0, 12)));
  assert.equal(new Set(nonces).size, uris.length);
});
