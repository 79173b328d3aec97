// The letters, groups and diary sections: two windows over one small in-memory ledger, with the
// real sealing and reading of letters and only the node's side stood in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { letters as realL } from '../../net/index.js';
import { makeLetters, letterCost } from '../letters.js';
import { NOT_SENT, PART_SENT } from '../page.js';
import { makeDiary } from '../diary.js';
import { diaryCost, postsWorth } from '../letterbits.js';
import { mergeGroups } from '../groups.js';
import { makeDom, memoryStorage } from './letters-dom.mjs';

const hex = (n) => n.toString(16).padStart(64, '0');

// The node: records proposed go to the mempool and into the next block when mined.
function ledger() {
  const chain = [];
  const pool = [];
  let tip = 150_000;
  let n = 0;
  const l = {
    chain, pool, writes: 0, failNext: null, cutAfter: null, readDelay: 0, gate: null, gated: false,
    tip: () => tip,
    mine() {
      tip++;
      pool.splice(0).forEach((r, i) => chain.push({ ...r, height: tip, pos: i }));
    },
    // what the node knows of: its mempool and the blocks
    knows: (id) => pool.some((r) => r.id === id) || chain.some((r) => r.id === id),
  };
  l.net = (address) => ({
    letters: {
      ...realL,
      // letters opened from records: slowed when a test needs the window to wait on them
      async letters(...a) {
        if (l.readDelay) await new Promise((r) => setTimeout(r, l.readDelay));
        return realL.letters(...a);
      },
      async writeAll(node, key, asks, step, sent, secret, opts = {}) {
        // a slow node: nothing more of this write goes out, from the record `gateAt` on, until
        // the test opens the gate
        const gate = l.gate;
        const gateAt = gate ? l.gateAt ?? 0 : null;
        l.gate = null;
        l.gateAt = null;
        const pause = async () => {
          l.gated = true;
          await gate;
          l.gated = false;
        };
        if (gateAt === 0) await pause();
        if (l.failNext) {
          const e = l.failNext;
          l.failNext = null;
          throw e;
        }
        const ids = [];
        // a write cut short: the node goes away after this many records
        const cut = l.cutAfter;
        l.cutAfter = null;
        for (const a of asks) {
          if (ids.length && ids.length === gateAt) await pause();
          if (ids.length === cut) throw new Error('The node stopped answering.');
          const id = hex(++n);
          // as the client does: the id handed to the caller to keep before it goes out
          await opts.beforeSubmit?.(id, ids.length);
          l.writes++;
          pool.push({ id, proposer: address(key), uri: a.app.uri, domain: a.app.domain });
          sent({ txid: id, inputs: [], change: 0, at: 0 });
          ids.push(id);
        }
        if (ids.length > 1) step('On its way: the rest follows in a minute or two…');
        return ids;
      },
      recordReader: () => async (domain, from, to) => chain.filter((r) => r.domain === domain && r.height >= from && r.height <= to),
      liveDoorsFor: async () => [],
    },
    nodeApi: () => ({
      tip: async () => tip,
      rules: async () => null,
      mempoolTxids: async () => pool.map((r) => r.id),
      activity: async () => chain.filter((r) => r.proposer === address()).map((r) => ({ txid: r.id })),
    }),
    // what is on its way to the address, where the client keeps it: set by a test that waits for change
    wallet: { spendable: async () => l.onItsWay ?? { now: 0, soon: 0, waiting: [] } },
  });
  return l;
}

const people = {
  ann: { key: '0x' + 'a1'.repeat(32), secret: '0x' + 'a2'.repeat(32) },
  bob: { key: '0x' + 'b1'.repeat(32) },
  cat: { key: '0x' + 'c1'.repeat(32), secret: '0x' + 'c2'.repeat(32) },
};
const addrOf = (w) => realL.diary(w).a;
const keyToAddr = new Map(Object.values(people).map((w) => [w.key, addrOf(w)]));

function fakeClock(start = Date.UTC(2026, 5, 1, 12)) {
  const timers = [];
  const c = {
    t: start,
    now: () => c.t,
    setTimeout: (fn, ms) => (timers.push({ at: c.t + ms, fn }), timers.length),
    setInterval: () => 0,
    // runs every timer that is due, in time order
    advance(ms) {
      c.t += ms;
      for (;;) {
        const due = timers.filter((x) => x.at <= c.t && !x.done).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        due.done = true;
        due.fn();
      }
    },
  };
  return c;
}

const windows = new Set();
// Waits until no window has a write running (polling, never a fixed sleep for the outcome).
async function settle() {
  await new Promise((r) => setTimeout(r, 5));
  for (let i = 0; i < 2000 && [...windows].some((w) => w.letters.busy || w.letters.state.checking); i++) await new Promise((r) => setTimeout(r, 5));
}

// One person's window: the letters and the diary over the shared ledger.
function windowOf(name, l, { names = {}, storage = memoryStorage(), clock = fakeClock(), myName = null, doc = makeDom(['lettersBox', 'diaryBox']) } = {}) {
  const w = people[name];
  const held = { ...w, address: addrOf(w) };
  const logs = [];
  const con = { warn: (...a) => logs.push(a.join(' ')) };
  const wallet = { wallet: () => held, loadWallet: async () => held, showBalance() {} };
  const topped = [];
  const net = l.net((key) => (key ? keyToAddr.get(key) : held.address));
  const letters = makeLetters({
    $: (id) => doc.getElementById(id), doc, net, storage, clock, wallet, console: con,
    topup: { openAdd: () => topped.push(1) },
    doors: { readingNode: async () => 'http://node', doorList: async () => [] },
    lookup: async (t) => (names[t] ? { owner: names[t] } : { why: `Nobody holds ${t}.` }),
    friendlyName: (a) => `Quiet Fox ${a.slice(2, 4)}`,
    myName: () => myName,
    onChecked: () => diary.draw(),
  });
  const diary = makeDiary({ $: (id) => doc.getElementById(id), doc, net, storage, clock, wallet, letters, console: con });
  letters.start();
  diary.start();
  const $ = (id) => doc.getElementById(id);
  const win = { doc, $, letters, diary, storage, clock, logs, topped, address: held.address, view: () => $('lettersView'), status: () => $('lettersStatus').textContent };
  windows.add(win);
  return win;
}

async function openBoxes(l, ...wins) {
  for (const w of wins) {
    await w.letters.openBox();
    assert.match(w.status(), /^Your letterbox is opening/);
  }
  l.mine();
  for (const w of wins) await w.letters.check();
}

// ann, who knows bob by name, and bob, on one ledger, their letterboxes open. `own`: ann's
// window's own clock and storage.
async function annAndBob(own = {}) {
  const l = ledger();
  const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, ...own });
  const bob = windowOf('bob', l);
  await openBoxes(l, ann, bob);
  return { l, ann, bob };
}

// The group form filled in (named, with whom) and checked.
async function checkGroup(ann, name, withWho) {
  await ann.letters.tab('groups');
  await ann.$('startGroupBtn').click();
  await ann.$('groupName').type(name);
  await ann.$('groupWith').type(withWho);
  await ann.$('groupGo').click();
  await settle();
}
// A group started through the form: checked and then started.
async function startGroup(ann, name, withWho) {
  await checkGroup(ann, name, withWho);
  await ann.$('groupGo').click();
  await settle();
}

// A message said in the open group with its Send button.
async function sayInGroup(win, text) {
  await win.$('groupText').type(text);
  await win.$('groupSend').click();
  await settle();
}

async function write(win, to, subject, body) {
  win.letters.openWrite();
  const v = win.view();
  await win.$('writeTo').type(to);
  await win.$('writeSubject').type(subject);
  await win.$('writeBody').type(body);
  const cost = win.$('writeCost').textContent;
  await v.all((e) => e.tag === 'form')[0].fire('submit');
  await settle();
  return cost;
}

// The page hands the section the person's name badge and name panel inside it: the badge
// stands in the letters bar after "Write a letter", the panel right under the bar.
test('the letters bar holds the name badge, and the name panel sits under the bar', () => {
  const doc = makeDom(['lettersBox', 'diaryBox']);
  const box = doc.$('lettersBox');
  const badge = doc.createElement('span');
  badge.id = 'lme';
  const panel = doc.createElement('section');
  panel.id = 'mePanel';
  box.append(doc.createElement('h2'), badge, panel);
  const ann = windowOf('ann', ledger(), { doc });
  windows.delete(ann);
  assert.equal(doc.$('lme'), badge);
  assert.equal(doc.$('mePanel'), panel);
  const bar = doc.$('writeBtn').parent;
  assert.deepEqual(bar.children.map((c) => c.id), ['tabIn', 'tabOut', 'tabGroups', 'writeBtn', 'lme']);
  const order = box.children.map((c) => (c === bar ? 'bar' : c.id || c.tag));
  assert.deepEqual(order, ['h2', 'p', 'bar', 'mePanel', 'lettersView', 'lettersStatus']);
  // Without a badge or panel in the page, the section stands as it is.
  const plain = windowOf('bob', ledger());
  windows.delete(plain);
  assert.deepEqual(plain.$('writeBtn').parent.children.map((c) => c.id), ['tabIn', 'tabOut', 'tabGroups', 'writeBtn']);
});

test('the cost of a letter in posts: 326 bytes a frame, 8 more for an answer, 4 more for someone new', () => {
  const rows = [
    // subject, body, answer, known, posts
    ['', 'x'.repeat(325), false, true, 1],
    ['', 'x'.repeat(326), false, true, 2],
    ['', 'x'.repeat(317), true, true, 1],
    ['', 'x'.repeat(318), true, true, 2],
    ['hi', '', false, false, 5],
    ['é', 'x'.repeat(323), false, true, 1], // two bytes for é: 2 + 1 + 323 = 326
    ['é', 'x'.repeat(324), false, false, 6],
  ];
  for (const [s, b, re, known, n] of rows) assert.equal(letterCost(s, b, re, known), n, `${s.length}+${b.length} re=${re} known=${known}`);
  assert.deepEqual([postsWorth(1), postsWorth(5)], ["1 post' worth", "5 posts' worth"]);
});

test('the diary costs a post for every 300 bytes; a blank text costs nothing', () => {
  for (const [text, n] of [['', 0], ['  \n', 0], ['a', 1], ['x'.repeat(300), 1], ['x'.repeat(301), 2], ['é'.repeat(150), 1], ['é'.repeat(151), 2]]) {
    assert.equal(diaryCost(text), n, JSON.stringify(text.slice(0, 5)) + text.length);
  }
});

test('a first letter with its opening, a reply in the same conversation, counted and read', async () => {
  const l = ledger();
  const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, myName: 'ann' });
  const bob = windowOf('bob', l);
  await openBoxes(l, ann, bob);
  assert.match(ann.view().textContent, /No letters yet/);

  const before = l.writes;
  const cost = await write(ann, 'bob', 'Tea?', 'On Sunday?');
  assert.equal(cost, "5 posts' worth", 'someone new: the letter and the opening');
  assert.equal(l.writes - before, 5);
  assert.equal(ann.status(), 'Sent. bob will have it in a minute or two.');
  assert.match(ann.view().textContent, /Sending.*Tea\?/, 'kept at once as pending, under Sent');
  assert.equal(ann.letters.state.tab, 'out');

  l.mine();
  await bob.letters.check();
  assert.equal(bob.$('tabIn').getAttribute('aria-label'), 'Inbox, 1 new');
  const row = bob.view().all((e) => e.className.startsWith('lrow'))[0];
  assert.equal(row.className, 'lrow new');
  // Ann's name is claimed in the letter, but bob's window knows her only by a made-up name
  // until the name is looked up: shown set apart.
  const madeUp = row.all((e) => e.className === 'who madeup')[0];
  assert.match(madeUp.textContent, /^Quiet Fox/);
  assert.equal(madeUp.title, 'No name yet. Quorvel calls them this so you can tell people apart.');
  await row.click();
  assert.equal(bob.$('letterSubject').textContent, 'Tea?');
  assert.equal(bob.$('letterBody').textContent, 'On Sunday?');
  assert.equal(bob.$('tabIn').getAttribute('aria-label'), 'Inbox', 'seen once shown');

  // The reply: same conversation, no opening, and it names what it answers.
  await bob.$('replyBtn').click();
  assert.equal(bob.$('writeSubject').value, 'Re: Tea?');
  await bob.$('writeBody').type('Yes!');
  assert.equal(bob.$('writeCost').textContent, "1 post' worth", 'someone known costs its notes only');
  const w0 = l.writes;
  await bob.view().all((e) => e.tag === 'form')[0].fire('submit');
  await settle();
  assert.equal(l.writes - w0, 1);
  l.mine();
  await ann.letters.check();
  await ann.letters.tab('in');
  await ann.view().all((e) => e.className.startsWith('lrow'))[0].click();
  assert.match(ann.view().textContent, /In reply to “Tea\?”/);
  assert.equal(ann.$('letterBody').textContent, 'Yes!');
  // Ann's own letter, now read from its records, is listed once and no longer pending.
  await ann.letters.check();
  const mine = ann.letters.held().filter((x) => x.from === ann.address);
  assert.equal(mine.length, 1);
  assert.equal(mine[0].pending, false);
});

test('markup in a subject, a body, a name and a group title shows as text', async () => {
  const l = ledger();
  const evil = '<img src=x onerror=alert(1)><b>hi</b>';
  const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob), cat: addrOf(people.cat) } });
  const bob = windowOf('bob', l);
  const cat = windowOf('cat', l);
  await openBoxes(l, ann, bob, cat);
  await write(ann, 'bob', evil, evil);
  // a group titled with markup
  await startGroup(ann, evil, 'bob, cat');
  l.mine();
  await bob.letters.check();
  await bob.view().all((e) => e.className.startsWith('lrow'))[0].click();
  assert.equal(bob.$('letterSubject').textContent, evil);
  assert.equal(bob.$('letterBody').textContent, evil);
  await bob.letters.tab('groups');
  assert.ok(bob.view().textContent.includes(evil.slice(0, 60)), 'the title, as typed (at most 60 characters)');
  // the fake document throws on innerHTML: reaching here means nothing was read as markup
});

test('a group of three talks both ways; 11 others allowed, a 12th refused', async () => {
  const l = ledger();
  const names = { bob: addrOf(people.bob), cat: addrOf(people.cat) };
  const ann = windowOf('ann', l, { names, myName: 'ann' });
  const bob = windowOf('bob', l);
  const cat = windowOf('cat', l);
  await openBoxes(l, ann, bob, cat);
  await ann.letters.tab('groups');
  assert.match(ann.view().textContent, /No groups yet/);
  await ann.$('startGroupBtn').click();
  await ann.$('groupGo').click();
  assert.equal(ann.status(), 'Give the group a name.');
  await ann.$('groupName').type('Sunday club');
  await ann.$('groupWith').type('bob cat.zel');
  await ann.$('groupGo').click();
  await settle();
  // two openings and two invitations
  assert.equal(ann.$('groupCost').textContent, "10 posts' worth");
  assert.equal(ann.$('groupGo').textContent, 'Start the group');
  await ann.$('groupGo').click();
  await settle();
  assert.equal(ann.status(), 'Started. Everyone in it can read along in a minute or two.');
  assert.match(ann.view().textContent, /The invitations are on their way/);
  l.mine();
  for (const w of [ann, bob, cat]) await w.letters.check();
  await bob.letters.tab('groups');
  assert.match(bob.view().textContent, /Sunday club/);
  await bob.view().all((e) => e.className.startsWith('lrow'))[0].click();
  assert.match(bob.view().textContent, /Only the 3 people in this group can read it\./);
  await bob.$('groupText').type('Hello all');
  await bob.$('groupText').fire('keydown', { key: 'Enter', shiftKey: false });
  await settle();
  assert.match(bob.view().textContent, /Hello all.*Sending/, 'shown at once, before any block');
  assert.deepEqual(bob.logs, []);
  l.mine();
  await ann.letters.check();
  await cat.letters.check();
  assert.equal(cat.$('tabGroups').getAttribute('aria-label'), 'Groups, 1 new');
  await ann.view(); // ann is on the group view: it shows bob's message
  await ann.letters.tab('groups');
  await ann.view().all((e) => e.className.startsWith('lrow'))[0].click();
  await sayInGroup(ann, 'Hi bob');
  l.mine();
  await bob.letters.check();
  assert.deepEqual(bob.letters.groups.messagesOf(bob.letters.groups.rows()[0].id).map((m) => m.body), ['Hello all', 'Hi bob']);

  // The member limit, looked up by addresses: 11 others pass the check, 12 fail it.
  const others = (n) => Array.from({ length: n }, (_, i) => '0x' + String(i + 1).padStart(40, '0')).join(' ');
  for (const [n, refused] of [[11, false], [12, true]]) {
    await ann.letters.tab('groups');
    await ann.$('startGroupBtn').click();
    await ann.$('groupName').type('Big');
    await ann.$('groupWith').type(others(n));
    await ann.$('groupGo').click();
    await settle();
    if (refused) assert.equal(ann.status(), 'A group holds up to 12 people, you included.');
    else assert.match(ann.status(), /can't get letters yet/, 'past the limit check: only the letterboxes stop it');
  }
});

test('a left group no longer counts as new and is listed only among the groups left; show it again', async () => {
  const { l, ann, bob } = await annAndBob();
  await startGroup(ann, 'Pair', 'bob');
  l.mine();
  await bob.letters.check();
  await sayInGroup(ann, 'one');
  l.mine();
  await bob.letters.check();
  assert.equal(bob.$('tabGroups').getAttribute('aria-label'), 'Groups, 1 new');
  const id = bob.letters.groups.rows()[0].id;
  // Looking marks it seen; then bob leaves, and a message comes after.
  await bob.letters.groups.showGroup(id);
  assert.equal(bob.$('tabGroups').getAttribute('aria-label'), 'Groups');
  await bob.$('leaveBtn').click();
  await sayInGroup(ann, 'two');
  l.mine();
  await bob.letters.check();
  assert.equal(bob.status(), "You've left Pair. It's hidden here; you're still listed as having been in it.");
  assert.equal(bob.$('tabGroups').getAttribute('aria-label'), 'Groups');
  await bob.letters.tab('groups');
  assert.doesNotMatch(bob.view().textContent, /Pair/);
  await bob.view().byText("Groups you've left (1)").click();
  assert.match(bob.view().textContent, /Pair/);
  await bob.view().all((e) => e.className.startsWith('lrow'))[0].click();
  await bob.$('showAgainBtn').click();
  await bob.letters.tab('groups');
  assert.match(bob.view().textContent, /Pair/);
  assert.equal(bob.view().byText("Groups you've left"), null);
});

test("a redraw keeps the group form as filled in; a group's list scrolls itself to the newest when opened or a message comes, else keeps the person's place and draft", async () => {
  const { l, ann, bob } = await annAndBob();
  // The form, checked, through a check's redraw: as it was, its cost and its button too.
  await checkGroup(ann, 'Pair', 'bob');
  const cost = ann.$('groupCost').textContent;
  await ann.letters.check();
  assert.deepEqual([ann.$('groupName').value, ann.$('groupWith').value, ann.$('groupCost').textContent, ann.$('groupGo').textContent], ['Pair', 'bob', cost, 'Start the group']);
  await ann.$('groupGo').click();
  await settle();
  const list = () => ann.$('groupMessages');
  const atNewest = () => list().scrollHeight > 0 && list().scrollTop === list().scrollHeight;
  for (const text of ['one', 'two', 'three']) {
    await sayInGroup(ann, text);
    assert.ok(atNewest(), `at the newest after saying ${text}`);
  }
  l.mine();
  await bob.letters.check();
  // Reading back, with something half written: the check's redraw leaves both as they were.
  list().scrollTop = 40;
  await ann.$('groupText').type('half a tho');
  await ann.letters.check();
  assert.equal(list().scrollTop, 40);
  assert.equal(ann.$('groupText').value, 'half a tho');
  assert.equal(ann.doc.activeElement, ann.$('groupText'), 'still typing in it');
  // bob's message comes: the list goes to it.
  const id = bob.letters.groups.rows()[0].id;
  await bob.letters.groups.showGroup(id);
  await sayInGroup(bob, 'four');
  l.mine();
  await ann.letters.check();
  assert.match(list().textContent, /four/);
  assert.ok(atNewest(), 'at the newest when a message comes');
  // Back to the list and in again: opened at the newest, the draft still there.
  list().scrollTop = 0;
  await ann.view().byText('← Groups').click();
  await ann.view().all((e) => e.className.startsWith('lrow'))[0].click();
  assert.ok(atNewest(), 'at the newest when opened');
  assert.equal(ann.$('groupText').value, 'half a tho');
});

// The person goes on typing while their message goes out: only what was sent leaves the box,
// through the redraw that shows the message and the checks after it.
test('typing while a group message goes out keeps what is typed; only what was sent leaves the box', async () => {
  const { l, ann } = await annAndBob();
  await startGroup(ann, 'Tea club', 'bob');
  l.mine();
  await ann.letters.check();
  let open;
  l.gate = new Promise((r) => (open = r));
  await ann.$('groupText').type('Tea at four?');
  ann.$('groupSend').click();
  for (let i = 0; i < 400 && !l.gated; i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(l.gated, 'the message is going out');
  await ann.$('groupText').type('Tea at four? Or five');
  open();
  await settle();
  const said = ann.letters.held().filter((x) => x.group).map((x) => x.body);
  assert.deepEqual(said, ['Tea at four?']);
  assert.equal(ann.$('groupText').value, ' Or five');
  await ann.letters.check();
  assert.equal(ann.$('groupText').value, ' Or five', 'the draft through a check');
});

test('carrying a group on makes a new group; each view says where the other is', async () => {
  const l = ledger();
  const names = { bob: addrOf(people.bob), cat: addrOf(people.cat) };
  const ann = windowOf('ann', l, { names });
  const bob = windowOf('bob', l);
  const cat = windowOf('cat', l);
  await openBoxes(l, ann, bob, cat);
  await startGroup(ann, 'Team', 'bob cat');
  l.mine();
  await ann.letters.check();
  const old = ann.letters.groups.rows()[0];
  await ann.letters.groups.showGroup(old.id);
  await ann.$('carryOnBtn').click();
  await ann.$('groupGo').click();
  await settle();
  assert.equal(ann.status(), 'Untick who the new group goes on without.');
  const tick = ann.view().all((e) => e.tag === 'input' && e.dataset.member === addrOf(people.cat))[0];
  tick.checked = false;
  await tick.fire('change');
  await ann.$('groupGo').click();
  await settle();
  assert.equal(ann.$('groupGo').textContent, 'Carry on without them');
  await ann.$('groupGo').click();
  await settle();
  assert.equal(ann.status(), 'The group carries on here. The earlier one stays as it was.');
  l.mine();
  for (const w of [ann, bob, cat]) await w.letters.check();
  const next = bob.letters.groups.rows().find((r) => r.prev === old.id);
  assert.deepEqual(next.members, [ann.address, bob.address]);
  assert.equal(cat.letters.groups.rows().length, 1, 'cat is not in the new group');
  await bob.letters.groups.showGroup(next.id);
  assert.equal(bob.$('continuesFrom').textContent, 'Continues from Team.');
  await bob.letters.groups.showGroup(old.id);
  assert.equal(bob.$('carriesOn').textContent, 'This group carries on in Team.');
});

test('an invitation whose starter is not among its members makes no group; pending groups last 7 days', async () => {
  const { l, ann, bob } = await annAndBob();
  await write(ann, 'bob', 'hi', 'first');
  l.mine();
  await ann.letters.check();
  const pair = (await realL.conversations(people.ann, l.chain.filter((r) => r.domain === 'zel.letters')))[0];
  // a group naming only bob and a stranger, "started" by ann
  const g = realL.newGroup(people.bob, 'Forged', ['0x' + '9'.repeat(40)]);
  const uris = await realL.inviteUris(pair, g, 'ann');
  l.pool.push(...uris.map((uri, i) => ({ id: hex(9000 + i), proposer: ann.address, uri, domain: 'zel.letters' })));
  l.mine();
  await bob.letters.check();
  assert.deepEqual(bob.letters.groups.rows(), []);

  const day = 86_400_000;
  const row = (id, at, pending) => ({ id, at, pending, title: '', members: [], by: '', secret: [] });
  const kept = mergeGroups([row('aaaaaaaaaaa', 0, true), row('bbbbbbbbbbb', 6 * day, true), row('ccccccccccc', 0, false)], [], 7 * day + 1);
  assert.deepEqual(kept.map((r) => r.id), ['bbbbbbbbbbb']);
});

test('nothing is sent twice: a write the node still holds is not sent again, one it never saw is', async () => {
  const clock = fakeClock();
  const storage = memoryStorage();
  const { l, ann, bob } = await annAndBob({ clock, storage });
  await write(ann, 'bob', 'slow', 'a slow network');
  const sentOnce = l.writes;
  // Eleven minutes pass, the records still only in the mempool (no block).
  clock.t += 11 * 60_000;
  await ann.letters.check();
  assert.equal(l.writes, sentOnce, 'the mempool knows them: nothing written again');
  // The node dropped them (never saw them, as far as it knows now): sent again, once.
  const dropped = l.pool.splice(0);
  await ann.letters.check();
  assert.equal(l.writes, sentOnce + dropped.length);
  clock.t += 11 * 60_000;
  await ann.letters.check();
  assert.equal(l.writes, sentOnce + dropped.length, 'the second sending is in the mempool: not again');
  l.mine();
  await ann.letters.check();
  assert.deepEqual(JSON.parse(storage.getItem('quorvel.lout')), [], 'all in blocks: forgotten');
});

// What the node still holds from before is not sent again with the rest, nor at a later
// check, and a write still going out from this window is left to it by the checks meanwhile.
test('nothing is sent twice: a record still in the mempool after the rest went again, and a write still going out', async () => {
  const long = 'the rest follows. '.repeat(40);
  const cases = [
    {
      what: 'the first record in the mempool for twenty minutes',
      async go(l, ann) {
        l.cutAfter = 1;
        await write(ann, 'bob', 'Slow', long);
        ann.clock.t += 11 * 60_000;
        await ann.letters.check();
        ann.clock.t += 11 * 60_000;
        await ann.letters.check();
      },
    },
    {
      what: 'a write whose rest waits eleven minutes to go out',
      async go(l, ann) {
        let open;
        l.gate = new Promise((r) => (open = r));
        l.gateAt = 1;
        ann.letters.openWrite();
        await ann.$('writeTo').type('bob');
        await ann.$('writeSubject').type('Slow');
        await ann.$('writeBody').type(long);
        ann.view().all((e) => e.tag === 'form')[0].fire('submit');
        for (let i = 0; i < 400 && !l.gated; i++) await new Promise((r) => setTimeout(r, 5));
        assert.ok(l.gated, 'the rest is waiting');
        ann.clock.t += 11 * 60_000;
        await ann.letters.check();
        open();
        await settle();
      },
    },
  ];
  for (const c of cases) {
    const clock = fakeClock();
    const { l, ann, bob } = await annAndBob({ clock });
    const before = l.writes;
    await c.go(l, ann);
    // the opening and three notes
    assert.equal(l.writes - before, 7, `${c.what}: each record once`);
    l.mine();
    clock.t += 11 * 60_000;
    await ann.letters.check();
    await bob.letters.check();
    assert.equal(l.writes - before, 7, c.what);
    assert.equal(bob.letters.held().filter((x) => x.subject === 'Slow' && !x.pending).length, 1, c.what);
    windows.delete(ann);
    windows.delete(bob);
  }
});

// The node goes away once the first record is out: the window says it went out before it is
// usable again, and the next check once the write is 10 minutes old sends the rest, once.
test('a letter or a group message cut short after its first record is finished at the next check', async () => {
  const long = 'the rest follows. '.repeat(40);
  const cases = [
    {
      what: 'a letter',
      go: (ann) => write(ann, 'bob', 'Cut', long),
      said: (ann) => assert.equal(ann.status(), 'Sent. bob will have it in a minute or two.'),
      read: (bob) => bob.letters.held().filter((x) => x.subject === 'Cut'),
    },
    {
      what: 'a group message',
      async go(ann) {
        await startGroup(ann, 'Tea club', 'bob');
        ann.l.mine();
        await ann.letters.check();
        await ann.$('groupText').type(long);
        ann.l.cutAfter = 1;
        ann.$('groupSend').click();
        await settle();
      },
      said: (ann) => assert.equal(ann.$('groupText').value, '', 'the text is taken once the first record is out'),
      read: (bob) => bob.letters.held().filter((x) => x.group && x.body === long.trim()),
    },
  ];
  for (const c of cases) {
    const l = ledger();
    const clock = fakeClock();
    const storage = memoryStorage();
    const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, clock, storage });
    ann.l = l;
    const bob = windowOf('bob', l);
    await openBoxes(l, ann, bob);
    if (c.what === 'a letter') l.cutAfter = 1;
    // reading the letter back takes a moment: the window waits for it before it is free again
    l.readDelay = 100;
    const before = l.writes;
    await c.go(ann);
    l.readDelay = 0;
    const first = l.writes;
    assert.equal(l.cutAfter, null, `${c.what}: cut short`);
    c.said(ann);
    assert.ok(ann.logs.some((x) => x.startsWith('letters:') || x.startsWith('groups:')), `${c.what}: the failure after the first is only logged`);
    l.mine();
    await bob.letters.check();
    assert.equal(c.read(bob).length, 0, `${c.what}: with parts missing it cannot be read`);
    clock.t += 11 * 60_000;
    await ann.letters.check();
    assert.ok(l.writes > first, `${c.what}: the rest sent`);
    l.mine();
    await bob.letters.check();
    assert.equal(c.read(bob).length, 1, `${c.what}: read whole`);
    const all = l.writes;
    clock.t += 11 * 60_000;
    await ann.letters.check();
    assert.equal(l.writes, all, `${c.what}: all in blocks, nothing sent again`);
    assert.ok(all - before > 1);
    assert.deepEqual(JSON.parse(storage.getItem('quorvel.lout')), [], c.what);
  }
});

// Refuses, while tight, a remembered write that holds the ids of more than its first record.
function tightStorage() {
  const room = memoryStorage();
  return {
    ...room,
    tight: false,
    setItem(k, v) {
      if (this.tight && k === 'quorvel.lout' && (JSON.parse(v).at(-1)?.txids ?? []).filter(Boolean).length > 1) throw new Error('QuotaExceededError');
      room.setItem(k, v);
    },
  };
}

// The storage keeps the first record's id but no later one's: only the first goes out, and that
// is what is said, on the line the write speaks on and in the console. Once there's room, a
// check finishes it.
test("a write whose later record can't be kept says its first part went out; a check sends the rest once there's room", async () => {
  const long = 'the rest follows. '.repeat(40);
  const cases = [
    {
      what: 'a letter', label: 'letters:',
      go: (ann) => write(ann, 'bob', 'Cut', long),
      line: (ann) => ann.status(),
      whole: (ann, bob) => bob.letters.held().filter((x) => x.subject === 'Cut' && !x.pending),
    },
    {
      what: 'a group message', label: 'groups:',
      async before(ann, l) {
        await startGroup(ann, 'Tea club', 'bob');
        l.mine();
        await ann.letters.check();
      },
      async go(ann) {
        await sayInGroup(ann, long);
      },
      line: (ann) => ann.status(),
      whole: (ann, bob) => bob.letters.held().filter((x) => x.group && x.body === long.trim()),
    },
    {
      what: 'a diary entry', label: 'letters:',
      async go(ann) {
        await ann.$('diaryText').type(long);
        await ann.diary.keepIt();
      },
      line: (ann) => ann.$('diaryStatus').textContent,
      whole: (ann) => ann.letters.held().filter((x) => x.body === long.trim() && !x.pending),
    },
  ];
  for (const c of cases) {
    const clock = fakeClock();
    const storage = tightStorage();
    const { l, ann, bob } = await annAndBob({ clock, storage });
    await c.before?.(ann, l);
    storage.tight = true;
    const before = l.writes;
    await c.go(ann);
    assert.equal(l.writes, before + 1, `${c.what}: only the first record went out`);
    assert.equal(c.line(ann), PART_SENT, c.what);
    assert.ok(ann.logs.includes(`${c.label} ${PART_SENT}`), `${c.what}: ${ann.logs.join(' | ')}`);
    storage.tight = false;
    clock.t += 11 * 60_000;
    await ann.letters.check();
    l.mine();
    await ann.letters.check();
    await bob.letters.check();
    assert.equal(c.whole(ann, bob).length, 1, `${c.what}: read whole`);
  }
});

// Full from the moment a write's first id is kept, once armed: from then on every write that
// would take more room is refused, the letterbox's mark and its renewal's among them, until
// `room()` makes room.
function fullAfterFirstId() {
  const kept = memoryStorage();
  return {
    ...kept,
    armed: false,
    full: false,
    room() {
      this.armed = false;
      this.full = false;
    },
    setItem(k, v) {
      const had = kept.getItem(k);
      if (this.full && (had === null || String(v).length > had.length)) throw new Error('QuotaExceededError');
      kept.setItem(k, v);
      if (this.armed && k === 'quorvel.lout' && JSON.parse(v).some((w) => (w.txids ?? []).some(Boolean))) this.full = true;
    },
  };
}

// The letterbox's write cut short after its first record: it counts as opening (or renewing),
// as a letter counts as sent, also when the storage can't keep its mark, so it is not offered
// again and a press on the button drawn before writes nothing; the next check finishes that one
// letterbox.
test('a letterbox cut short after its first record is not paid for twice; the next check finishes it', async () => {
  const stops = (l) => (l.cutAfter = 1);
  const fills = (l, storage) => (storage.armed = true);
  const cases = [
    { what: 'opening, the node stops answering', button: 'openBoxBtn', cut: stops, said: /^Your letterbox is opening\. It's ready/ },
    { what: 'opening, the storage full from its first id on', button: 'openBoxBtn', cut: fills, said: PART_SENT },
    { what: 'renewing, the node stops answering', button: 'renewBtn', old: true, cut: stops, said: "Your letterbox is being renewed. It's ready in a few minutes." },
    { what: 'renewing, the storage full from its first id on', button: 'renewBtn', old: true, cut: fills, said: PART_SENT },
  ];
  for (const c of cases) {
    const l = ledger();
    const clock = fakeClock();
    const storage = fullAfterFirstId();
    const ann = windowOf('ann', l, { clock, storage });
    if (c.old) {
      // a letterbox of the older kind, and the key copied since: renewing is offered
      realL.letterboxUris(realL.letterKeys(people.ann.key)).forEach((uri, i) => l.pool.push({ id: hex(8000 + i), proposer: ann.address, uri, domain: realL.LETTERBOX }));
      l.mine();
      storage.setItem('quorvel.keyCopied', JSON.stringify(ann.address));
      await ann.letters.check();
    }
    // the new letterboxes paid for, by their ids
    const paid = () => new Set([...l.pool, ...l.chain].filter((r) => r.domain === realL.LETTERBOX && r.uri.startsWith('lb3.')).map((r) => r.uri.split('.')[1]));
    const before = l.writes;
    c.cut(l, storage);
    const pressed = ann.$(c.button);
    await pressed.click();
    await settle();
    assert.equal(l.writes, before + 1, `${c.what}: only the first record went out`);
    if (typeof c.said === 'string') assert.equal(ann.status(), c.said, c.what);
    else assert.match(ann.status(), c.said, c.what);
    assert.equal(ann.$(c.button), null, `${c.what}: not offered again`);
    // Room again; pressed again, on the button if it were offered, else on the one pressed before.
    storage.room();
    await ann.letters.draw();
    assert.equal(ann.$(c.button), null, `${c.what}: not offered once there's room`);
    await (ann.$(c.button) ?? pressed).click();
    await settle();
    assert.equal(l.writes, before + 1, `${c.what}: nothing sent again`);
    assert.equal(paid().size, 1, `${c.what}: one letterbox`);
    clock.t += 11 * 60_000;
    await ann.letters.check();
    assert.equal(l.writes, before + 4, `${c.what}: the rest sent, once`);
    l.mine();
    await ann.letters.check();
    assert.equal(realL.letterboxes(l.chain.filter((r) => r.domain === realL.LETTERBOX)).get(ann.address)?.v, 3, `${c.what}: the letterbox is whole`);
    assert.match(ann.view().textContent, /No letters yet/, c.what);
    assert.equal(ann.$(c.button), null, c.what);
    assert.equal(paid().size, 1, c.what);
    windows.delete(ann);
  }
});

// Refuses, once set, what the outbox would grow by: a new entry or any longer one (`entry`), or
// only the ids kept in an entry it holds (`ids`).
function refusingStorage() {
  const kept = memoryStorage();
  return {
    ...kept,
    refuse: null,
    setItem(k, v) {
      const had = kept.getItem(k);
      if (k === 'quorvel.lout' && this.refuse === 'entry' && (had === null || String(v).length > had.length)) throw new Error('QuotaExceededError');
      if (k === 'quorvel.lout' && this.refuse === 'ids' && JSON.parse(v).some((w) => (w.txids ?? []).some(Boolean))) throw new Error('QuotaExceededError');
      kept.setItem(k, v);
    },
  };
}

// The storage refuses the write's entry, or keeps the entry and refuses its first id: nothing
// goes out, and the window says so. That is true after: nothing is sent later, from the page or
// after a reload, and sent again as the person was told, it goes out once and is read once.
test('a write whose first id the storage refuses was not sent, is not sent later, and sent again goes out once', async () => {
  const long = 'sealed, and kept. '.repeat(30);
  const cases = [
    {
      what: 'a letter', line: 'lettersStatus', cost: 6,
      go: (ann) => write(ann, 'bob', 'Twice?', long),
      whole: (ann, bob) => bob.letters.held().filter((x) => x.subject === 'Twice?'),
    },
    {
      what: 'a letterbox', line: 'lettersStatus', cost: 4, alone: true,
      async go(ann) {
        await ann.$('openBoxBtn').click();
        await settle();
      },
      said: (ann) => {
        assert.match(ann.view().textContent, /Open your letterbox/);
        assert.doesNotMatch(ann.view().textContent, /Your letterbox is opening/);
        assert.ok(ann.$('openBoxBtn'), 'offered again');
      },
      whole: (ann, bob, l) => [realL.letterboxes(l.chain.filter((r) => r.domain === realL.LETTERBOX)).get(ann.address)].filter(Boolean),
    },
    {
      what: 'a group message', line: 'lettersStatus',
      async prep(ann, l) {
        await startGroup(ann, 'Tea club', 'bob');
        l.mine();
        await ann.letters.check();
      },
      async go(ann) {
        if (!ann.$('groupText').value) await ann.$('groupText').type(long);
        await ann.$('groupSend').click();
        await settle();
      },
      said: (ann) => assert.equal(ann.$('groupText').value, long, 'still in the box'),
      whole: (ann, bob) => bob.letters.held().filter((x) => x.group && x.body === long.trim()),
    },
    {
      what: 'the group form', line: 'lettersStatus',
      prep: (ann) => checkGroup(ann, 'Tea club', 'bob'),
      async go(ann) {
        await ann.$('groupGo').click();
        await settle();
      },
      said: (ann) => assert.equal(ann.$('groupGo').textContent, 'Start the group', 'the form as it was'),
      whole: (ann, bob) => bob.letters.groups.rows(),
    },
    {
      what: 'a diary entry', line: 'diaryStatus',
      async go(ann) {
        if (!ann.$('diaryText').value) await ann.$('diaryText').type(long);
        await ann.diary.keepIt();
      },
      said: (ann) => assert.equal(ann.$('diaryText').value, long, 'the text as it was'),
      whole: (ann) => ann.letters.held().filter((x) => x.conversation === 'diary' && x.body === long.trim() && !x.pending),
    },
  ];
  for (const c of cases) {
    for (const refuse of ['entry', 'ids']) {
      const what = `${c.what}, the storage refusing its ${refuse === 'entry' ? 'entry' : 'first id'}`;
      const l = ledger();
      const clock = fakeClock();
      const storage = refusingStorage();
      const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, clock, storage });
      const bob = windowOf('bob', l);
      if (!c.alone) await openBoxes(l, ann, bob);
      await c.prep?.(ann, l);
      const outbox = () => JSON.parse(storage.getItem('quorvel.lout') ?? '[]');
      const before = l.writes;
      const held = outbox().length;
      storage.refuse = refuse;
      await c.go(ann);
      assert.equal(l.writes, before, `${what}: nothing sent`);
      assert.equal(ann.$(c.line).textContent, NOT_SENT, what);
      if (c.alone) ann.letters.draw();
      c.said?.(ann);
      assert.equal(outbox().length, held, `${what}: not in the storage`);
      // Ten minutes on, and after a reload: still nothing sent.
      storage.refuse = null;
      clock.t += 11 * 60_000;
      await ann.letters.check();
      assert.equal(l.writes, before, `${what}: not sent unasked`);
      const again = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, clock, storage });
      await again.letters.check();
      assert.equal(l.writes, before, `${what}: not sent after a reload`);
      windows.delete(again);
      // Sent again, as the person was told: once.
      await c.go(ann);
      const paid = l.writes - before;
      assert.ok(paid > 0, what);
      if (c.cost) assert.equal(paid, c.cost, what);
      l.mine();
      clock.t += 11 * 60_000;
      await ann.letters.check();
      await bob.letters.check();
      assert.equal(l.writes - before, paid, `${what}: paid once`);
      assert.equal(c.whole(ann, bob, l).length, 1, `${what}: there once`);
      windows.delete(ann);
      windows.delete(bob);
    }
  }
});

// The rest of a letterbox refused for want of coin each time it is sent again: for half an
// hour it is opening as any is; after that the Inbox says what holds it up, with the top-up,
// and still offers no second letterbox. Topped up, the next check finishes it.
test("a letterbox whose rest can't go out says what holds it up after half an hour, and is not offered again", async () => {
  const short = () => Object.assign(new Error('Not enough ZEL at 0x…: this needs 0.78 ZEL.'), { code: 'NOT_ENOUGH_ZEL' });
  const held = "A letterbox takes four posts' worth, and there isn't enough left. Top up";
  for (const c of [{ what: 'opening', button: 'openBoxBtn' }, { what: 'renewing', button: 'renewBtn', old: true }]) {
    const l = ledger();
    const clock = fakeClock();
    const ann = windowOf('ann', l, { clock });
    if (c.old) {
      realL.letterboxUris(realL.letterKeys(people.ann.key)).forEach((uri, i) => l.pool.push({ id: hex(8000 + i), proposer: ann.address, uri, domain: realL.LETTERBOX }));
      l.mine();
      ann.storage.setItem('quorvel.keyCopied', JSON.stringify(ann.address));
      await ann.letters.check();
    }
    const before = l.writes;
    const t0 = clock.t;
    l.cutAfter = 1;
    await ann.$(c.button).click();
    await settle();
    assert.equal(l.writes, before + 1, `${c.what}: the first record out`);
    const resendRefused = async (minutes) => {
      clock.t = t0 + minutes * 60_000;
      l.failNext = short();
      await ann.letters.check();
      assert.equal(l.failNext, null, `${c.what}: sent again at ${minutes} minutes`);
    };
    await resendRefused(11);
    await resendRefused(21);
    assert.equal(ann.$('boxHeld'), null, `${c.what}: within half an hour nothing is held up yet`);
    if (!c.old) assert.match(ann.view().textContent, /It's ready in a few minutes/);
    await resendRefused(31);
    assert.equal(ann.$('boxHeld')?.textContent, held, c.what);
    assert.doesNotMatch(ann.view().textContent, /ready in a few minutes/, c.what);
    assert.equal(ann.$(c.button), null, `${c.what}: not offered again`);
    await ann.$('boxHeld').all((e) => e.tag === 'button')[0].click();
    assert.equal(ann.topped.length, 1, `${c.what}: the button opens the top-up`);
    await ann.letters.openBox();
    assert.equal(l.writes, before + 1, `${c.what}: a press writes nothing`);
    // Topped up: the next check sends the rest, once.
    clock.t += 10 * 60_000;
    await ann.letters.check();
    assert.equal(l.writes, before + 4, c.what);
    l.mine();
    await ann.letters.check();
    assert.equal(realL.letterboxes(l.chain.filter((r) => r.domain === realL.LETTERBOX)).get(ann.address)?.v, 3, `${c.what}: whole`);
    assert.equal(ann.$('boxHeld'), null, c.what);
    windows.delete(ann);
  }
});

test('a reload while a letter is on its way shows it Sending and sends it once', async () => {
  const clock = fakeClock();
  const storage = memoryStorage();
  const { l, ann, bob } = await annAndBob({ clock, storage });
  await write(ann, 'bob', 'Reload', 'mid-way');
  const n = l.writes;
  const again = windowOf('ann', l, { clock, storage });
  again.letters.draw();
  await again.letters.tab('out');
  assert.match(again.view().textContent, /Sending/);
  clock.t += 20 * 60_000;
  await again.letters.check();
  assert.equal(l.writes, n);
  l.mine();
  await again.letters.check();
  assert.doesNotMatch(again.view().textContent, /Sending/);
  assert.equal(l.writes, n);
});

test('a full storage is said, and a letter whose ids cannot be kept is not sent', async () => {
  const l = ledger();
  const storage = memoryStorage();
  const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, storage });
  const bob = windowOf('bob', l);
  await openBoxes(l, ann, bob);
  storage.room = 0; // nothing more fits
  const n = l.writes;
  await write(ann, 'bob', 'Full', 'no room');
  assert.equal(l.writes, n, 'nothing sent: a reload would not know it went out, and pay again');
  assert.ok(ann.status().includes(NOT_SENT), ann.status());
  // the diary draft: a full storage is said too
  await ann.$('diaryText').type('dear diary');
  assert.match(ann.$('diaryStatus').textContent, /storage for Quorvel is full/);
});

test('the kept letters stay within their bound; nothing pending is dropped for room', async () => {
  const { makeKeep } = await import('../letterbits.js');
  const st = memoryStorage();
  const k = makeKeep(st, { max: 3 });
  const L = (i, pending = false) => ({ id: `c.${i}`, from: '0x1', at: i, pending });
  assert.equal(k.add([L(1, true), L(2), L(3), L(4), L(5)]), true);
  assert.deepEqual(k.letters().map((x) => x.id).sort(), ['c.1', 'c.4', 'c.5']);
  assert.equal(k.add([L(4, true)]), true);
  assert.equal(k.letters().find((x) => x.id === 'c.4').pending, false, 'a pending copy never replaces a settled one');
});

test('the key stays out of storage, the console and the error text', async () => {
  const l = ledger();
  const storage = memoryStorage();
  const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, storage });
  const bob = windowOf('bob', l);
  await openBoxes(l, ann, bob);
  await write(ann, 'bob', 'x', 'y');
  // an error that quotes the key and the secret
  l.failNext = new Error(`bad key ${people.ann.key} / ${people.ann.secret.slice(2)}`);
  await write(ann, 'bob', 'x', 'y');
  l.failNext = new Error(`signer ${people.ann.secret}`);
  await ann.$('diaryText').type('entry');
  await ann.diary.keepIt();
  l.failNext = new Error(`resend ${people.ann.key}`);
  clock: {
    ann.clock.t += 11 * 60_000;
    l.pool.splice(0);
    await ann.letters.check();
  }
  const everything = [storage.dump(), ann.logs.join('\n'), ann.status(), ann.$('diaryStatus').textContent].join('\n').toLowerCase();
  for (const s of [people.ann.key, people.ann.secret]) {
    assert.equal(everything.includes(s.slice(2).toLowerCase()), false);
  }
  assert.match(ann.status(), /bad key …/);
  assert.ok(ann.logs.some((x) => x.startsWith('letters: resend …')), 'the failed resend is logged without the key');
});

test('the diary: before and after a secret, newest first, 10 then 20 more, the draft kept', async () => {
  const l = ledger();
  const storage = memoryStorage();
  const clock = fakeClock();
  // bob has no secret yet
  const bob = windowOf('bob', l, { storage, clock });
  await bob.$('diaryText').type('first, before a secret');
  assert.equal(storage.getItem('quorvel.diaryDraft'), 'first, before a secret', 'stored as plain text');
  assert.equal(bob.$('diaryCost').textContent, "1 post' worth");
  const keeping = bob.diary.keepIt();
  assert.equal(bob.$('diaryKeep').textContent, 'Keeping…');
  await keeping;
  assert.equal(bob.$('diaryStatus').textContent, 'Kept. Only you will ever read it.');
  assert.equal(storage.getItem('quorvel.diaryDraft'), null);
  l.mine();
  // bob now has a secret: the earlier entry is still read
  people.bob2 = { ...people.bob, secret: '0x' + 'b2'.repeat(32) };
  keyToAddr.set(people.bob2.key, addrOf(people.bob2));
  const bob2 = windowOf('bob2', l, { storage, clock });
  for (let i = 0; i < 30; i++) {
    clock.t += 60_000;
    await bob2.$('diaryText').type(`entry ${i}`);
    await bob2.diary.keepIt();
  }
  l.mine();
  await bob2.letters.check();
  const bodies = () => bob2.$('diaryEntries').all((e) => e.className === 'lbody').map((e) => e.textContent);
  assert.equal(bodies().length, 10);
  assert.equal(bodies()[0], 'entry 29');
  await bob2.$('diaryMore').click();
  assert.equal(bob2.$('diaryMore').textContent, 'Earlier entries (1)');
  await bob2.$('diaryMore').click();
  assert.equal(bodies().at(-1), 'first, before a secret');
  delete people.bob2;
});

// A write refused for want of coin while change is on its way waits, saying so where the
// person is looking; once it goes out that line says what happened, never "Waiting" still.
test('a write that waited for change says it went out once it does', async () => {
  const short = () => Object.assign(new Error('Not enough ZEL at 0x…: this needs 0.02 ZEL.'), { code: 'NOT_ENOUGH_ZEL' });
  const waiting = /Waiting a moment/;
  const cases = [
    {
      what: 'a group message',
      async prep(ann) {
        await startGroup(ann, 'Tea club', 'bob');
      },
      async go(ann) {
        await ann.$('groupText').type('Hello, tea club');
        ann.$('groupSend').click();
      },
      line: 'lettersStatus',
      done: (ann) => assert.match(ann.view().textContent, /Hello, tea club.*Sending/),
    },
    {
      what: 'a diary entry',
      async prep() {},
      async go(ann) {
        await ann.$('diaryText').type('A quiet day.');
        ann.diary.keepIt();
      },
      line: 'diaryStatus',
      done: (ann) => assert.equal(ann.$('diaryStatus').textContent, 'Kept. Only you will ever read it.'),
    },
  ];
  for (const c of cases) {
    const l = ledger();
    const clock = fakeClock();
    const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, clock });
    const bob = windowOf('bob', l);
    await openBoxes(l, ann, bob);
    await c.prep(ann);
    l.failNext = short();
    l.onItsWay = { now: 0, soon: 100, waiting: [{ txid: hex(999) }] };
    const before = l.writes;
    await c.go(ann);
    for (let i = 0; i < 400 && !waiting.test(ann.$(c.line).textContent); i++) await new Promise((r) => setTimeout(r, 5));
    assert.match(ann.$(c.line).textContent, waiting, `${c.what}: the wait is said where the person looks`);
    l.onItsWay = null;
    clock.advance(15_000);
    await settle();
    assert.equal(l.writes, before + 1, `${c.what}: sent once after the wait`);
    c.done(ann);
    for (const id of ['lettersStatus', 'diaryStatus']) assert.doesNotMatch(ann.$(id).textContent, waiting, `${c.what}: ${id} after it went out`);
  }
});

// Every shortage in letters, groups and the diary is told with the one offer to top up.
test('a shortage of coin offers "Top up", which opens the top-up', async () => {
  const short = () => Object.assign(new Error('Not enough ZEL at 0x…: this needs 1.04 ZEL.'), { code: 'NOT_ENOUGH_ZEL' });
  const cases = [
    ['the letterbox', 'lettersStatus', "A letterbox takes four posts' worth, and there isn't enough left. Top up", async (ann) => ann.letters.openBox()],
    ['a letter', 'lettersStatus', "There isn't enough left to send it. Top up", async (ann) => write(ann, 'bob', 'Hi', 'there')],
    ['a new group', 'lettersStatus', "There isn't enough left for that. Top up", async (ann) => {
      await checkGroup(ann, 'Tea club', 'bob');
      l_.failNext = short();
      await ann.$('groupGo').click();
      await settle();
    }],
    ['a diary entry', 'diaryStatus', "There isn't enough left to keep it. Top up", async (ann) => {
      await ann.$('diaryText').type('A quiet day.');
      await ann.diary.keepIt();
    }],
  ];
  let l_ = null;
  for (const [what, line, said, go] of cases) {
    const l = (l_ = ledger());
    const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) } });
    const bob = windowOf('bob', l);
    if (what !== 'the letterbox') await openBoxes(l, ann, bob);
    l.failNext = short();
    await go(ann);
    await settle();
    assert.equal(ann.$(line).textContent, said, what);
    await ann.$(line).all((e) => e.tag === 'button')[0].click();
    assert.equal(ann.topped.length, 1, `${what}: the button opens the top-up`);
    windows.delete(ann);
    windows.delete(bob);
  }
});

// The change on its way is weighed against what the write costs (a quarter ZEL a post before
// the new rules, and 0.01 more a record): too little coming is said at once, never waited for.
test('change on its way is waited for only when it covers the write; change already landed is used at once', async () => {
  // [spendable now, soon, something on its way, what happens]
  for (const [nowZel, soon, onItsWay, outcome] of [[0, 0.1, true, 'refused'], [0, 0.5, true, 'waits'], [0.5, 0.5, false, 'at once']]) {
    const l = ledger();
    const clock = fakeClock();
    const ann = windowOf('ann', l, { names: { bob: addrOf(people.bob) }, clock });
    const bob = windowOf('bob', l);
    await openBoxes(l, ann, bob);
    await write(ann, 'bob', 'First', 'opens the conversation');
    l.mine();
    await ann.letters.check();
    l.failNext = Object.assign(new Error('Not enough ZEL at 0x…: this needs 0.26 ZEL.'), { code: 'NOT_ENOUGH_ZEL' });
    l.onItsWay = { now: nowZel, soon, waiting: onItsWay ? [{ txid: hex(999) }] : [] };
    const before = l.writes;
    // a one-post letter: 0.25 and the margin
    ann.letters.openWrite();
    await ann.$('writeTo').type('bob');
    await ann.$('writeBody').type('short');
    assert.equal(ann.$('writeCost').textContent, "1 post' worth");
    ann.view().all((e) => e.tag === 'form')[0].fire('submit');
    for (let i = 0; i < 400 && !/Waiting a moment|isn't enough|^Sent/.test(ann.status()); i++) await new Promise((r) => setTimeout(r, 5));
    // the change landed between the try and the look: sent again at once, without a wait
    if (outcome === 'at once') {
      await settle();
      assert.equal(l.writes, before + 1);
      assert.equal(ann.status(), 'Sent. bob will have it in a minute or two.');
      continue;
    }
    if (outcome === 'refused') {
      assert.equal(ann.status(), "There isn't enough left to send it. Top up", `${soon} ZEL coming`);
      assert.equal(l.writes, before);
      continue;
    }
    assert.match(ann.status(), /^Waiting a moment/, `${soon} ZEL coming`);
    l.onItsWay = null;
    clock.advance(15_000);
    await settle();
    assert.equal(l.writes, before + 1);
    assert.equal(ann.status(), 'Sent. bob will have it in a minute or two.');
  }
});
