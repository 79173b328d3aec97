// Groups, under the letters' Groups tab: conversations of up to 12 people whose secret the
// starter hands to each in an invitation. They share the letters' reading, writing and keeping.
import { postsWorth, when } from './letterbits.js';

export const GROUPS_KEY = 'quorvel.groups';
export const LEFT_KEY = 'quorvel.groupsLeft';
export const PENDING_FOR_MS = 7 * 86_400_000;
const STILL = 'Something is still going out. Try again in a minute.';
const ID_RE = /^[A-Za-z0-9_-]{11}$/;
const ADDRESS_RE = /^0x[0-9a-f]{40}$/;

const b64u = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const rowOf = (g, at, pending) => ({
  id: g.id, title: g.group.title, members: [...g.group.members], by: g.group.by, secret: Array.from(g.secret),
  ...(g.group.prev ? { prev: g.group.prev } : {}), at, ...(pending ? { pending: true } : {}),
});
// A stored row as a conversation to read and write in.
export const convOf = (r) => ({
  id: r.id, a: r.by, b: r.by, secret: Uint8Array.from(r.secret), height: 0,
  group: { title: r.title, members: r.members, by: r.by, ...(r.prev ? { prev: r.prev } : {}) },
});
const isRow = (r) =>
  r && typeof r === 'object' && ID_RE.test(r.id) && Array.isArray(r.members) && r.members.every((m) => ADDRESS_RE.test(m)) &&
  ADDRESS_RE.test(r.by) && Array.isArray(r.secret) && r.secret.length === 32 && Number.isFinite(r.at);

// The stored groups after a check: those found (keeping their stored `at`), then the stored
// pending ones not found yet that are less than 7 days old.
export function mergeGroups(stored, found, now) {
  const byId = new Map(stored.map((r) => [r.id, r]));
  const out = found.map((g) => rowOf(g, byId.get(g.id)?.at ?? now, false));
  const ids = new Set(out.map((r) => r.id));
  for (const r of stored) if (r.pending && !ids.has(r.id) && now - r.at < PENDING_FOR_MS) out.push(r);
  return out;
}

export function makeGroups(c) {
  const { L, el, doc, $, keep, now, say, state } = c;
  // drafts: what the person is writing in each group, kept across the redraws
  const view = { showLeft: false, form: null, drafts: new Map() };

  const rows = () => (keep.get(GROUPS_KEY) ?? []).filter(isRow);
  const left = () => (keep.get(LEFT_KEY) ?? []).filter((id) => typeof id === 'string');
  const store = (list) => keep.put(GROUPS_KEY, list) || c.sayFull();
  const conversations = () => rows().map(convOf);

  async function read(pairs, recs) {
    const found = await L.groups(pairs, recs.let);
    store(mergeGroups(rows(), found, now()));
  }

  const messagesOf = (id) => c.held().filter((l) => l.conversation === id).sort((a, b) => a.at - b.at);
  const newIn = (id) => {
    const s = c.seen();
    return messagesOf(id).filter((l) => l.from !== c.me() && !s.has(l.id));
  };
  const newCount = () => {
    const gone = new Set(left());
    return rows().filter((r) => !gone.has(r.id)).reduce((n, r) => n + newIn(r.id).length, 0);
  };
  const lastAt = (r) => messagesOf(r.id).at(-1)?.at ?? r.at;
  const rowById = (id) => rows().find((r) => r.id === id) ?? null;
  const title = (r) => r.title || 'A group';

  function avatarOf(r) {
    const a = el(doc, 'span', { className: 'avatar' }, (r.title || '?').slice(0, 1).toUpperCase());
    a.style.background = c.tint(r.id);
    return a;
  }
  const whoList = (r) => {
    const span = el(doc, 'span', { className: 'members' }, 'You');
    for (const m of r.members.filter((m) => m !== c.me())) span.append(', ', c.whoEl(m));
    return span;
  };

  function drawList() {
    const gone = new Set(left());
    if (!rows().some((r) => gone.has(r.id))) view.showLeft = false;
    const list = rows().filter((r) => (view.showLeft ? gone.has(r.id) : !gone.has(r.id))).sort((a, b) => lastAt(b) - lastAt(a));
    const parts = [el(doc, 'p', { className: 'muted lead' }, 'Private conversations for a few people. Only those in a group can read it.', ' ',
      el(doc, 'button', { type: 'button', id: 'startGroupBtn', className: 'primary', onclick: () => openForm('new') }, 'Start a group'))];
    if (!list.length && !view.showLeft) {
      parts.push(el(doc, 'div', { className: 'empty' }, el(doc, 'h3', {}, 'No groups yet'),
        el(doc, 'p', {}, 'Start one with a few people by their names: a family, friends, a team. Everyone in it reads everything said, and nobody else can.')));
    }
    for (const r of list) {
      const last = messagesOf(r.id).at(-1);
      const isNew = newIn(r.id).length > 0;
      const b = el(doc, 'button', { type: 'button', className: isNew ? 'lrow new' : 'lrow', onclick: () => showGroup(r.id) });
      b.dataset.id = r.id;
      const stamp = last ? when(last.at, now()) : r.pending ? 'Starting' : '';
      b.append(el(doc, 'span', { className: 'lhead' }, avatarOf(r), el(doc, 'b', { className: 'gtitle' }, title(r)), el(doc, 'span', { className: 'when' }, stamp)));
      if (last) {
        b.append(el(doc, 'span', { className: 'snip' }, last.from === c.me() ? 'You' : c.whoEl(last.from), ': ', Array.from(last.body ?? '').slice(0, 140).join('')));
      } else b.append(el(doc, 'span', { className: 'snip' }, whoList(r)));
      parts.push(b);
    }
    if (gone.size && rows().some((r) => gone.has(r.id))) {
      const n = rows().filter((r) => gone.has(r.id)).length;
      parts.push(view.showLeft
        ? el(doc, 'button', { type: 'button', id: 'groupsLeftBtn', onclick: () => ((view.showLeft = false), c.draw()) }, 'Back to your groups')
        : el(doc, 'button', { type: 'button', id: 'groupsLeftBtn', onclick: () => ((view.showLeft = true), c.draw()) }, `Groups you've left (${n})`));
    }
    $('lettersView').replaceChildren(...parts);
  }

  function showGroup(id) {
    state.view = 'g:' + id;
    c.draw();
  }

  function drawGroup(id) {
    const r = rowById(id);
    if (!r) {
      state.view = null;
      return c.draw();
    }
    const isLeft = left().includes(id);
    const starter = r.by === c.me();
    const parts = [el(doc, 'button', { type: 'button', className: 'back', onclick: () => ((state.view = null), c.draw()) }, '← Groups'),
      el(doc, 'div', { className: 'lhead' }, avatarOf(r), el(doc, 'h3', { id: 'groupTitle' }, title(r))), whoList(r)];
    const acts = el(doc, 'div', { className: 'buttons' });
    if (starter && !r.pending) {
      acts.append(el(doc, 'button', { type: 'button', id: 'addPeopleBtn', onclick: () => openForm('add', r) }, 'Add people'),
        el(doc, 'button', { type: 'button', id: 'carryOnBtn', onclick: () => openForm('carry', r) }, 'Continue without someone'));
    }
    acts.append(isLeft
      ? el(doc, 'button', { type: 'button', id: 'showAgainBtn', onclick: () => showAgain(r) }, 'Show it again')
      : el(doc, 'button', { type: 'button', id: 'leaveBtn', onclick: () => leave(r) }, 'Leave'));
    parts.push(acts);
    if (r.prev) {
      const prev = rowById(r.prev);
      parts.push(el(doc, 'p', { className: 'muted', id: 'continuesFrom' }, 'Continues from ',
        prev ? el(doc, 'button', { type: 'button', className: 'link', onclick: () => showGroup(prev.id) }, title(prev)) : 'an earlier group', '.'));
    }
    const later = rows().find((x) => x.prev === r.id);
    if (later) {
      parts.push(el(doc, 'p', { className: 'muted', id: 'carriesOn' }, 'This group carries on in ',
        el(doc, 'button', { type: 'button', className: 'link', onclick: () => showGroup(later.id) }, title(later)), '.'));
    }
    const msgs = messagesOf(id);
    // What the list showed before this drawing: the same group's list is redrawn, any other
    // view opens it.
    const before = $('groupMessages');
    const again = before?.dataset.group === id ? before : null;
    const list = el(doc, 'div', { className: 'gmsgs', id: 'groupMessages' });
    list.dataset.group = id;
    list.dataset.count = String(msgs.length);
    if (!msgs.length) {
      list.append(el(doc, 'p', { className: 'muted' }, 'Nothing said yet. ', r.pending ? 'The invitations are on their way: everyone can read along in a minute or two.' : 'Say hello.'));
    }
    for (const m of msgs) {
      const own = m.from === c.me();
      const item = el(doc, 'div', { className: own ? 'gmsg own' : 'gmsg' });
      if (!own) item.append(el(doc, 'span', { className: 'lhead' }, c.avatar(m.from), c.whoEl(m.from)));
      item.append(el(doc, 'div', { className: 'lbody' }, m.body ?? ''));
      item.append(m.pending ? c.statusMark(m) : el(doc, 'span', { className: 'when' }, when(m.at, now())));
      list.append(item);
    }
    parts.push(list);
    const text = el(doc, 'textarea', { id: 'groupText', placeholder: 'Write to the group…', rows: 3 });
    text.value = view.drafts.get(id) ?? '';
    text.addEventListener('input', () => view.drafts.set(id, text.value));
    const send = el(doc, 'button', { type: 'button', id: 'groupSend', className: 'primary' }, 'Send');
    const go = () => sayIn(r, text, send).catch((e) => c.warn('groups:', e));
    send.addEventListener('click', go);
    text.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault?.();
        go();
      }
    });
    parts.push(text, el(doc, 'div', { className: 'buttons' }, send), el(doc, 'p', { className: 'muted' }, `Only the ${r.members.length} people in this group can read it.`));
    // read while the old list is still in the page: a list taken out has no scroll
    const top = again?.scrollTop ?? 0;
    // a redraw leaves the person typing where they were
    const old = again ? $('groupText') : null;
    const typing = !!old && doc.activeElement === old;
    const caret = typing ? [old.selectionStart, old.selectionEnd] : null;
    $('lettersView').replaceChildren(...parts);
    c.markSeen(msgs.map((m) => m.id));
    c.drawTabs();
    // Only the list scrolls, never the page: to the newest when the group is opened or a
    // message came, else back where the person left it.
    const grew = !again || msgs.length > Number(again.dataset.count);
    list.scrollTop = grew ? list.scrollHeight : top;
    if (typing) {
      text.focus({ preventScroll: true });
      text.setSelectionRange?.(...caret);
    }
  }

  function leave(r) {
    if (!keep.put(LEFT_KEY, [...new Set([...left(), r.id])])) c.sayFull();
    c.draw();
    say(`You've left ${r.title || 'the group'}. It's hidden here; you're still listed as having been in it.`);
  }
  function showAgain(r) {
    if (!keep.put(LEFT_KEY, left().filter((id) => id !== r.id))) c.sayFull();
    c.draw();
  }

  // What was sent leaves the group's box, and only that: what the person typed after it while
  // it went out stays, on the page and in the draft.
  function takeSent(id, sent) {
    const shown = $('groupMessages')?.dataset.group === id ? $('groupText') : null;
    const now = shown ? shown.value : view.drafts.get(id) ?? '';
    const rest = now.startsWith(sent) ? now.slice(sent.length) : now;
    if (rest) view.drafts.set(id, rest);
    else view.drafts.delete(id);
    if (!shown || rest === now) return;
    const caret = doc.activeElement === shown && Number.isInteger(shown.selectionStart)
      ? [shown.selectionStart, shown.selectionEnd].map((n) => Math.max(0, n - sent.length))
      : null;
    shown.value = rest;
    if (caret) shown.setSelectionRange?.(...caret);
  }

  async function sayIn(r, textEl, sendBtn) {
    const sent = String(textEl.value);
    const text = sent.trim();
    if (!text) return;
    if (state.busy) return say(STILL);
    state.busy = true;
    sendBtn.disabled = true;
    let out = false;
    try {
      const conv = convOf(r);
      const letter = { subject: '', body: text };
      if (c.firstName()) letter.name = c.firstName();
      const stamp = L.newStamp();
      const notes = await L.noteUris(conv, letter, stamp);
      const { node, tip } = await c.readRecords();
      let firstDone = null;
      try {
        await c.writeRecords(node, tip, L.LETTERS, notes, {
          first: () =>
            (firstDone = (async () => {
              out = true;
              c.sayLive(conv, letter, stamp);
              const l = await c.readBack(conv, notes, tip);
              if (l) c.keepLetters([l]);
              takeSent(r.id, sent);
              c.draw();
              c.balanceSoon();
              c.checkAfter(150);
            })()),
        });
      } finally {
        // Cut short after its first record, the message is still said: it is taken from the
        // box before the box is free again, and the rest goes out by itself.
        await firstDone;
      }
    } catch (e) {
      c.writeFailed(e, { out, label: 'groups:', short: "There isn't enough left to send it." });
    } finally {
      state.busy = false;
      sendBtn.disabled = false;
    }
  }

  // ---- the group form ----

  function openForm(kind, r = null) {
    view.form = { kind, row: r, checked: null };
    state.view = 'gform';
    c.draw();
  }

  function drawForm() {
    const f = view.form;
    const { kind, row: r } = f;
    const heading = kind === 'new' ? 'New group' : kind === 'add' ? `Add people to ${r.title || 'the group'}` : `Continue ${r.title} without someone`;
    const parts = [el(doc, 'button', { type: 'button', className: 'back', onclick: () => ((state.view = r ? 'g:' + r.id : null), c.draw()) }, '← Back'), el(doc, 'h3', {}, heading)];
    const cost = el(doc, 'span', { id: 'groupCost', className: 'muted' });
    const go = el(doc, 'button', { type: 'button', id: 'groupGo', className: 'primary' }, 'Check');
    const undo = () => {
      f.checked = null;
      cost.textContent = '';
      go.textContent = 'Check';
    };
    let nameIn = null;
    let withIn = null;
    const ticks = [];
    if (kind !== 'add') {
      nameIn = el(doc, 'input', { type: 'text', id: 'groupName', maxlength: 60, placeholder: 'What to call it, like Sunday club', value: kind === 'carry' ? r.title : '' });
      nameIn.addEventListener('input', undo);
      parts.push(el(doc, 'label', {}, 'Name', nameIn));
    }
    if (kind === 'carry') {
      parts.push(el(doc, 'p', {}, 'Who carries on? Untick anyone the new group goes on without. The group so far stays as it is, for everyone who was in it.'));
      for (const m of r.members.filter((m) => m !== c.me())) {
        const box = el(doc, 'input', { type: 'checkbox', checked: true });
        box.dataset.member = m;
        box.addEventListener('change', undo);
        ticks.push(box);
        parts.push(el(doc, 'label', { className: 'tick' }, box, c.whoEl(m)));
      }
    } else {
      withIn = el(doc, 'input', { type: 'text', id: 'groupWith', placeholder: 'Their names, like guestbook, letterman' });
      withIn.addEventListener('input', undo);
      parts.push(el(doc, 'label', {}, kind === 'add' ? 'Add' : 'With', withIn));
      if (kind === 'add') parts.push(el(doc, 'p', {}, "They'll be able to read everything said in this group so far."));
    }
    parts.push(el(doc, 'p', { className: 'muted' }, 'Up to 12 people in a group. Each needs an open letterbox.'), el(doc, 'div', { className: 'buttons' }, cost, go));
    go.addEventListener('click', () => {
      const run = f.checked ? sendForm(f, go) : checkForm(f, { nameIn, withIn, ticks }, cost, go);
      run.catch((e) => c.warn('groups:', e));
    });
    // laid out as the letter's form: each label over its field
    $('lettersView').replaceChildren(el(doc, 'div', { className: 'write', id: 'groupForm' }, ...parts));
  }

  // Who the form names: addresses found for the names typed, or the members left ticked.
  async function people(f, fields) {
    const mine = c.me();
    if (f.kind === 'carry') {
      const on = fields.ticks.filter((t) => t.checked).map((t) => t.dataset.member);
      if (on.length === fields.ticks.length) throw new Error('Untick who the new group goes on without.');
      if (!on.length) throw new Error('A group needs someone besides you.');
      return { found: on, names: [] };
    }
    const typed = [...new Set(String(fields.withIn.value).split(/[\s,]+/).map((t) => t.toLowerCase().replace(/\.zel$/, '')).filter(Boolean))];
    if (!typed.length) throw new Error('Who? Their names, like guestbook.');
    say('Looking them up…');
    const found = [];
    const names = [];
    for (const t of typed) {
      if (ADDRESS_RE.test(t)) {
        found.push(t);
        continue;
      }
      const r = await c.lookupFn(t, { doors: await c.doorList() });
      if (!r?.owner) throw new Error(r?.why ?? `Nobody holds ${t}.`);
      const a = String(r.owner).toLowerCase();
      found.push(a);
      names.push([a, t]);
    }
    if (found.includes(mine)) throw new Error("You're in it already: leave yourself out.");
    if (f.kind === 'add' && found.every((a) => f.row.members.includes(a))) throw new Error("They're in the group already.");
    return { found: [...new Set(found)], names };
  }

  async function checkForm(f, fields, cost, go) {
    if (state.busy) return say(STILL);
    state.checking = true;
    try {
      const t = fields.nameIn ? String(fields.nameIn.value).trim() : '';
      if (f.kind !== 'add' && !t) throw new Error('Give the group a name.');
      const { found, names } = await people(f, fields);
      const mine = c.me();
      const members = f.kind === 'add' ? [...new Set([...f.row.members.filter((m) => m !== mine), ...found])] : found;
      if (members.length > L.GROUP_MAX - 1) throw new Error('A group holds up to 12 people, you included.');
      const w = c.wallet.wallet();
      const group = f.kind === 'add'
        ? { ...convOf(f.row), group: { ...convOf(f.row).group, members: [mine, ...members.filter((m) => m !== f.row.by)] } }
        : L.newGroup(w, t, members, f.kind === 'carry' ? f.row.id : undefined);
      if (f.kind === 'add' && f.row.by !== mine) throw new Error('Only the one who started it can add people.');
      const { node, tip, recs } = await c.readRecords();
      const pairs = await L.conversations(w, recs.let);
      const boxes = L.letterboxes(recs.box);
      const uris = [];
      const everyone = group.group.members.filter((m) => m !== mine);
      for (const m of everyone) {
        let pair = L.pairWith(w, pairs, m, boxes.get(m) ?? null);
        if (!pair) {
          const theirs = boxes.get(m);
          if (!theirs) {
            const n = names.find(([a]) => a === m)?.[1] ?? c.who(m).text;
            throw new Error(`${n} can't get letters yet: they need to open their letterbox first, in Quorvel under Letters.`);
          }
          const o = await L.openingUris(w, m, theirs);
          pair = o.conversation;
          uris.push(...o.uris);
        }
        uris.push(...(await L.inviteUris(pair, group, c.firstName() ?? undefined)));
      }
      f.checked = { group, uris, names, node, tip };
      cost.textContent = postsWorth(uris.length);
      cost.title = "An invitation for each person in it, and four more, once, for anyone you haven't written to before.";
      go.textContent = f.kind === 'add' ? 'Add them' : f.kind === 'carry' ? 'Carry on without them' : 'Start the group';
      say('');
    } catch (e) {
      say(c.messageOf(e));
    } finally {
      state.checking = false;
    }
  }

  async function sendForm(f, go) {
    if (state.busy) return say(STILL);
    const { group, uris, names, node, tip } = f.checked;
    state.busy = true;
    go.disabled = true;
    let out = false;
    try {
      for (const [a, n] of names) c.learn(a, n);
      say('Sending the invitations…');
      await c.writeRecords(node, tip, L.LETTERS, uris, {
        first: () => {
          out = true;
          const row = rowOf(group, now(), f.kind !== 'add');
          store([...rows().filter((x) => x.id !== row.id), row]);
          state.view = 'g:' + row.id;
          c.draw();
          say(f.kind === 'add' ? 'Added. They can read along in a minute or two.' : f.kind === 'carry' ? 'The group carries on here. The earlier one stays as it was.' : 'Started. Everyone in it can read along in a minute or two.');
          c.balanceSoon();
          c.checkAfter(150);
        },
      });
    } catch (e) {
      c.writeFailed(e, { out, label: 'groups:', short: "There isn't enough left for that." });
    } finally {
      state.busy = false;
      go.disabled = false;
    }
  }

  function draw(v) {
    // the form being filled in stays as it is, as the letter being written does
    if (v === 'gform' && view.form) return $('groupForm') ? undefined : drawForm();
    if (v && v.startsWith('g:')) return drawGroup(v.slice(2));
    drawList();
  }

  return { rows, left, read, conversations, newCount, draw, showGroup, openForm, b64u, messagesOf };
}
