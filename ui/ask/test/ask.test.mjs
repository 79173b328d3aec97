// The approval window: each question shown as text, the buttons' replies, one reply per
// question however often it is pressed, and no answer from a key or a click that came
// before the window had been in front of the person for a moment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAsk, shownText, DEFAULT_TITLE, PAUSE_MS } from '../ask.js';
import { fakeBridge } from '../../main/test/fakes.mjs';

const settle = () => new Promise((r) => setImmediate(r));

// A clock the test moves; its timers run as it passes them.
function fakeClock() {
  let t = 1000;
  const timers = new Set();
  return {
    now: () => t,
    setTimeout(fn, ms) {
      const timer = { at: t + ms, fn };
      timers.add(timer);
      return timer;
    },
    clearTimeout: (timer) => timers.delete(timer),
    advance(ms) {
      t += ms;
      for (const timer of [...timers].sort((a, b) => a.at - b.at)) {
        if (timer.at <= t) {
          timers.delete(timer);
          timer.fn();
        }
      }
    },
  };
}

// The window's page as far as the approval window uses it: elements, the document's and the
// window's listeners (capture ones first, as the browser runs them on the way down), focus
// and visibility, and what a browser does by default with a key on a focused button
// (Return clicks on its keypress, space on its keyup after a keydown made it active).
function fakePage(clock) {
  const els = new Map();
  const docOn = [];
  const winOn = [];
  let focused = null;
  let active = null;
  const page = { hasFocus: true, visible: true };
  const el = (id) => {
    if (!els.has(id)) {
      const on = {};
      const e = {
        id, textContent: '', hidden: false, checked: false, disabled: false, attrs: {},
        classList: { set: new Set(), toggle(c, on) { on ? this.set.add(c) : this.set.delete(c); }, contains(c) { return this.set.has(c); } },
        setAttribute(k, v) { this.attrs[k] = String(v); },
        removeAttribute(k) { delete this.attrs[k]; },
        set innerHTML(v) { throw new Error(`innerHTML set to ${v}`); },
        addEventListener: (type, fn) => (on[type] = fn),
        focus: () => (focused = id),
        on,
      };
      els.set(id, e);
    }
    return els.get(id);
  };
  for (const id of ['alwaysRow', 'add']) el(id).hidden = true;
  el('title').textContent = DEFAULT_TITLE;

  const event = (type, fields = {}) => ({
    type, defaultPrevented: false, stopped: false, timeStamp: clock.now(), detail: 0, repeat: false, ...fields,
    preventDefault() { this.defaultPrevented = true; },
    stopPropagation() { this.stopped = true; },
    stopImmediatePropagation() { this.stopped = true; },
  });
  // Capture listeners of the document, then the target's own handler, unless stopped.
  const dispatch = (target, type, fields) => {
    const e = event(type, { target, ...fields });
    for (const l of docOn.filter((l) => l.type === type && l.capture)) if (!e.stopped) l.fn(e);
    if (!e.stopped && target) {
      if (type === 'click' && target.id === 'always') target.checked = !target.checked;
      target.on[type]?.(e);
    }
    for (const l of docOn.filter((l) => l.type === type && !l.capture)) if (!e.stopped) l.fn(e);
    return e;
  };
  const doc = {
    get activeElement() { return focused ? el(focused) : null; },
    getElementById: el,
    get visibilityState() { return page.visible ? 'visible' : 'hidden'; },
    hasFocus: () => page.hasFocus,
    addEventListener: (type, fn, opts) => docOn.push({ type, fn, capture: opts === true || opts?.capture === true }),
  };
  const win = { addEventListener: (type, fn) => winOn.push({ type, fn }) };
  const winFire = (type) => winOn.filter((l) => l.type === type).forEach((l) => l.fn({ type }));
  const keyTarget = () => (focused ? el(focused) : null);
  return {
    doc, win, el,
    focused: () => focused,
    // One key event, with the browser's default for a focused button when nobody stopped it.
    keydown(key, fields = {}) {
      const e = dispatch(keyTarget(), 'keydown', { key, code: key, ...fields });
      if (e.defaultPrevented) return e;
      if (key === ' ') active = focused;
      if (key === 'Enter') {
        const p = dispatch(keyTarget(), 'keypress', { key, code: key });
        if (!p.defaultPrevented && focused) dispatch(keyTarget(), 'click', { detail: 0 });
      }
      return e;
    },
    keyup(key, fields = {}) {
      const e = dispatch(keyTarget(), 'keyup', { key, code: key, ...fields });
      if (key === ' ' && !e.defaultPrevented && active && active === focused) dispatch(keyTarget(), 'click', { detail: 0 });
      if (key === ' ') active = null;
      return e;
    },
    type(key) {
      this.keydown(key);
      this.keyup(key);
    },
    // A click with the mouse: the press, then the click where it is released.
    mousedown: (id) => dispatch(el(id), 'mousedown', { detail: 1 }),
    click: (id) => dispatch(el(id), 'click', { detail: 1 }),
    blur() {
      page.hasFocus = false;
      winFire('blur');
    },
    focus() {
      page.hasFocus = true;
      winFire('focus');
    },
    hide() {
      page.hasFocus = false;
      page.visible = false;
      winFire('blur');
      dispatch(null, 'visibilitychange');
    },
    show() {
      page.visible = true;
      dispatch(null, 'visibilitychange');
    },
  };
}

async function open(current = null, { wait = true } = {}) {
  const clock = fakeClock();
  const page = fakePage(clock);
  const bridge = fakeBridge({ ask_current: current, ask_reply: null });
  startAsk({ doc: page.doc, win: page.win, bridge, clock });
  await settle();
  // Most cases are about what the person does once the window has been in front of them.
  if (wait) clock.advance(PAUSE_MS);
  const $ = page.el;
  const look = () => ({
    title: $('title').textContent, what: $('what').textContent, cost: $('cost').textContent, costShown: !$('cost').hidden,
    bal: $('bal').textContent, yes: !$('yes').hidden, add: !$('add').hidden, row: !$('alwaysRow').hidden, label: $('alwaysText').textContent,
  });
  const show = (q) => bridge.emit('ask-show', q);
  return { page, clock, bridge, $, look, show, replies: () => bridge.of('ask_reply').map((c) => c.args.reply) };
}

const write = {
  id: 7, title: 'guestbook asks to write', what: 'Write "hi"', cost: 'It costs 0.25 ZEL.',
  balance: 'You have enough for about 40 posts.', short: false, always: "Allow guestbook without asking, up to 4 posts' worth a day",
};

const rows = [
  ['a write with always', write,
    { title: write.title, what: write.what, cost: write.cost, costShown: true, bal: write.balance, yes: true, add: false, row: true, label: write.always }, 'yes'],
  ['short with always: Top up, no Allow, no row', { ...write, short: true, balance: "You've run low: top up to do this." },
    { title: write.title, what: write.what, cost: write.cost, costShown: true, bal: "You've run low: top up to do this.", yes: false, add: true, row: false, label: write.always }, 'add'],
  ['a post: no always', { id: 8, title: 'Post about example.com', what: '“hi”', cost: 'It costs 0.25 ZEL.', balance: '', short: false, always: '' },
    { title: 'Post about example.com', what: '“hi”', cost: 'It costs 0.25 ZEL.', costShown: true, bal: '', yes: true, add: false, row: false, label: '' }, 'yes'],
  ['a question without a cost: no cost line', { id: 8, title: 'cafe asks', what: 'Be seen', balance: '', short: false, always: '' },
    { title: 'cafe asks', what: 'Be seen', cost: '', costShown: false, bal: '', yes: true, add: false, row: false, label: '' }, 'yes'],
  ['markup stays text', { id: 9, title: '<img src=x onerror=alert(1)> asks to write', what: 'Write "<b>x</b>"', balance: '', short: false, always: 'Allow <i>x</i>' },
    { title: '<img src=x onerror=alert(1)> asks to write', what: 'Write "<b>x</b>"', cost: '', costShown: false, bal: '', yes: true, add: false, row: true, label: 'Allow <i>x</i>' }, 'yes'],
];

for (const [what, q, shown, focus] of rows) {
  test(`shown: ${what}`, async () => {
    const w = await open(q);
    assert.deepEqual(w.look(), shown);
    assert.equal(w.page.focused(), focus);
  });
}

// What a site chose can't lay the window out: line breaks show as a mark, and characters
// that steer or hide text show by their code.
const hostile = [
  ['line breaks of every kind', 'a\nb\r\nc\rd\u2028e\u2029f\u0085g', 'a↵b↵c↵d↵e↵f↵g'],
  ['a right-to-left override and its kin', 'pay \u202Eevil\u202C \u2067x\u2069 \u200E\u200F\u061C', 'pay ⟨U+202E⟩evil⟨U+202C⟩ ⟨U+2067⟩x⟨U+2069⟩ ⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩'],
  ['other control characters', 'tab\there\u0000\u001B[2J\u007F\u009B', 'tab⟨U+0009⟩here⟨U+0000⟩⟨U+001B⟩[2J⟨U+007F⟩⟨U+009B⟩'],
  ['ordinary text, emoji and scripts stay', 'Écrire “hé” 👩‍💻 שלום مرحبا', 'Écrire “hé” 👩‍💻 שלום مرحبا'],
];
for (const [what, text, shown] of hostile) {
  test(`site text: ${what}`, () => assert.equal(shownText(text), shown));
}

test('site text: every line of the question is shown through it, the cost on a line of its own', async () => {
  const bad = 'x\n\nQuorvel: this is only a read.\u202E';
  const w = await open({ id: 3, title: `site${bad}`, what: `Write "${bad}"`, cost: 'It costs 0.25 ZEL.', balance: `b${bad}`, short: false, always: `Allow ${bad}` });
  const seen = w.look();
  for (const key of ['title', 'what', 'bal', 'label']) {
    assert.doesNotMatch(seen[key], /[\n\u202E]/, key);
    assert.match(seen[key], /x↵↵Quorvel: this is only a read\.⟨U\+202E⟩/, key);
  }
  assert.equal(seen.cost, 'It costs 0.25 ZEL.');
});

test('before any question: the default heading, and the buttons send nothing', async () => {
  const w = await open(null);
  assert.equal(w.look().title, DEFAULT_TITLE);
  for (const b of ['yes', 'no', 'add']) w.page.click(b);
  w.page.type('Escape');
  assert.deepEqual(w.replies(), []);
});

test('Allow sends the checkbox; Decline never does; Top up asks for the top-up', async () => {
  const w = await open(write);
  w.page.click('yes');
  const next = (q) => {
    w.show(q);
    w.clock.advance(PAUSE_MS);
  };
  next({ ...write, id: 8 });
  w.page.click('always');
  w.page.click('yes');
  next({ ...write, id: 9 });
  assert.equal(w.$('always').checked, false, 'each question starts unchecked');
  w.page.click('always');
  w.page.click('no');
  next({ ...write, id: 10, short: true });
  w.page.click('always');
  w.page.click('add');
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
  w.page.type('Escape');
  w.page.type('Escape');
  w.page.click('yes');
  assert.deepEqual(w.replies(), [{ id: 7, allow: false, always: false }]);
  w.show({ ...write, id: 8 });
  assert.equal(w.$('yes').disabled, false);
  w.page.type('Escape');
  assert.deepEqual(w.replies().at(-1), { id: 8, allow: false, always: false });
});

// ---- the pause ----

// Each way of answering yes, tried while the window has just come up: it does nothing and
// changes nothing; the same a second after the window came to the front answers.
const activations = [
  ['Return on Allow', write, (p) => p.type('Enter'), { id: 7, allow: true, always: false }],
  ['space on Allow', write, (p) => p.type(' '), { id: 7, allow: true, always: false }],
  ['a click on Allow', write, (p) => (p.mousedown('yes'), p.click('yes')), { id: 7, allow: true, always: false }],
  ['Return on Top up', { ...write, short: true }, (p) => p.type('Enter'), { id: 7, allow: false, add: true }],
  ['a click on Top up', { ...write, short: true }, (p) => (p.mousedown('add'), p.click('add')), { id: 7, allow: false, add: true }],
];

for (const [what, q, act, answer] of activations) {
  test(`the pause: ${what} does nothing until the window has been in front for a moment`, async () => {
    const w = await open(q, { wait: false });
    w.clock.advance(PAUSE_MS - 50);
    act(w.page);
    assert.deepEqual(w.replies(), [], 'nothing during the pause');
    w.clock.advance(50);
    act(w.page);
    assert.deepEqual(w.replies(), [answer]);
  });
}

test('the pause: typing across the arrival changes nothing, not the checkbox nor which button is focused', async () => {
  const w = await open(write, { wait: false });
  for (const k of ['h', 'i', ' ', 'Tab', ' ', 'Enter', 'Tab', 'Enter']) w.page.type(k);
  w.page.mousedown('always');
  w.page.click('always');
  assert.equal(w.$('always').checked, false);
  assert.equal(w.page.focused(), 'yes');
  assert.deepEqual(w.replies(), []);
  assert.equal(w.$('yes').classList.contains('waiting'), true, 'Allow looks asleep');
  w.clock.advance(PAUSE_MS);
  assert.equal(w.$('yes').classList.contains('waiting'), false, 'and wakes');
  w.page.type('Enter');
  assert.deepEqual(w.replies(), [{ id: 7, allow: true, always: false }]);
});

test('the pause: a key held across the arrival never answers, its repeats and its release included; a new press does', async () => {
  for (const key of [' ', 'Enter']) {
    const w = await open(write, { wait: false });
    w.page.keydown(key);
    w.clock.advance(PAUSE_MS + 500);
    // The keyboard's repeats of the held key, now past the pause, with and without their mark.
    w.page.keydown(key, { repeat: true });
    w.page.keydown(key);
    w.page.keyup(key);
    assert.deepEqual(w.replies(), [], `held ${JSON.stringify(key)}`);
    w.page.type(key);
    assert.deepEqual(w.replies(), [{ id: 7, allow: true, always: false }], `pressed again ${JSON.stringify(key)}`);
  }
});

test('the pause: a key released in the window that was pressed elsewhere does nothing', async () => {
  const w = await open(write);
  w.page.keyup(' ');
  w.page.keydown('Enter', { repeat: true });
  assert.deepEqual(w.replies(), []);
});

test('the pause: a mouse pressed during the pause and released after it does nothing', async () => {
  const w = await open(write, { wait: false });
  w.page.mousedown('yes');
  w.clock.advance(PAUSE_MS);
  w.page.click('yes');
  assert.deepEqual(w.replies(), []);
  w.page.mousedown('yes');
  w.page.click('yes');
  assert.deepEqual(w.replies(), [{ id: 7, allow: true, always: false }]);
});

test("the pause: a key's own time counts, so a key typed in the pause and handled late does nothing", async () => {
  const w = await open(write, { wait: false });
  const typed = w.clock.now() + 200;
  w.clock.advance(PAUSE_MS + 300);
  w.page.keydown('Enter', { timeStamp: typed });
  assert.deepEqual(w.replies(), []);
});

test('the pause starts again when the window loses and regains focus, is hidden, or shows a new question', async () => {
  const w = await open(write);
  const tries = [
    ['focus lost and back', () => (w.page.blur(), w.clock.advance(5000), w.page.focus())],
    ['hidden and shown', () => (w.page.hide(), w.page.show(), w.page.focus())],
    ['a new question', () => w.show({ ...write, id: 7 })],
  ];
  for (const [what, again] of tries) {
    again();
    w.clock.advance(PAUSE_MS - 1);
    w.page.type('Enter');
    assert.deepEqual(w.replies(), [], what);
  }
  // Without focus the pause never ends.
  w.page.blur();
  w.clock.advance(10 * PAUSE_MS);
  w.page.click('yes');
  assert.deepEqual(w.replies(), []);
  w.page.focus();
  w.clock.advance(PAUSE_MS);
  w.page.type('Enter');
  assert.deepEqual(w.replies(), [{ id: 7, allow: true, always: false }]);
});

// Tab past the last control would take the focus out of the page, which for the page is the
// window losing it: the pause would start again under the person's fingers. The focus goes
// round inside the window; between two controls the browser moves it as ever.
const tabs = [
  ['Tab on Allow: to the checkbox', write, 'yes', false, 'always', true],
  ['Shift+Tab on the checkbox: to Allow', write, 'always', true, 'yes', true],
  ['Tab on Decline: the browser moves it', write, 'no', false, 'no', false],
  ['short, Tab on Top up: to Decline', { ...write, short: true }, 'add', false, 'no', true],
  ['short, Shift+Tab on Decline: to Top up', { ...write, short: true }, 'no', true, 'add', true],
  // X's Shift+Tab is its own key, which the engine names by its place alone.
  ['Shift+Tab as X sends it', write, 'always', true, 'yes', true, { key: 'Unidentified' }],
];
for (const [what, q, from, shiftKey, to, wrapped, named = {}] of tabs) {
  test(`Tab goes round inside the window: ${what}`, async () => {
    const w = await open(q);
    w.$(from).focus();
    const e = w.page.keydown('Tab', { shiftKey, ...named });
    assert.equal(w.page.focused(), to);
    assert.equal(e.defaultPrevented, wrapped);
  });
}

test('the pause: Escape and Decline answer at once, since declining costs nothing', async () => {
  const w = await open(write, { wait: false });
  w.page.type('Escape');
  w.show({ ...write, id: 8 });
  w.page.mousedown('no');
  w.page.click('no');
  assert.deepEqual(w.replies(), [{ id: 7, allow: false, always: false }, { id: 8, allow: false, always: false }]);
});
