// The approval window: each question shown as text, the buttons' replies, and one reply per
// question however often it is pressed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAsk, DEFAULT_TITLE } from '../ask.js';
import { fakeBridge } from '../../main/test/fakes.mjs';

const settle = () => new Promise((r) => setImmediate(r));

function fakeDoc() {
  const els = new Map();
  const handlers = {};
  let focused = null;
  const el = (id) => {
    if (!els.has(id)) {
      const on = {};
      const e = {
        id, textContent: '', hidden: false, checked: false, disabled: false,
        set innerHTML(v) { throw new Error(`innerHTML set to ${v}`); },
        addEventListener: (type, fn) => (on[type] = fn),
        click: () => on.click?.({}),
        focus: () => (focused = id),
      };
      els.set(id, e);
    }
    return els.get(id);
  };
  for (const id of ['alwaysRow', 'add']) el(id).hidden = true;
  el('title').textContent = DEFAULT_TITLE;
  return {
    getElementById: el,
    addEventListener: (type, fn) => (handlers[type] = fn),
    key: (key) => handlers.keydown?.({ key, preventDefault() {} }),
    focused: () => focused,
  };
}

async function open(current = null) {
  const doc = fakeDoc();
  const bridge = fakeBridge({ ask_current: current, ask_reply: null });
  startAsk({ doc, bridge });
  await settle();
  const $ = doc.getElementById;
  const look = () => ({
    title: $('title').textContent, what: $('what').textContent, bal: $('bal').textContent,
    yes: !$('yes').hidden, add: !$('add').hidden, row: !$('alwaysRow').hidden, label: $('alwaysText').textContent,
  });
  return { doc, bridge, $, look, replies: () => bridge.of('ask_reply').map((c) => c.args.reply) };
}

const write = { id: 7, title: 'guestbook asks to write', what: 'Write "hi"', balance: 'You have enough for about 40 posts.', short: false, always: "Allow guestbook without asking, up to 4 posts' worth a day" };

const rows = [
  ['a write with always', write,
    { title: write.title, what: write.what, bal: write.balance, yes: true, add: false, row: true, label: write.always }, 'yes'],
  ['short with always: Top up, no Allow, no row', { ...write, short: true, balance: "You've run low: top up to do this." },
    { title: write.title, what: write.what, bal: "You've run low: top up to do this.", yes: false, add: true, row: false, label: write.always }, 'add'],
  ['a post: no always', { id: 8, title: 'Post about example.com', what: '“hi”', balance: '', short: false, always: '' },
    { title: 'Post about example.com', what: '“hi”', bal: '', yes: true, add: false, row: false, label: '' }, 'yes'],
  ['markup stays text', { id: 9, title: '<img src=x onerror=alert(1)> asks to write', what: 'Write "<b>x</b>"', balance: '', short: false, always: 'Allow <i>x</i>' },
    { title: '<img src=x onerror=alert(1)> asks to write', what: 'Write "<b>x</b>"', bal: '', yes: true, add: false, row: true, label: 'Allow <i>x</i>' }, 'yes'],
];

for (const [what, q, shown, focus] of rows) {
  test(`shown: ${what}`, async () => {
    const w = await open(q);
    assert.deepEqual(w.look(), shown);
    assert.equal(w.doc.focused(), focus);
  });
}

test('before any question: the default heading, and the buttons send nothing', async () => {
  const w = await open(null);
  assert.equal(w.look().title, DEFAULT_TITLE);
  for (const b of ['yes', 'no', 'add']) w.$(b).click();
  w.doc.key('Escape');
  assert.deepEqual(w.replies(), []);
});

test('Allow sends the checkbox; Decline never does; Top up asks for the top-up', async () => {
  const w = await open(write);
  w.$('yes').click();
  w.bridge.emit('ask-show', { ...write, id: 8 });
  w.$('always').checked = true;
  w.$('yes').click();
  w.bridge.emit('ask-show', { ...write, id: 9 });
  assert.equal(w.$('always').checked, false, 'each question starts unchecked');
  w.$('always').checked = true;
  w.$('no').click();
  w.bridge.emit('ask-show', { ...write, id: 10, short: true });
  w.$('always').checked = true;
  w.$('add').click();
  assert.deepEqual(w.replies(), [
    { id: 7, allow: true, always: false },
    { id: 8, allow: true, always: true },
    { id: 9, allow: false, always: false },
    { id: 10, allow: false, add: true },
  ]);
  assert.equal(w.$('add').disabled, true);
  assert.equal(w.$('no').disabled, true);
});

test('Escape twice sends one reply; the next question is answered again', async () => {
  const w = await open(write);
  w.doc.key('Escape');
  w.doc.key('Escape');
  w.$('yes').click();
  assert.deepEqual(w.replies(), [{ id: 7, allow: false, always: false }]);
  w.bridge.emit('ask-show', { ...write, id: 8 });
  assert.equal(w.$('yes').disabled, false);
  w.doc.key('Escape');
  assert.deepEqual(w.replies().at(-1), { id: 8, allow: false, always: false });
});
