// Groups made by invitations, and the diary of both generations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { A, B, C, D, L, addr, chain, exchange } from './letters-fixture.mjs';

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
