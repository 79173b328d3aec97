// Letters between wallets through the stand-in node program (build/zel, in its test mode):
// letterboxes of both generations, openings and notes written as batches, read back from the
// node's records and opened on the other side; groups; records anyone may write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import { letters as L, nodeApi, profiles } from '../../ui/net/index.js';

const NET = profiles.test;
const wallets = {
  ann: { key: '0x' + 'a1'.repeat(32), secret: '0x' + 'a2'.repeat(32) }, // generation 3
  bob: { key: '0x' + 'b1'.repeat(32) }, // generation 2 only
  cat: { key: '0x' + 'c1'.repeat(32), secret: '0x' + 'c2'.repeat(32) },
  dan: { key: '0x' + 'd1'.repeat(32) },
};
const addr = (w) => L.diary(w).a;

async function network(t) {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  for (const w of Object.values(wallets)) await control('fund', { address: addr(w), value: 2_000_000_000 });
  await control('mine');
  // Waiting for the batch's coins mines the block that lists them.
  const opts = { network: NET, sleep: () => control('mine') };

  async function write(w, domain, uris) {
    const tip = await api.tip();
    const steps = [];
    const notes = [];
    const ids = await L.writeAll(base, w.key, uris.map((u) => L.recordAsk(domain, u, tip)),
      (s) => steps.push(s), (n) => notes.push(n), w.secret, opts);
    await control('mine');
    assert.equal(ids.length, uris.length);
    assert.deepEqual(notes.map((n) => n.txid), ids, 'every transaction reported as it went out');
    return { ids, steps };
  }
  const read = async () => {
    const tip = await api.tip();
    const [box, let_] = await Promise.all([
      L.records(base, L.LETTERBOX, 0, tip, opts),
      L.records(base, L.LETTERS, 0, tip, opts),
    ]);
    return { box, let: let_ };
  };
  return { base, api, control, write, read };
}

test('letters go both ways at generation 3, 2 and mixed, and a group talks', async (t) => {
  const net = await network(t);
  const { ann, bob, cat, dan } = wallets;
  for (const w of [bob, cat, dan]) await net.write(w, L.LETTERBOX, L.letterboxUris(w));
  let r = await net.read();
  const boxes = L.letterboxes(r.box);
  assert.deepEqual([boxes.get(addr(bob)).v, boxes.get(addr(cat)).v], [2, 3]);
  assert.equal(boxes.has(addr(ann)), false);

  // Ann to Cat: generation 3, the opening and the letter in one batch of five.
  const toCat = await L.openingUris(ann, addr(cat), boxes.get(addr(cat)));
  assert.equal(toCat.conversation.v, 3);
  const first = await net.write(ann, L.LETTERS, [...toCat.uris, ...(await L.noteUris(toCat.conversation, { subject: 'Hi Cat', body: 'Tea on Sunday?', name: 'ann' }))]);
  assert.deepEqual(first.steps, ['On its way: the rest follows in a minute or two…', 'Sent 2 of 5…', 'Sent 3 of 5…', 'Sent 4 of 5…', 'Sent 5 of 5…']);

  // Ann to Bob: Ann has a secret, Bob's letterbox is of generation 2.
  const toBob = await L.openingUris(ann, addr(bob), boxes.get(addr(bob)));
  assert.equal(toBob.conversation.v, undefined);
  await net.write(ann, L.LETTERS, [...toBob.uris, ...(await L.noteUris(toBob.conversation, { subject: 'Hi Bob', body: 'x'.repeat(700) }))]);
  // Bob has no secret: Cat's letterbox is too new for him; Dan's is of his own kind.
  await assert.rejects(L.openingUris(bob, addr(cat), boxes.get(addr(cat))), { message: 'That letterbox is a newer kind than this Quorvel can write to.' });
  const toDan = await L.openingUris(bob, addr(dan), boxes.get(addr(dan)));
  await net.write(bob, L.LETTERS, [...toDan.uris, ...(await L.noteUris(toDan.conversation, { subject: 'Hi Dan', body: 'Both old locks.' }))]);

  r = await net.read();
  const catConvs = await L.conversations(cat, r.let);
  assert.deepEqual(catConvs.map((c) => [c.a, c.b, c.v]), [[addr(ann), addr(cat), 3]]);
  const [hi] = await L.letters(catConvs, r.let);
  assert.deepEqual([hi.subject, hi.body, hi.from, hi.name], ['Hi Cat', 'Tea on Sunday?', addr(ann), 'ann']);
  const bobConvs = await L.conversations(bob, r.let);
  const hiBob = (await L.letters(bobConvs, r.let)).find((l) => l.from === addr(ann));
  assert.equal(hiBob.body, 'x'.repeat(700));
  const danConvs = await L.conversations(dan, r.let);
  assert.deepEqual(danConvs.map((c) => [c.a, c.b, c.v]), [[addr(bob), addr(dan), undefined]], 'nobody else finds the others');
  assert.deepEqual((await L.letters(danConvs, r.let)).map((l) => [l.from, l.body]), [[addr(bob), 'Both old locks.']]);
  // Bob answers Ann in the conversation she opened.
  await net.write(bob, L.LETTERS, await L.noteUris(L.pairWith(bob, bobConvs, addr(ann), null), { subject: 'Re: Hi Bob', body: 'Got it.', re: L.shortId(hiBob) }));

  // Cat answers in the same conversation: one record, one transaction, no steps.
  const again = L.pairWith(cat, catConvs, addr(ann), boxes.get(addr(ann)));
  assert.equal(again.id, toCat.conversation.id);
  const answer = await net.write(cat, L.LETTERS, await L.noteUris(again, { subject: 'Re: Hi Cat', body: 'Yes!', re: L.shortId(hi) }));
  assert.deepEqual(answer.steps, []);
  r = await net.read();
  const annConvs = await L.conversations(ann, r.let);
  assert.equal(annConvs.length, 2);
  const annLetters = await L.letters(annConvs, r.let);
  const reply = annLetters.find((l) => l.from === addr(cat));
  assert.deepEqual([reply.body, reply.re, reply.to], ['Yes!', L.shortId(hi), addr(ann)]);
  const fromBob = annLetters.find((l) => l.from === addr(bob));
  assert.deepEqual([fromBob.body, fromBob.re], ['Got it.', L.shortId(hiBob)]);

  // A group of Ann, Bob and Cat; Dan, who is not in it, is not read even with its secret.
  const group = L.newGroup(ann, 'Sunday tea', [addr(bob), addr(cat)]);
  const pairs = annConvs;
  const invites = [];
  for (const p of pairs) invites.push(...(await L.inviteUris(p, group, 'ann')));
  await net.write(ann, L.LETTERS, invites);
  r = await net.read();
  const [bobGroup] = await L.groups(await L.conversations(bob, r.let), r.let);
  const [catGroup] = await L.groups(await L.conversations(cat, r.let), r.let);
  assert.deepEqual(bobGroup.group.members, [addr(ann), addr(bob), addr(cat)]);
  assert.deepEqual(catGroup.secret, group.secret);
  await net.write(bob, L.LETTERS, await L.noteUris(bobGroup, { subject: 'Cake', body: 'I bring cake.' }));
  await net.write(dan, L.LETTERS, await L.noteUris(bobGroup, { subject: 'Spam', body: 'Not a member.' }));
  r = await net.read();
  const heard = await L.letters([catGroup], r.let);
  assert.deepEqual(heard.map((l) => [l.from, l.subject, l.group]), [[addr(bob), 'Cake', group.id]]);
});

test('frames shuffled or sent twice read the same; a tampered record yields nothing', async (t) => {
  const net = await network(t);
  const { ann, bob } = wallets;
  await net.write(bob, L.LETTERBOX, L.letterboxUris(bob));
  let r = await net.read();
  const { uris, conversation } = await L.openingUris(ann, addr(bob), L.letterboxes(r.box).get(addr(bob)));
  const body = 'Ein langer Brief — ' + 'ü'.repeat(600);
  const notes = await L.noteUris(conversation, { subject: 'Long', body });
  assert.equal(notes.length, 4);
  const flip = (u) => u.slice(0, 100) + (u[100] === 'A' ? 'B' : 'A') + u.slice(101);
  await net.write(ann, L.LETTERS, [...uris, notes[3], notes[1], flip(notes[2])]);
  r = await net.read();
  const convs = await L.conversations(bob, r.let);
  assert.deepEqual(await L.letters(convs, r.let), [], 'a letter with a part missing cannot be read');
  // The rest comes later, part of it twice: a resend that overlaps is harmless.
  await net.write(ann, L.LETTERS, [notes[2], notes[0], notes[1]]);
  r = await net.read();
  const [got] = await L.letters(convs, r.let);
  assert.equal(got.body, body);
  assert.equal(got.height, Math.max(...r.let.map((x) => x.height)));
});

test('a batch needs every fee and a coin margin for each record, else nothing is sent', async (t) => {
  const net = await network(t);
  const poor = { key: '0x' + 'e1'.repeat(32) };
  await net.control('fund', { address: addr(poor), value: 129_999_999 });
  await net.control('mine');
  const tip = await net.api.tip();
  const asks = Array.from({ length: 5 }, (_, i) => L.recordAsk(L.LETTERS, 'r' + i, tip));
  await assert.rejects(L.writeAll(net.base, poor.key, asks, () => {}, () => {}, null, { network: NET }), {
    message: `Not enough ZEL at ${addr(poor)}: this needs 1.3 ZEL.`,
  });
  assert.deepEqual(await net.api.mempoolTxids(), []);
  assert.equal(L.costOf(4, null), 1);
  assert.equal(L.costOf(4, await net.api.rules()), 1);
});
