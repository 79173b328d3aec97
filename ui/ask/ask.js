// The approval window: it shows the main window's question and hands the person's choice
// back. It signs nothing and answers no site itself.

export const DEFAULT_TITLE = 'A site asks to write';
// The window comes up while the person may be typing or clicking in something else: it
// takes no yes until it has been in front of them, shown and focused, for this long.
export const PAUSE_MS = 1000;

// Line breaks of every kind (a site's text is one run inside its box, never lines that
// could pass for the window's own), and characters that steer or hide text: control
// characters and the bidirectional marks, embeddings, overrides and isolates.
const BREAKS = /\r\n|[\n\r\u0085\u2028\u2029]/g;
const STEERING = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

// Text a site chose, as the window shows it: line breaks as a mark, the rest by its code.
export function shownText(value) {
  return String(value ?? '')
    .replace(BREAKS, '↵')
    .replace(STEERING, (c) => `⟨U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

export function startAsk({ doc, win = doc.defaultView, bridge, clock = globalThis }) {
  const $ = (id) => doc.getElementById(id);
  const now = () => (typeof clock.now === 'function' ? clock.now() : globalThis.performance.now());
  // The one state: the question now shown, or none.
  let current = null;

  // ---- the pause ----
  // Since when the window has been shown and focused with this question (none: it isn't).
  let since = null;
  let wake = null;
  // Keys first seen while the window wasn't ready (held or typed across its arrival): none
  // of their events count until they are released. Keys pressed once it was ready.
  const held = new Set();
  const fresh = new Set();
  // The mouse button went down while the window wasn't ready: its click doesn't count.
  let pressedEarly = false;

  const inFront = () => doc.visibilityState !== 'hidden' && doc.hasFocus?.() !== false;
  // An event's own time where the engine gives one in this clock: a key typed during the
  // pause and handled late is still a key of the pause.
  const timeOf = (e) => {
    const n = now();
    const t = e?.timeStamp;
    return typeof t === 'number' && Number.isFinite(t) && t > 0 && t <= n ? t : n;
  };
  const ready = (at) => current !== null && since !== null && inFront() && at - since >= PAUSE_MS;

  function drawWaiting() {
    const waiting = !ready(now());
    for (const b of ['yes', 'add']) {
      $(b).classList?.toggle('waiting', waiting);
      if (waiting) $(b).setAttribute?.('aria-disabled', 'true');
      else $(b).removeAttribute?.('aria-disabled');
    }
  }

  // The pause starts again: a new question, or the window (re)gaining the person's eyes.
  function restart() {
    clock.clearTimeout?.(wake);
    wake = null;
    since = current !== null && inFront() ? now() : null;
    if (since !== null) wake = clock.setTimeout(drawWaiting, PAUSE_MS);
    drawWaiting();
  }

  function away() {
    clock.clearTimeout?.(wake);
    wake = null;
    since = null;
    // Keys released elsewhere never come back here; keys held across the return repeat into
    // the next pause and are caught there.
    held.clear();
    fresh.clear();
    drawWaiting();
  }

  const stop = (e) => {
    e.preventDefault?.();
    e.stopImmediatePropagation?.();
    e.stopPropagation?.();
  };
  const keyName = (e) => e.code || e.key;

  // Tab past the first or the last control would hand the focus out of the page, which the
  // page takes for the window losing it (and the pause would start again): it goes round.
  function roundTheEnds(e) {
    const ids = ['always', 'no', 'add', 'yes'].filter((id) => {
      const el = $(id);
      return !el.disabled && !el.hidden && !(id === 'always' && $('alwaysRow').hidden);
    });
    if (!ids.length) return;
    const at = doc.activeElement;
    const [first, last] = [$(ids[0]), $(ids.at(-1))];
    const to = e.shiftKey ? (at === first ? last : null) : at === last ? first : null;
    if (!to) return;
    e.preventDefault?.();
    to.focus?.();
  }

  function show(q) {
    if (!q || typeof q !== 'object' || Array.isArray(q)) return;
    current = q;
    // Everything here came from a site or was built from what it sent: text, never markup,
    // and nothing in it that lays out or turns the window's lines.
    $('title').textContent = shownText(q.title);
    $('what').textContent = shownText(q.what);
    // What it costs: a line of the window's own, outside the box that holds the site's text.
    const cost = typeof q.cost === 'string' ? shownText(q.cost) : '';
    $('cost').textContent = cost;
    $('cost').hidden = !cost;
    $('bal').textContent = shownText(q.balance);
    const short = q.short === true;
    $('yes').hidden = short;
    $('add').hidden = !short;
    const always = typeof q.always === 'string' ? q.always : '';
    $('alwaysRow').hidden = !always || short;
    $('alwaysText').textContent = shownText(always);
    $('always').checked = false;
    for (const b of ['yes', 'no', 'add']) $(b).disabled = false;
    (short ? $('add') : $('yes')).focus?.();
    restart();
  }

  function reply(fields, off) {
    if (!current) return;
    const id = current.id;
    current = null;
    for (const b of off) $(b).disabled = true;
    bridge.invoke('ask_reply', { reply: { id, ...fields } }).catch(() => {});
  }

  const allow = () => reply({ allow: true, always: !$('alwaysRow').hidden && $('always').checked === true }, ['yes', 'no']);
  const decline = () => reply({ allow: false, always: false }, ['yes', 'no']);
  const topUp = () => reply({ allow: false, add: true }, ['add', 'no']);

  $('yes').addEventListener('click', allow);
  $('no').addEventListener('click', decline);
  $('add').addEventListener('click', topUp);

  // Declining costs nothing and lets the person get the window out of their way at once:
  // Escape and "Decline" are never held back. Everything else waits for the pause.
  const declines = (e) => e.target === $('no');
  doc.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault?.();
      decline();
      return;
    }
    const k = keyName(e);
    if (held.has(k) || !ready(timeOf(e)) || (e.repeat === true && !fresh.has(k))) {
      held.add(k);
      fresh.delete(k);
      return stop(e);
    }
    fresh.add(k);
    if (e.code === 'Tab' || e.key === 'Tab') roundTheEnds(e);
  }, true);
  doc.addEventListener('keypress', (e) => {
    if (!fresh.has(keyName(e))) stop(e);
  }, true);
  doc.addEventListener('keyup', (e) => {
    const k = keyName(e);
    const counts = fresh.has(k) && !held.has(k);
    held.delete(k);
    fresh.delete(k);
    if (!counts) stop(e);
  }, true);
  for (const type of ['mousedown', 'pointerdown']) {
    doc.addEventListener(type, (e) => {
      if (declines(e)) return;
      pressedEarly = !ready(timeOf(e));
      // Held back, the press doesn't move the focus off the button the window chose either.
      if (pressedEarly) stop(e);
    }, true);
  }
  doc.addEventListener('click', (e) => {
    if (declines(e)) return;
    // A click from the keyboard (no mouse press: detail 0) was let through by its key.
    const mouse = e.detail > 0;
    if (!ready(timeOf(e)) || (mouse && pressedEarly)) stop(e);
  }, true);
  win?.addEventListener?.('focus', restart);
  win?.addEventListener?.('blur', away);
  doc.addEventListener('visibilitychange', () => (doc.visibilityState === 'hidden' ? away() : restart()));

  bridge.listen('ask-show', (e) => show(e.payload));
  bridge.invoke('ask_current').then(show).catch(() => {});
  return { show, current: () => current };
}
