// The letters, groups and diary sections of the main window, run with the real network client
// against the stand-in node (build/zel, test mode) and a live door on loopback: two and three
// people writing to each other through the sections themselves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import * as net from '../../ui/net/index.js';
import { fakeDoor } from '../../ui/net/test/fake_door.mjs';
import { makeLetters } from '../../ui/main/letters.js';
import { makeDiary } from '../../ui/main/diary.js';
import { makeDom, memoryStorage } from '../../ui/main/test/letters-dom.mjs';

const L = net.letters;
const NET = { ...net.profiles.test, lettersFrom: 0 };
const people = {
  ann: { key: '0x' + 'a1'.repeat(32), secret: '0x' + 'a2'.repeat(32) }, // generation 3
  bob: { key: '0x' + 'b1'.repeat(32) }, // generation 2
  cat: { key: '0x' + 'c1'.repeat(32), secret: '0x' + 'c2'.repeat(32) },
  dan: { key: '0x' + 'd1'.repeat(32) }, // generation 2
};
const addrOf = (w) => L.diary(w).a;

async function until(what, ok, tries = 400) {
  for (let i = 0; i < tries; i++) {
    if (await ok()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('never: ' + what);
}

async function network(t) {
  const node = await startNode(t);
  const door = await fakeDoor({ network: NET, maxWaitMs: 300 });
  t.after(() => door.close());
  for (const w of Object.values(people)) await node.control('fund', { address: addrOf(w), value: 3_000_000_000 });
  await node.control('mine');
  const names = Object.fromEntries(Object.keys(people).map((n) => [n, addrOf(people[n])]));

  const opened = [];
  t.after(() => opened.forEach((w) => w.letters.stopListening()));
  function windowOf(name, wallet = people[name]) {
    const held = { ...wallet, address: addrOf(wallet) };
    const doc = makeDom(['lettersBox', 'diaryBox']);
    const storage = memoryStorage();
    const logs = [];
    // The waits of a batch for its coins mine the block that lists them; the checks are run
    // by the test itself.
    const clock = {
      now: () => Date.now(),
      setTimeout: (fn, ms) => (ms === 15000 ? node.control('mine').then(fn) : 0),
      setInterval: () => 0,
    };
    const wallet_ = { wallet: () => held, loadWallet: async () => held, showBalance() {} };
    const letters = makeLetters({
      $: (id) => doc.getElementById(id), doc, net, storage, clock, wallet: wallet_, network: NET,
      console: { warn: (...a) => logs.push(a.join(' ')) },
      topup: { openAdd() {} },
      doors: { readingNode: async () => node.base, doorList: async () => [door.url] },
      lookup: async (t) => (names[t] ? { owner: names[t] } : { why: `Nobody holds ${t}.` }),
      myName: () => name,
    });
    const diary = makeDiary({ $: (id) => doc.getElementById(id), doc, net, storage, clock, wallet: wallet_, letters });
    letters.start();
    diary.start();
    const $ = (id) => doc.getElementById(id);
    opened.push({ letters });
    return {
      $, letters, diary, storage, logs, address: held.address,
      view: () => $('lettersView'),
      status: () => $('lettersStatus').textContent,
      idle: () => until('idle', () => !letters.busy && !letters.state.checking),
    };
  }
  return { node, door, windowOf, mine: () => node.control('mine') };
}

async function write(win, to, subject, body) {
  win.letters.openWrite();
  await win.$('writeTo').type(to);
  await win.$('writeSubject').type(subject);
  await win.$('writeBody').type(body);
  const cost = win.$('writeCost').textContent;
  await win.view().all((e) => e.tag === 'form')[0].fire('submit');
  await win.idle();
  return cost;
}

test('letters through the sections: openings, a reply, generations 3, 2 and mixed, a live letter kept once', async (t) => {
  const n = await network(t);
  const ann = n.windowOf('ann');
  const bob = n.windowOf('bob');
  const cat = n.windowOf('cat');
  const dan = n.windowOf('dan');
  for (const w of [ann, bob, cat, dan]) {
    await w.letters.openBox();
    assert.match(w.status(), /^Your letterbox is opening\. It's ready in a few minutes, and then anyone can write to you at /);
    assert.match(w.view().textContent, /Your letterbox is opening/);
  }
  await n.mine();
  for (const w of [ann, bob, cat, dan]) await w.letters.check();
  assert.match(ann.status(), /^Your letterbox is open\. Anyone can write to you at ann\./);

  // Generation 3 both sides: ann to cat, with its opening.
  assert.equal(await write(ann, 'cat', 'Hi Cat', 'Tea on Sunday?'), "5 posts' worth");
  assert.equal(ann.status(), 'Sent. cat will have it in a minute or two.');
  // Mixed: ann (with a secret) to bob (generation 2).
  await write(ann, 'bob', 'Hi Bob', 'Mixed locks.');
  await n.mine();
  await n.mine();
  await cat.letters.check();
  await bob.letters.check();
  assert.equal(cat.$('tabIn').getAttribute('aria-label'), 'Inbox, 1 new');
  await cat.view().all((e) => e.className.startsWith('lrow'))[0].click();
  assert.equal(cat.$('letterBody').textContent, 'Tea on Sunday?');
  assert.match(cat.view().textContent, /Only you and ann can read this\./, 'the name claimed, checked by its lookup');
  assert.equal(bob.letters.held().find((l) => l.from === ann.address).body, 'Mixed locks.');

  // Generation 2 both sides: bob to dan.
  await write(bob, 'dan', 'Old locks', 'Both of generation 2.');
  await n.mine();
  await n.mine();
  await dan.letters.check();
  assert.equal(dan.letters.held().find((l) => l.from === bob.address).body, 'Both of generation 2.');

  // Bob replies to ann in the same conversation.
  await bob.letters.show(bob.letters.held().find((l) => l.from === ann.address).id);
  await bob.$('replyBtn').click();
  await bob.$('writeBody').type('Got it.');
  assert.equal(bob.$('writeCost').textContent, "1 post' worth");
  await bob.view().all((e) => e.tag === 'form')[0].fire('submit');
  await bob.idle();
  await n.mine();
  await ann.letters.check();
  const reply = ann.letters.held().find((l) => l.from === bob.address);
  assert.equal(reply.body, 'Got it.');
  assert.equal(reply.conversation, ann.letters.held().find((l) => l.subject === 'Hi Bob').conversation);

  // A live letter: cat answers in a known conversation; ann, listening, has it at once.
  await ann.letters.check(); // starts listening with the conversations known
  await cat.letters.show(cat.letters.held().find((l) => l.from === ann.address).id);
  await cat.$('replyBtn').click();
  await cat.$('writeBody').type('Yes, Sunday.');
  await cat.view().all((e) => e.tag === 'form')[0].fire('submit');
  await cat.idle();
  await until('heard live', () => ann.letters.held().some((l) => l.body === 'Yes, Sunday.'));
  const heard = ann.letters.held().find((l) => l.body === 'Yes, Sunday.');
  assert.equal(heard.pending, true);
  assert.ok(heard.live > 0);
  await ann.letters.tab('in');
  assert.match(ann.view().textContent, /Just said/);
  await n.mine();
  await ann.letters.check();
  const kept = ann.letters.held().filter((l) => l.body === 'Yes, Sunday.');
  assert.equal(kept.length, 1, 'kept once');
  assert.equal(kept[0].pending, false);
  ann.letters.stopListening();
});

test('a group of three both ways, and the diary before and after a secret', async (t) => {
  const n = await network(t);
  const ann = n.windowOf('ann');
  const bob = n.windowOf('bob');
  const cat = n.windowOf('cat');
  for (const w of [ann, bob, cat]) await w.letters.openBox();
  await n.mine();
  for (const w of [ann, bob, cat]) await w.letters.check();
  await ann.letters.tab('groups');
  await ann.$('startGroupBtn').click();
  await ann.$('groupName').type('Sunday club');
  await ann.$('groupWith').type('bob, cat');
  await ann.$('groupGo').click();
  await ann.idle();
  assert.equal(ann.$('groupCost').textContent, "10 posts' worth");
  await ann.$('groupGo').click();
  await ann.idle();
  assert.equal(ann.status(), 'Started. Everyone in it can read along in a minute or two.');
  await n.mine();
  await n.mine();
  for (const w of [ann, bob, cat]) await w.letters.check();
  const id = ann.letters.groups.rows()[0].id;
  assert.deepEqual([bob, cat].map((w) => w.letters.groups.rows().map((r) => [r.id, r.title])), [[[id, 'Sunday club']], [[id, 'Sunday club']]]);
  await bob.letters.groups.showGroup(id);
  await bob.$('groupText').type('Hello from bob');
  await bob.$('groupSend').click();
  await bob.idle();
  await n.mine();
  for (const w of [ann, cat]) await w.letters.check();
  assert.equal(cat.$('tabGroups').getAttribute('aria-label'), 'Groups, 1 new');
  await ann.letters.groups.showGroup(id);
  await ann.$('groupText').type('Hello from ann');
  await ann.$('groupSend').click();
  await ann.idle();
  await n.mine();
  await bob.letters.check();
  assert.deepEqual(bob.letters.groups.messagesOf(id).map((m) => m.body), ['Hello from bob', 'Hello from ann']);

  // The diary: bob keeps one without a secret; with a secret he reads it and keeps another.
  await bob.$('diaryText').type('Before the secret.');
  await bob.diary.keepIt();
  assert.equal(bob.$('diaryStatus').textContent, 'Kept. Only you will ever read it.');
  await n.mine();
  const bob3 = n.windowOf('bob', { ...people.bob, secret: '0x' + 'b3'.repeat(32) });
  await bob3.$('diaryText').type('After the secret.');
  await bob3.diary.keepIt();
  await n.mine();
  await bob3.letters.check();
  assert.deepEqual(bob3.diary.entries().map((e) => e.body), ['After the secret.', 'Before the secret.']);
});
