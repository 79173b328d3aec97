// Letters: the letterbox, the Inbox, Sent and Groups tabs, reading and writing letters, live
// letters, and the record reading, writing and keeping that groups and the diary share.
// Everything from outside goes into the page as text: no markup is ever built from a letter.
import { el, when, longDate, postsWorth, madeUpTip, makeKeep } from './letterbits.js';
import { makeGroups } from './groups.js';
import { makeStore, StorageFull } from './page.js';
import { makeCoinNote } from './coins.js';
import { tint } from './names.js';
import { isShortage } from './topup.js';

export const LETTERS_KEY = 'quorvel.letters';
export const SEEN_KEY = 'quorvel.lettersSeen';
export const CONTACTS_KEY = 'quorvel.contacts';
export const BOX_KEY = 'quorvel.letterbox2';
export const OLD_BOX_KEY = 'quorvel.letterbox';
export const KEY_COPIED = 'quorvel.keyCopied';
export const SEEN_MAX = 5000;
export const CONTACTS_MAX = 2000;

export const OPEN_FOR_MS = 30 * 60_000;
export const CHECK_EVERY_MS = 10 * 60_000;
export const LIVE_DOORS_FOR_MS = 30 * 60_000;
export const LIVE_LET_GO_MS = 60 * 60_000;
export const SHORT_WAIT_MS = 270_000;
export const LIVE_BATCH_MAX = 400;

const FEE_MARGIN = 0.01;
const BUSY = 'Your last letter is still going out. Try again in a minute.';
const WAITING = 'Waiting a moment for your last post to go through, then sending…';
const BOX_SHORT = "A letterbox takes four posts' worth, and there isn't enough left.";
export const STORAGE_FULL =
  "This computer's storage for Quorvel is full: what you wrote is kept until the window closes. Free some space to keep it for good.";
const ADDRESS_RE = /^0x[0-9a-f]{40}$/;

// The letter's cost in posts: its frames, and four more, once, for the opening to someone new.
export function letterCost(subject, body, answer, known) {
  const bytes = new TextEncoder().encode(`${subject}\x1f${body}`).length + (answer ? 8 : 0);
  const n = Math.max(1, Math.ceil(bytes / 326));
  return known ? n : n + 4;
}

const bare = (id) => String(id ?? '').toLowerCase().replace(/^0x/, '');

export function makeLetters(ctx) {
  const { $, doc, net, storage, clock, wallet, topup } = ctx;
  const L = net.letters;
  const log = ctx.console ?? globalThis.console;
  const now = () => clock.now?.() ?? Date.now();
  // Everyone else's made-up name, as the client makes it; the person's own first name, as the
  // names section holds it.
  const friendly = ctx.friendlyName ?? net.friendlyName;
  const myName = ctx.myName;
  const lookupFn = ctx.lookup ?? ((t, o) => net.lookup(t, o));
  const readingNode = () => ctx.doors.readingNode();
  const doorList = async () => (ctx.doors.doorList ? ctx.doors.doorList() : []);
  // The wallet's note of coins spent and change on its way: a letter and a send at once never
  // pick the same coin, and a letter waits for the change of any write before it, reloads too.
  const coins = ctx.coins ?? wallet.coins ?? makeCoinNote({ store: makeStore(storage), holds: net.wallet?.coinHolds?.() ?? null, now, clock });
  // writeAll's waits for its coins go through the page's clock too.
  const netOpts = { network: ctx.network };
  const writeOpts = { ...netOpts, ...(coins.holds ? { holds: coins.holds } : {}), sleep: (ms) => new Promise((r) => clock.setTimeout(r, ms)) };
  // Read each time: a test run points the page at a network of its own.
  const lettersFrom = () => (Number.isSafeInteger(ctx.network?.lettersFrom) ? ctx.network.lettersFrom : L.LETTERS_FROM);
  const keep = makeKeep(storage);
  const cacheOf = () => L.recordCache(storage, { from: lettersFrom() });
  const outbox = L.outbox(storage);
  const keyring = L.letterKeyring();
  const memo = L.openingMemo ? L.openingMemo() : null;
  const reader = L.liveReader();

  const state = {
    tab: 'in', view: null, busy: false, writing: false, opened: new Map(),
    full: false, liveConvs: [], listening: null, liveDoors: null, named: new Set(), readers: null,
    // remembered writes being sent now, and the last failure of each one's sending again
    sending: new Set(), failed: new Map(),
  };
  const writeKey = (w) => `${w.topic} ${w.uris[0] ?? ''}`;
  // Failures of a first record whose answer was lost: said as being asked about, not as failed.
  const firstUnknown = new WeakSet();

  // Anything a person's secret might be in never reaches the console or the status line.
  const clean = (text) => {
    let t = String(text ?? '');
    const w = wallet.wallet?.();
    for (const s of [w?.key, w?.secret]) {
      if (typeof s !== 'string' || s.length < 16) continue;
      for (const v of [s, bare(s)]) t = t.split(v).join('…').split(v.toUpperCase()).join('…');
    }
    return t;
  };
  const messageOf = (e) => clean(e?.message ?? e);
  const warn = (label, e) => log.warn(label, messageOf(e));

  // While the storage refuses, every status says so too: nothing is lost without a word.
  const say = (text, button = null) => {
    const line = $('lettersStatus');
    line.replaceChildren(el(doc, 'span', {}, text));
    if (button) line.append(' ', button);
    if (state.full && text !== STORAGE_FULL) line.append(el(doc, 'span', { className: 'full' }, ' ' + STORAGE_FULL));
  };
  const said = () => $('lettersStatus').textContent;
  // The one offer every shortage makes, as the top-up's own button reads.
  const topUpButton = () => el(doc, 'button', { type: 'button', className: 'primary', onclick: () => topup.openAdd() }, 'Top up');
  const sayFull = () => {
    state.full = true;
    say(STORAGE_FULL);
  };
  // A write that failed after its first record went out: the rest is sent again by itself, so
  // only the console hears of it, unless the storage held it back, which the person can mend,
  // or the first record's answer was lost, which the node is asked about.
  const failedAfterFirst = (label, e, tell) => {
    warn(label, e);
    if (e?.code === 'STORAGE_FULL' || firstUnknown.has(e)) tell(messageOf(e));
  };
  // How a write's failure is said, on the caller's line: after its first record as above; a
  // shortage of coin in the caller's words, with the top-up; anything else as its text.
  const writeFailed = (e, { out, short, label = 'letters:', tell = say }) => {
    if (out) failedAfterFirst(label, e, tell);
    else if (isShortage(e)) tell(short, topUpButton());
    else tell(messageOf(e));
  };

  // ---- what is kept ----

  const held = () => keep.letters();
  function keepLetters(list) {
    if (!keep.add(list)) sayFull();
    else state.full = false;
  }
  const seen = () => new Set(keep.get(SEEN_KEY) ?? []);
  function markSeen(ids) {
    const s = keep.get(SEEN_KEY) ?? [];
    const add = ids.filter((id) => !s.includes(id));
    if (!add.length) return;
    if (!keep.put(SEEN_KEY, [...s, ...add].slice(-SEEN_MAX))) sayFull();
  }
  const contacts = () => keep.get(CONTACTS_KEY) ?? {};
  function learn(address, name) {
    const c = contacts();
    if (c[address] === name) return;
    const next = { ...c, [address]: name };
    const keys = Object.keys(next);
    for (const k of keys.slice(0, Math.max(0, keys.length - CONTACTS_MAX))) delete next[k];
    if (!keep.put(CONTACTS_KEY, next)) sayFull();
  }

  // Who someone is: the name they were written to by, else a made-up one, set apart.
  function who(address) {
    const name = contacts()[address];
    return name ? { text: name, named: true } : { text: String(friendly(address)), named: false };
  }
  function whoEl(address) {
    const w = who(address);
    return w.named ? el(doc, 'span', { className: 'who' }, w.text) : el(doc, 'span', { className: 'who madeup', title: madeUpTip }, w.text);
  }
  function avatar(address) {
    const w = who(address);
    const a = el(doc, 'span', { className: 'avatar' }, w.named ? w.text.slice(0, 1).toUpperCase() : '?');
    a.style.background = w.named ? tint(address) : 'var(--muted)';
    return a;
  }

  // ---- the letterbox ----

  const me = () => wallet.wallet()?.address?.toLowerCase() ?? null;
  const box = () => keep.get(BOX_KEY);
  // A letterbox of this key whose write is still in the outbox went out at least in part, and
  // the rest follows by itself: it is on its way even when its mark couldn't be kept (a full
  // storage), so it is never offered, nor paid for, again.
  const boxGoing = () => {
    const w = wallet.wallet();
    return !!w && outbox.list().some((x) => x.topic === L.LETTERBOX && L.letterboxIn(x.uris, w, { keyring }));
  };
  function boxOpen() {
    const b = box();
    return (!!b && b.addr === me() && (b.seen || now() - b.at < OPEN_FOR_MS)) || boxGoing();
  }
  function renewedLately() {
    const b = box();
    return !!b && b.addr === me() && !!b.renewed && now() - b.renewed < OPEN_FOR_MS;
  }
  // A letterbox of this key still going out half an hour after it was written, its rest
  // refused when sent again: what holds it up, as a line to show (a shortage with the top-up).
  function boxHeldUp() {
    const w = wallet.wallet();
    if (!w) return null;
    const t = now();
    for (const x of outbox.list()) {
      const e = state.failed.get(writeKey(x));
      if (!e || x.topic !== L.LETTERBOX || t - x.at < OPEN_FOR_MS || !L.letterboxIn(x.uris, w, { keyring })) continue;
      return isShortage(e)
        ? el(doc, 'p', { id: 'boxHeld' }, BOX_SHORT, ' ', topUpButton())
        : el(doc, 'p', { id: 'boxHeld' }, messageOf(e));
    }
    return null;
  }
  function renewalDue() {
    const b = box();
    return !!wallet.wallet()?.secret && !!b && b.addr === me() && b.seen && b.old && !renewedLately() && !boxGoing();
  }
  const firstName = () => myName() ?? null;

  // ---- reading the records ----

  async function readRecords() {
    const node = await readingNode();
    const tip = await net.nodeApi(node).tip();
    const cache = cacheOf();
    let recs = cache.load();
    if (tip > recs.to) {
      const read = state.readers?.node === node ? state.readers.read : L.recordReader(node, netOpts);
      state.readers = { node, read };
      const from = Math.max(lettersFrom(), recs.to - 5);
      const [b, l] = await Promise.all([read(L.LETTERBOX, from, tip), read(L.LETTERS, from, tip)]);
      recs = cache.merge(recs, b, l, tip);
      if (!cache.save(recs)) sayFull();
    }
    return { node, tip, recs };
  }

  // ---- writing records ----

  // One write: remembered first (refused when the outbox is full or the storage won't keep
  // it, before anything is sent), each transaction's id kept before it goes out (one that
  // can't be kept isn't sent); `first` runs once the first is out, or may be.
  async function writeRecords(node, tip, domain, uris, { step = say, first = () => {} } = {}) {
    const w0 = wallet.wallet();
    let w;
    try {
      w = outbox.remember(domain, uris, now());
    } catch (e) {
      if (e?.code === 'STORAGE_FULL') throw new StorageFull({ sent: 0 });
      throw e;
    }
    const keepId = (id, i) => {
      w = outbox.keepSending(w, i, id);
    };
    const asks = uris.map((u) => L.recordAsk(domain, u, tip));
    let n = 0;
    let out = false;
    let last = null;
    const report = (s) => step((last = s));
    // The first record is out at the first step report, or at the end of a one-record write;
    // what the caller says then stands over the later steps. A wait said before is over by
    // then: a caller that says nothing of its own must not leave it standing.
    const firstOut = () => {
      if (out) return;
      out = true;
      if (last === WAITING) step('');
      first();
    };
    const sent = (note) => {
      n++;
      coins.noteSent(note);
    };
    const began = now();
    let again = false;
    // A check meanwhile leaves it to this sending, however long that takes.
    const key = writeKey(w);
    state.sending.add(key);
    try {
      for (;;) {
        try {
          const ids = await L.writeAll(node, w0.key, asks, (s) => (out ? null : (report(s), firstOut())), sent, w0.secret, { ...writeOpts, beforeSubmit: keepId });
          firstOut();
          return ids;
        } catch (e) {
          if (n === 0 && isShortage(e) && now() - began < SHORT_WAIT_MS) {
            const c = await coming(node, uris.length);
            // The block with the change may have come since the try: once more at once.
            if (c.now && !again) {
              again = true;
              continue;
            }
            again = false;
            if (c.soon) {
              // on the caller's line: the diary's wait shows under the diary
              report(WAITING);
              await new Promise((r) => clock.setTimeout(r, 15_000));
              continue;
            }
          }
          // Nothing went out (refused, or its id not kept): gone from memory and storage
          // alike, as the window says. A first record whose answer was lost may be out: it
          // stays, to be asked about before it is sent again, and counts as on its way.
          const unknown = e?.code === 'OUTCOME_UNKNOWN';
          if (n === 0 && !unknown) outbox.forget(w);
          // something went out: the rest is sent again by itself
          else if (!out) firstOut();
          if (unknown && n <= 1) firstUnknown.add(e);
          if (e?.code === 'STORAGE_FULL') throw new StorageFull({ sent: n });
          throw e;
        }
      }
    } finally {
      state.sending.delete(key);
    }
  }

  // Whether the address covers `count` records now, and whether it will once what is on its
  // way lands.
  async function coming(node, count) {
    try {
      // the client's wallet namespace holds it, as the window hands the client in
      const { found: s } = await coins.read((notes) => net.wallet.spendable(node, me(), notes));
      // both in ZEL: the posts' price and the margin for each record's fee
      const cost = L.costOf(count, await net.nodeApi(node).rules().catch(() => null)) + FEE_MARGIN * count;
      return { now: s.now >= cost, soon: s.waiting.length > 0 && s.soon >= cost };
    } catch {
      return { now: false, soon: false };
    }
  }

  // Sending again what never landed: only texts neither in the records nor known to the node,
  // and none of a write this window is sending now. The last failure of each is kept, to tell
  // what holds it up.
  async function resend(node, recs) {
    const mine = me();
    const own = (topic) => new Set((topic === L.LETTERBOX ? recs.box : recs.let).filter((r) => r.proposer === mine).map((r) => r.uri));
    const writes = outbox.list().filter((w) => !state.sending.has(writeKey(w)));
    const t = now();
    const due = writes.filter((w) => t - w.at >= L.LOUT_WAIT_MS && t - w.at <= L.LOUT_FOR_MS);
    let known = () => false;
    const ids = L.askedTxids(due);
    if (ids.length) {
      const api = net.nodeApi(node);
      const [pool, act] = await Promise.all([api.mempoolTxids(), api.activity(mine, 500)]);
      const set = new Set([...pool, ...act.map((a) => a.txid)].map(bare));
      known = (id) => set.has(bare(id));
    }
    const plan = L.resendPlan(writes, own, t, known);
    for (const w of plan.forget) {
      outbox.forget(w);
      state.failed.delete(writeKey(w));
    }
    for (const { write, missing } of plan.send) {
      const tip = await net.nodeApi(node).tip();
      let w = write;
      const idx = missing.map((u) => w.uris.indexOf(u));
      const ws = wallet.wallet();
      try {
        const asks = missing.map((u) => L.recordAsk(w.topic, u, tip));
        // Each id kept before it goes out, as for the first sending.
        const keepId = (id, i) => {
          w = outbox.keepSending(w, idx[i], id);
        };
        await L.writeAll(node, ws.key, asks, () => {}, (note) => coins.noteSent(note), ws.secret, { ...writeOpts, beforeSubmit: keepId });
        w = outbox.again(w, now());
        state.failed.delete(writeKey(w));
      } catch (e) {
        warn('letters:', e);
        state.failed.set(writeKey(w), e);
        // An answer lost may be a write taken late: the node is asked about it only after
        // the same wait as any write sent.
        if (e?.code === 'OUTCOME_UNKNOWN') w = outbox.again(w, now());
      }
    }
  }

  // A letter read back from its own record texts, as records of the person at the tip + 1.
  async function readBack(conv, uris, tip, extra = {}) {
    const recs = uris.map((uri, i) => ({ id: `local${i}`, proposer: me(), uri, height: tip + 1, pos: i }));
    const [l] = await L.letters([conv], recs);
    return l ? { ...l, pending: true, ...extra } : null;
  }

  // ---- checking letters ----

  let checking = null;
  const check = () => (checking ??= checkOnce().catch((e) => warn('letters:', e)).finally(() => (checking = null)));
  const checkAfter = (...secs) => secs.forEach((s) => clock.setTimeout(() => check(), s * 1000));
  const balanceSoon = () => clock.setTimeout(() => wallet.showBalance?.(), 3000);

  async function checkOnce() {
    await wallet.loadWallet?.();
    const w = wallet.wallet();
    if (!w) return;
    const { node, tip, recs } = await readRecords();
    const mine = me();
    const found = L.letterboxes(recs.box).get(mine);
    const b = box();
    if (found) {
      if ((!b || b.addr !== mine || !b.seen) && said().startsWith('Your letterbox is opening')) {
        say(`Your letterbox is open. Anyone can write to you${firstName() ? ' at ' + firstName() : ' once you have a name'}.`);
      }
      const old = found.v !== 3;
      const same = b && b.addr === mine;
      const next = { addr: mine, at: same && b.at ? b.at : now(), seen: true, old };
      if (old && same && b.renewed) next.renewed = b.renewed;
      keep.put(BOX_KEY, next);
    } else if (b && b.addr === mine && b.seen) keep.put(BOX_KEY, { ...b, seen: false });
    await resend(node, recs).catch((e) => warn('letters:', e));
    const pairs = await L.conversations(w, recs.let, memo ? { memo } : {});
    await groups.read(pairs, recs);
    const groupConvs = groups.conversations();
    const all = await L.letters([...pairs, ...groupConvs, ...L.diaries(w)], recs.let);
    keepLetters(all.map((l) => ({ ...l, pending: false })));
    letGo();
    state.pairs = pairs;
    state.liveConvs = [...pairs, ...groupConvs.filter((c) => !groups.left().includes(c.id))];
    listen().catch((e) => warn('live:', e));
    checkNames().catch(() => {});
    if (!state.writing) draw();
    ctx.onChecked?.();
    return tip;
  }

  async function checkNames() {
    const mine = me();
    const c = contacts();
    for (const l of held()) {
      if (!l.name || l.from === mine || c[l.from] === l.name) continue;
      const k = `${l.from}|${l.name}`;
      if (state.named.has(k)) continue;
      try {
        const r = await lookupFn(l.name, { doors: await doorList() });
        state.named.add(k);
        if (r?.owner && String(r.owner).toLowerCase() === l.from) learn(l.from, l.name);
      } catch {
        // tried again at the next check
      }
    }
  }

  // ---- live letters ----

  async function liveDoors() {
    if (state.liveDoors && now() - state.liveDoors.at < LIVE_DOORS_FOR_MS) return state.liveDoors.doors;
    let doors = [];
    try {
      doors = await L.liveDoorsFor(await readingNode(), await doorList(), netOpts);
    } catch {
      doors = [];
    }
    state.liveDoors = { at: now(), doors };
    return doors;
  }

  async function sayLive(conv, letter, stamp) {
    try {
      const pieces = await L.liveSaid(conv, wallet.wallet().key, letter, stamp);
      const doors = pieces ? await liveDoors() : [];
      if (!pieces || !doors.length) return;
      const ch = L.live(L.LIVE_TOPIC, { doors, key: L.liveSpeaker().privateKey, ...netOpts });
      try {
        for (const p of pieces) await ch.say(p);
      } finally {
        ch.close();
      }
    } catch (e) {
      warn('live:', e);
    }
  }

  const visible = () => doc.visibilityState !== 'hidden';
  async function listen() {
    if (!visible() || !wallet.wallet() || !state.liveConvs.length || state.listening) return;
    state.listening = { stop: () => {} };
    const doors = await liveDoors();
    if (!doors.length || !visible()) {
      state.listening = null;
      return;
    }
    const ch = L.live(L.LIVE_TOPIC, { doors, check: false, ...netOpts });
    const stop = ch.listen((heard) => heard.slice(0, LIVE_BATCH_MAX).forEach((m) => hear(m.text)));
    state.listening = { stop: () => (stop(), ch.close()) };
  }
  async function hear(text) {
    const got = await reader(text, state.liveConvs, now());
    const have = held();
    const fresh = got.filter((l) => l.from !== me() && !have.some((h) => h.id === l.id));
    if (!fresh.length) return;
    keepLetters(fresh.map((l) => ({ ...l, pending: true, live: now() })));
    if (!state.writing) draw();
  }
  function stopListening() {
    state.listening?.stop();
    state.listening = null;
  }
  function letGo() {
    const t = now();
    const gone = held().filter((l) => l.pending && l.live && t - l.live > LIVE_LET_GO_MS).map((l) => l.id);
    if (gone.length && !keep.remove(gone)) sayFull();
  }

  // ---- the list ----

  const groupIds = () => new Set(groups.rows().map((g) => g.id));
  function pairLetters() {
    const g = groupIds();
    return held().filter((l) => l.conversation !== 'diary' && !g.has(l.conversation) && !l.group).sort((a, b) => b.at - a.at);
  }
  const inbox = () => pairLetters().filter((l) => l.from !== me());
  const sent = () => pairLetters().filter((l) => l.from === me());
  const newIn = () => {
    const s = seen();
    return inbox().filter((l) => !s.has(l.id)).length;
  };
  const otherOf = (l) => (l.from === me() ? l.to : l.from);

  function drawTabs() {
    const counts = { in: newIn(), out: 0, groups: groups.newCount() };
    for (const [tab, id, name] of [['in', 'tabIn', 'Inbox'], ['out', 'tabOut', 'Sent'], ['groups', 'tabGroups', 'Groups']]) {
      const b = $(id);
      b.replaceChildren(name);
      if (counts[tab] > 0) b.append(' ', el(doc, 'span', { className: 'pill' }, String(counts[tab])));
      b.setAttribute('aria-label', counts[tab] > 0 ? `${name}, ${counts[tab]} new` : name);
      b.setAttribute('aria-selected', String(state.tab === tab));
      b.className = state.tab === tab ? 'tab on' : 'tab';
    }
  }

  function statusMark(l) {
    if (l.live && l.pending) return el(doc, 'span', { className: 'mark', title: 'Shown as it was said. It\'s kept for good once the network has it, in a few minutes.' }, 'Just said');
    if (l.pending) return el(doc, 'span', { className: 'mark' }, 'Sending');
    return el(doc, 'span', { className: 'when' }, when(l.at, now()));
  }

  function row(l, isNew) {
    const r = el(doc, 'button', { type: 'button', className: isNew ? 'lrow new' : 'lrow', onclick: () => show(l.id) });
    r.dataset.id = l.id;
    const head = el(doc, 'span', { className: 'lhead' }, avatar(otherOf(l)), whoEl(otherOf(l)), statusMark(l));
    const subject = el(doc, 'b', { className: 'subj' }, l.subject || '(no subject)');
    const body = el(doc, 'span', { className: 'snip' }, Array.from(l.body ?? '').slice(0, 160).join(''));
    r.append(head, subject, body);
    return r;
  }

  function renewalNotice() {
    const w = wallet.wallet();
    const copied = (keep.get(KEY_COPIED) ?? null) === w.address || (keep.get(KEY_COPIED) ?? null) === me();
    const n = el(doc, 'div', { className: 'notice', id: 'renewNotice' }, el(doc, 'b', {}, 'Letters have a stronger lock now.'), ' Renew your letterbox to use it.');
    if (!copied) {
      n.append(" Copy your key again first and keep the new copy: the one you kept before can't open letters sealed under the new lock.");
      n.append(' ', el(doc, 'button', { type: 'button', id: 'copyKeyBtn', onclick: copyKey }, 'Copy key'));
    }
    n.append(' ', el(doc, 'button', { type: 'button', className: 'primary', id: 'renewBtn', disabled: !copied, onclick: () => openBox() }, 'Renew my letterbox'), ' ', el(doc, 'span', { className: 'muted' }, "Four posts' worth, once."));
    return n;
  }
  async function copyKey() {
    try {
      if (!(await (ctx.copyKey ?? wallet.copyKey)())) return;
      keep.put(KEY_COPIED, me());
      say('Key copied. Keep it somewhere safe: whoever has it can use your balance and read your letters.');
      draw();
    } catch (e) {
      say(messageOf(e));
    }
  }

  function emptyInbox(held) {
    const b = box();
    const mine = !!b && b.addr === me();
    const name = firstName();
    if (!boxOpen()) {
      return el(doc, 'div', { className: 'empty' }, el(doc, 'h3', {}, 'Open your letterbox'),
        el(doc, 'p', {}, 'Before anyone can write to you, you need a letterbox. Opening it puts up a lock that only your key opens, so people can seal letters that only you can read. You do this once.'),
        el(doc, 'button', { type: 'button', className: 'primary', id: 'openBoxBtn', onclick: () => openBox() }, 'Open my letterbox'), ' ',
        el(doc, 'span', { className: 'muted' }, "Four posts' worth, once."));
    }
    if (mine ? !b.seen : boxGoing()) {
      // held up, it is not ready in a few minutes: what holds it up is said instead
      return el(doc, 'div', { className: 'empty' }, el(doc, 'h3', {}, 'Your letterbox is opening'),
        held ?? el(doc, 'p', {}, `It's ready in a few minutes. Then anyone can write to you at ${name ?? 'your name'}.`),
        el(doc, 'span', { className: 'mark' }, 'Opening'));
    }
    return el(doc, 'div', { className: 'empty' }, held, el(doc, 'h3', {}, 'No letters yet'),
      el(doc, 'p', {}, `Anyone can write to you at ${name ?? 'your name'}. When they do, it shows up here.`));
  }

  function drawList() {
    const view = $('lettersView');
    const parts = [];
    if (state.tab === 'in' && renewalDue()) parts.push(renewalNotice());
    const held = state.tab === 'in' ? boxHeldUp() : null;
    const list = state.tab === 'in' ? inbox() : sent();
    if (!list.length) {
      parts.push(state.tab === 'in' ? emptyInbox(held) : el(doc, 'div', { className: 'empty' }, el(doc, 'h3', {}, 'Nothing sent yet'), el(doc, 'p', {}, 'Write to someone by their name. Only they can open it.')));
    } else {
      if (held) parts.push(el(doc, 'div', { className: 'notice' }, held));
      const s = seen();
      for (const l of list) parts.push(row(l, state.tab === 'in' && !s.has(l.id)));
    }
    view.replaceChildren(...parts);
  }

  function draw() {
    if (!wallet.wallet()) {
      $('lettersBox').hidden = true;
      return;
    }
    $('lettersBox').hidden = false;
    drawTabs();
    const v = state.view;
    if (v === 'write') return;
    if (v === 'gform' || (typeof v === 'string' && v.startsWith('g:'))) return groups.draw(v);
    if (v) return drawLetter(v);
    if (state.tab === 'groups') return groups.draw(null);
    drawList();
  }

  // ---- reading a letter ----

  function answered(l) {
    if (!l.re) return null;
    const other = otherOf(l);
    return held().find((x) => L.shortId(x) === l.re && (x.conversation === l.conversation || otherOf(x) === other)) ?? null;
  }

  function drawLetter(id) {
    const l = held().find((x) => x.id === id);
    if (!l) {
      state.view = null;
      return draw();
    }
    const mineL = l.from === me();
    const other = otherOf(l);
    const w = who(other).text;
    const head = el(doc, 'div', { className: 'lhead' }, avatar(other), mineL ? 'To ' : '', whoEl(other), el(doc, 'span', { className: 'when' }, longDate(l.at)));
    const parts = [el(doc, 'button', { type: 'button', className: 'back', onclick: () => back() }, '← Back'), head, el(doc, 'h3', { id: 'letterSubject' }, l.subject || '(no subject)')];
    const re = answered(l);
    if (re) parts.push(el(doc, 'p', { className: 'muted' }, `In reply to “${re.subject || '(no subject)'}”`));
    parts.push(el(doc, 'div', { className: 'lbody', id: 'letterBody' }, l.body ?? ''));
    const foot = l.live && l.pending
      ? `Only you and ${w} can read this. Just said: it's kept for good in a few minutes.`
      : l.pending
        ? `On its way. ${w} will have it in a minute or two.`
        : `Only you and ${w} can read this.`;
    parts.push(el(doc, 'p', { className: 'muted lfoot' }, foot));
    if (!mineL) {
      const subject = /^re:/i.test(l.subject) ? l.subject : `Re: ${l.subject}`;
      parts.push(el(doc, 'button', { type: 'button', className: 'primary', id: 'replyBtn', onclick: () => openWrite(other, subject, L.shortId(l)) }, 'Reply'));
    }
    $('lettersView').replaceChildren(...parts);
    markSeen([l.id]);
    drawTabs();
  }

  function show(id) {
    state.view = id;
    draw();
  }
  function back() {
    state.view = null;
    state.writing = false;
    draw();
  }
  function tab(t) {
    state.tab = t;
    state.view = null;
    state.writing = false;
    draw();
  }

  // ---- writing a letter ----

  function knownAddressee(to) {
    const t = String(to).trim().toLowerCase().replace(/\.zel$/, '');
    let addr = ADDRESS_RE.test(t) ? t : null;
    if (!addr) addr = Object.entries(contacts()).find(([, n]) => n === t)?.[0] ?? null;
    if (!addr) return false;
    return held().some((l) => l.from === addr || l.to === addr);
  }

  function openWrite(to = '', subject = '', re = null) {
    if (state.tab === 'groups') state.tab = 'in';
    state.view = 'write';
    state.writing = true;
    drawTabs();
    const toText = ADDRESS_RE.test(to) ? contacts()[to] ?? to : to;
    const toIn = el(doc, 'input', { type: 'text', id: 'writeTo', placeholder: 'their name, like guestbook', value: toText });
    const subIn = el(doc, 'input', { type: 'text', id: 'writeSubject', value: subject });
    const bodyIn = el(doc, 'textarea', { id: 'writeBody', placeholder: 'Dear…', rows: 8 });
    const cost = el(doc, 'span', { id: 'writeCost', className: 'muted' });
    const sendBtn = el(doc, 'button', { type: 'submit', className: 'primary', id: 'writeSend' }, 'Send');
    const redraw = () => {
      const known = knownAddressee(toIn.value);
      const n = letterCost(subIn.value, bodyIn.value, !!re, known);
      cost.textContent = postsWorth(n);
      const letter = known ? n : n - 4;
      cost.title = known
        ? `${letter === 1 ? 'One post' : letter + ' posts'}' worth: a post for every few hundred characters.`
        : `${letter === 1 ? 'One' : letter} for the letter, and four, once, the first time you write to someone.`;
    };
    for (const f of [toIn, subIn, bodyIn]) f.addEventListener('input', redraw);
    const form = el(doc, 'form', { id: 'writeForm', className: 'write' },
      el(doc, 'h3', {}, re ? 'Reply' : 'New letter'),
      el(doc, 'label', {}, 'To', toIn), el(doc, 'label', {}, 'Subject', subIn), bodyIn,
      el(doc, 'p', { className: 'muted' }, 'Sealed on this computer. Only they can open it.'),
      el(doc, 'div', { className: 'buttons' }, cost, sendBtn, el(doc, 'button', { type: 'button', onclick: () => back() }, 'Cancel')));
    form.addEventListener('submit', (e) => {
      e.preventDefault?.();
      sendLetter({ to: toIn.value, subject: subIn.value, body: bodyIn.value, re, fields: [toIn, subIn, bodyIn, sendBtn], sendBtn }).catch((err) => warn('letters:', err));
    });
    redraw();
    $('lettersView').replaceChildren(form);
  }

  const lock = (fields, on) => fields.forEach((f) => (f.disabled = on));

  async function sendLetter({ to, subject, body, re, fields, sendBtn }) {
    if (state.busy) return say(BUSY);
    const typed = String(to).trim().toLowerCase().replace(/\.zel$/, '');
    if (!typed) return say('Who is it to? Their name, like guestbook.');
    if (!String(body).trim()) return say('The letter is empty.');
    state.busy = true;
    lock(fields, true);
    sendBtn.textContent = 'Sending…';
    let out = false;
    try {
      const w = wallet.wallet();
      let addr = typed;
      let name = null;
      if (!ADDRESS_RE.test(typed)) {
        name = typed;
        say('Looking them up…');
        const r = await lookupFn(typed, { doors: await doorList() });
        if (!r?.owner) throw new Error(r?.why ?? `Nobody holds ${typed}.`);
        addr = String(r.owner).toLowerCase();
      }
      if (addr === me()) throw new Error("That's you.");
      say('Getting it ready…');
      const { node, tip, recs } = await readRecords();
      const pairs = await L.conversations(w, recs.let, memo ? { memo } : {});
      const boxes = L.letterboxes(recs.box);
      const theirs = boxes.get(addr) ?? null;
      let conv = L.pairWith(w, pairs, addr, theirs);
      let opening = [];
      const fresh = state.opened.get(addr);
      if (!conv && fresh && now() - fresh.at < OPEN_FOR_MS) conv = fresh.conversation;
      if (!conv) {
        if (!theirs && L.letterboxesComing(recs.box).has(addr)) throw new Error(`${name ? name + ' is' : "They're"} still opening their letterbox. Try again in a few minutes.`);
        if (!theirs) throw new Error(`${name ?? 'They'} can't get letters yet. They need to open their letterbox first, in Quorvel under Letters.`);
        const o = await L.openingUris(w, addr, theirs);
        conv = o.conversation;
        opening = o.uris;
      }
      const letter = { subject, body };
      if (re) letter.re = re;
      if (firstName()) letter.name = firstName();
      const stamp = L.newStamp();
      const notes = await L.noteUris(conv, letter, stamp);
      say('Sealing it and sending…');
      const isNew = opening.length > 0;
      const first = async () => {
        out = true;
        if (!isNew) sayLive(conv, letter, stamp);
        else state.opened.set(addr, { conversation: conv, at: now() });
        if (name) learn(addr, name);
        const l = await readBack(conv, notes, tip);
        if (l) keepLetters([l]);
        state.writing = false;
        state.tab = 'out';
        state.view = null;
        draw();
        say(`Sent. ${name ? name + ' will' : "They'll"} have it in a minute or two.`);
        balanceSoon();
        checkAfter(150, 300);
      };
      let firstDone = null;
      try {
        await writeRecords(node, tip, L.LETTERS, [...opening, ...notes], { first: () => (firstDone = first()) });
      } finally {
        // Cut short after its first record, the letter is still sent: it shows as sent before
        // the form is free again, and the rest goes out by itself.
        await firstDone;
      }
    } catch (e) {
      writeFailed(e, { out, short: "There isn't enough left to send it." });
    } finally {
      state.busy = false;
      lock(fields, false);
      sendBtn.textContent = 'Send';
    }
  }

  // ---- opening the letterbox ----

  async function openBox() {
    if (state.busy) return say(BUSY);
    state.busy = true;
    let out = false;
    try {
      await wallet.loadWallet?.();
      const w = wallet.wallet();
      const { node, tip, recs } = await readRecords();
      const mine = me();
      const found = L.letterboxes(recs.box).get(mine);
      const renew = !!found && found.v !== 3 && !!w.secret;
      const opening = () => {
        const b = box();
        if (renew) {
          keep.put(BOX_KEY, { ...(b ?? {}), addr: mine, seen: true, old: true, renewed: now() });
          say("Your letterbox is being renewed. It's ready in a few minutes.");
        } else {
          keep.put(BOX_KEY, { addr: mine, at: now(), seen: false });
          say(`Your letterbox is opening. It's ready in a few minutes, and then anyone can write to you${firstName() ? ' at ' + firstName() : ' once you have a name'}.`);
        }
        draw();
        balanceSoon();
        checkAfter(180, 360);
      };
      // One already on its way, by its mark or in the outbox, writes nothing more: a press on
      // a button drawn before it went out.
      if (renew ? !renewedLately() && !boxGoing() : !found && !boxOpen()) {
        say(renew ? 'Renewing your letterbox…' : 'Opening your letterbox…');
        // Once its first record is out the letterbox is opening, as a letter is sent: cut short
        // after that, the rest goes out by itself and nothing offers to pay for it again.
        await writeRecords(node, tip, L.LETTERBOX, L.letterboxUris(w), {
          first: () => {
            out = true;
            opening();
          },
        });
      } else opening();
    } catch (e) {
      writeFailed(e, { out, short: BOX_SHORT });
    } finally {
      state.busy = false;
    }
  }

  // ---- the section's markup and its start ----

  const groups = makeGroups({
    ...ctx, L, el, doc, $, keep, now, say, sayFull, who, whoEl, avatar, me, held, seen, markSeen, learn, messageOf, warn,
    readRecords, writeRecords, readBack, sayLive, check, checkAfter, balanceSoon, lookupFn, doorList, topUpButton, firstName, keepLetters,
    writeFailed, state, draw, drawTabs, statusMark, openWrite, tint,
  });

  // The person's name badge and name panel are the names section's, handed in by the page:
  // the badge stands in the letters bar, the panel under it.
  function mount() {
    const box_ = $('lettersBox');
    const badge = $('lme');
    const panel = $('mePanel');
    const bar = el(doc, 'div', { className: 'tabs', role: 'tablist' },
      el(doc, 'button', { type: 'button', id: 'tabIn', role: 'tab', onclick: () => tab('in') }, 'Inbox'),
      el(doc, 'button', { type: 'button', id: 'tabOut', role: 'tab', onclick: () => tab('out') }, 'Sent'),
      el(doc, 'button', { type: 'button', id: 'tabGroups', role: 'tab', onclick: () => tab('groups') }, 'Groups'),
      el(doc, 'button', { type: 'button', id: 'writeBtn', className: 'primary', onclick: () => openWrite() }, 'Write a letter'));
    if (badge) bar.append(badge);
    box_.replaceChildren(
      el(doc, 'h2', {}, 'Letters'),
      el(doc, 'p', { className: 'intro' }, "Write to anyone with a name, like guestbook. A letter is sealed on your computer and can only be opened on theirs. There's no company in the middle, so nobody else can read it, delete it or shut it down, and it's still there years from now."),
      bar,
      ...(panel ? [panel] : []),
      el(doc, 'div', { id: 'lettersView' }),
      el(doc, 'p', { id: 'lettersStatus', className: 'status' }));
  }

  function start() {
    if (keep.get(OLD_BOX_KEY) != null) {
      keep.put(OLD_BOX_KEY, null);
      keep.put(LETTERS_KEY, null);
    }
    mount();
    draw();
    clock.setTimeout(() => check(), 4000);
    clock.setInterval(() => check(), CHECK_EVERY_MS);
    doc.addEventListener?.('visibilitychange', () => (visible() ? listen().catch(() => {}) : stopListening()));
  }

  return {
    start, check, draw, show, tab, openWrite, openBox, readRecords, writeRecords, readBack, who, keepLetters,
    held, sayLive, stopListening, groups, state, get busy() { return state.busy; }, set busy(v) { state.busy = v; },
    clean, messageOf, sayFull, writeFailed, topUpButton, balanceSoon, checkAfter, me,
  };
}
