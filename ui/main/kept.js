// Kept pages: a page of the ordinary web kept as it is now, as a site with a line at its top,
// kept up on the doors for years with a keep record, and findable by its address through a
// page record. The same box searches what has been kept; the main box lists a page's copies.
import { readBundle, keptFiles, shortForm, yearsChoices, readySaid, buttonWord } from './kept-copy.js';
import { webAddress } from './open.js';
import { isShortage, unitsOfZel } from './wallet.js';

export const KEPT_KEY = 'quorvel.keptPages';
export const LIST_FIRST_MS = 1_500;
export const MISSED_FIRST_MS = 60_000;
export const MISSED_EVERY_MS = 1_800_000;
export const MISSED_AGE_MS = 600_000;
export const DOORS_EVERY_MS = 60_000;
export const DOORS_TRIES = 20;
export const BALANCE_AFTER_MS = 3_000;
export const KEPT_AGAIN_MS = 130_000;
export const KEPT_FIRST_MS = 2_000;
export const KEPT_EVERY_MS = 600_000;
export const YEAR_BLOCKS = 262_800;
export const SEARCH_MOST = 30;
export const COPIES_MOST = 12;

export const T = {
  hint: "Save a copy of any page on the web, as it is right now, so it can't disappear or be quietly changed. Paste its link. The copy is kept on the doors for years, and anyone can open it.",
  placeholder: "Paste a link to keep it, or search what's been kept",
  notLink: "That isn't a link to a page. Copy it from your browser's address bar.",
  private: "That's a page on this computer or your own network, so nobody else could open a copy of it.",
  looking: 'Looking for copies already kept…',
  opening: 'Opening it in a private window…',
  packing: 'Packing the copy…',
  failed: "Couldn't keep it: ",
  keptOnce: 'Someone has kept this page before',
  keptTimes: (n) => `This page has been kept ${n} times`,
  openThat: 'Open that copy',
  again: 'Or keep it again, as it is now.',
  keepNow: 'Keep it as it is now',
  lookFirst: 'Look at it first',
  until: (year, worth) => `Kept until ${year}, for ${worth}' worth. Nobody is paid for keeping it: it's set aside for good.`,
  drop: "Don't keep it",
  keep: 'Keep it',
  keeping: 'Keeping it…',
  waiting: 'Waiting a moment for your last post to go through…',
  short: "There isn't enough left for that many years.",
  kept: 'Kept.',
  keptMore: (year) => ` It goes to the doors in a minute or two, and stays there until ${year}. Anyone can open it.`,
  empty: 'Pages you keep show up here.',
  searching: 'Searching kept pages…',
  none: (words) => `No kept pages match “${words}”.`,
  more: (n) => `And ${n} more. Add a word to narrow it down.`,
  noSearch: "Couldn't search just now: ",
  lookingCopies: 'Looking for kept copies of that page…',
  noLook: "Couldn't look just now: ",
  open: 'Open',
};

const textOf = (e) => (typeof e === 'string' ? e : String(e?.message ?? e ?? ''));
export const dateSaid = (d) => new Date(d).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });

/**
 * The kept-pages section. `opener` opens a stored or fetched site; `keep` (the keep dialog's
 * section, when there is one) is told of raised kept-until heights and refreshes the kept
 * information; without it the section reads that itself.
 */
export function makeKept(ctx) {
  const { $, doc, bridge, net, store, doors, wallet, topup, opener } = ctx;
  const clock = ctx.clock ?? globalThis;
  const now = ctx.now ?? (() => Date.now());
  const log = ctx.log ?? ((...a) => globalThis.console?.warn(...a));
  const P = net.pages;
  const W = net.wallet;
  // Records are read for the network the window is on: their writers are known by their signatures.
  const opts = { fetch: ctx.fetch, ...(ctx.network ? { network: ctx.network } : {}) };
  const yearNow = () => new Date(now()).getUTCFullYear();

  // One keep at a time, across the box, the main box's button and the missed-records round.
  let busy = false;
  let capturing = false;
  let waiting = null;
  let years = 5;
  let tip = 0;
  const until = new Map();
  const handing = new Set();

  let reader = null;
  let readerNode = null;
  async function pages() {
    const node = await doors.readingNode();
    if (!reader || node !== readerNode) {
      reader = P.pageReader(node, opts);
      readerNode = node;
    }
    return { node, reader };
  }
  const tipOf = async (node) => {
    const t = await net.nodeApi(node, opts).tip();
    if (t > tip) tip = t;
    return t;
  };
  const heightDate = (h) => net.wallet.heightToDate(h, tip, now());

  // ---- drawing: everything from outside goes in as text ----
  const el = (tag, text = '', cls = '') => {
    const e = doc.createElement(tag);
    if (text) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  };
  const button = (text, fn, cls = '') => {
    const b = el('button', text, cls);
    b.type = 'button';
    b.addEventListener('click', () => Promise.resolve(fn()).catch(() => {}));
    return b;
  };
  const status = (...parts) => $('keptStatus').replaceChildren(...parts);
  const say = (text) => status(text);
  const line = (...parts) => $('keptLine')?.replaceChildren(...parts);

  const list = () => {
    const l = store.get(KEPT_KEY);
    return Array.isArray(l) ? l.filter((e) => e && typeof e.cid === 'string' && typeof e.url === 'string') : [];
  };
  const setList = (l) => store.set(KEPT_KEY, l);

  function drawList() {
    const box = $('keptList');
    const entries = list().sort((a, b) => Number(b.at) - Number(a.at));
    if (!entries.length) return box.replaceChildren(el('p', T.empty, 'small'));
    box.replaceChildren(
      ...entries.map((e) => {
        const row = el('div', '', 'keptRow');
        const what = el('div', '', 'what');
        let said = `${shortForm(e.url)}, kept ${dateSaid(Number(e.at))}`;
        const h = until.get(e.cid);
        if (h && tip) said += `, until ${W.monthYear(heightDate(h))}`;
        if (!e.noted) said += ', on its way';
        what.append(el('span', e.title || shortForm(e.url)), el('span', said, 'small'));
        row.append(what, button(T.open, () => opener.openAddress(e.cid)));
        return row;
      }),
    );
  }

  // ---- the box ----
  function setWord() {
    $('keptGo').textContent = buttonWord($('keptInput').value, webAddress);
  }

  async function submit() {
    const t = String($('keptInput').value).trim();
    if (!t) return;
    if (buttonWord(t, webAddress) === 'Keep') return keep(webAddress(t));
    return find(t);
  }

  // ---- keeping a page ----
  function showEarlier(copies, address, me) {
    const newest = copies[0];
    let said = copies.length === 1 ? T.keptOnce : T.keptTimes(copies.length);
    said += `, last on ${dateSaid(heightDate(newest.height))}`;
    if (me && newest.by === me) said += ', by you';
    status(
      el('p', said + '. '),
      button(T.openThat, () => opener.openAddress(newest.cid)),
      el('p', T.again),
      button(T.keepNow, () => keep(address, true), 'primary'),
    );
  }

  async function keep(address, skipLook = false) {
    if (busy) return;
    let url;
    let key;
    try {
      url = new URL(String(address).trim()).href;
      key = P.pageKey(url);
    } catch {
      return say(T.notLink);
    }
    if (P.isPrivate(url)) return say(T.private);
    busy = true;
    try {
      if (!skipLook) {
        say(T.looking);
        let copies = [];
        try {
          const { node, reader: r } = await pages();
          copies = await r.copiesOf(url);
          if (copies.length) await tipOf(node);
        } catch {
          copies = [];
        }
        if (copies.length) return showEarlier(copies, url, wallet.wallet()?.address?.toLowerCase());
      }
      if (waiting) dropWaiting();
      say(T.opening);
      capturing = true;
      let raw;
      try {
        raw = await bridge.invoke('page_capture', { url });
      } finally {
        capturing = false;
      }
      const bundle = readBundle(raw);
      say(T.packing);
      const at = now();
      const files = keptFiles(bundle, { typed: url, key, at });
      const packed = await net.packFolder(files.map((f) => ({ path: f.path, size: f.bytes.length, bytes: async () => f.bytes })));
      const cid = packed.cid;
      for (const f of files) {
        await bridge.invoke('site_put', f.bytes, { headers: { 'x-cid': cid, 'x-path': encodeURIComponent(f.path) } });
      }
      await bridge.invoke('site_ready', { cid });
      await bridge.invoke('site_keep_car', packed.car, { headers: { 'x-cid': cid } });
      const bytes = Number.isFinite(packed.bytes) ? packed.bytes : files.reduce((n, f) => n + f.bytes.length, 0);
      waiting = { cid, url: key, title: bundle.title, at, bytes, missing: bundle.missing };
      years = 5;
      drawChoice();
    } catch (e) {
      say(T.failed + textOf(e));
    } finally {
      busy = false;
    }
  }

  function costSaid(y) {
    const copy = waiting;
    let units = 0n;
    try {
      units = unitsOfZel(W.costOfAsk(W.keepAsk(copy.cid, y, tip, wallet.rules?.() ?? null), wallet.rules?.() ?? null));
    } catch {
      units = 0n;
    }
    units += wallet.postUnits?.() ?? 25_000_000n;
    return topup.postsSaid(units);
  }

  function drawChoice() {
    const copy = waiting;
    const choices = yearsChoices(yearNow());
    const chips = el('div', '', 'chips');
    chips.id = 'keptYears';
    for (const c of choices) {
      const b = button(c.label, () => {
        years = c.years;
        drawChoice();
      }, c.years === years ? 'chip on' : 'chip');
      b.setAttribute('aria-pressed', String(c.years === years));
      chips.append(b);
    }
    const lineEl = el('p', T.until(yearNow() + years, costSaid(years)));
    lineEl.id = 'keptLine';
    const buttons = el('div', '', 'buttons end');
    const drop = button(T.drop, () => dropWaiting(), 'quiet');
    const go = button(T.keep, () => keepWaiting(), 'primary');
    drop.id = 'keptDrop';
    go.id = 'keptKeep';
    buttons.append(drop, go);
    status(el('p', readySaid(copy)), button(T.lookFirst, () => opener.openAddress(copy.cid)), chips, lineEl, buttons);
  }

  function dropWaiting() {
    const copy = waiting;
    if (!copy) return;
    waiting = null;
    say('');
    bridge.invoke('forget_site', { cid: copy.cid }).catch(() => {});
  }

  const setButtons = (on) => {
    for (const id of ['keptDrop', 'keptKeep']) {
      const b = $(id);
      if (b) b.disabled = !on;
    }
  };

  async function keepWaiting() {
    if (!waiting || busy) return;
    busy = true;
    const copy = waiting;
    const y = years;
    setButtons(false);
    line(T.keeping);
    let node;
    let w;
    let at;
    try {
      w = wallet.wallet();
      if (!w) throw new Error('Your key is still being made ready. Try again in a moment.');
      node = await doors.readingNode();
      at = await tipOf(node);
      const ask = W.keepAsk(copy.cid, y, at, wallet.rules?.() ?? null);
      await wallet.send(node, w.key, ask, () => line(T.waiting), { once: `keep:${copy.cid}` });
    } catch (e) {
      if (isShortage(e)) topup.needMore($('keptLine'), T.short);
      else line(textOf(e));
      setButtons(true);
      busy = false;
      return;
    }
    try {
      const entry = { cid: copy.cid, url: copy.url, title: copy.title, at: copy.at, years: y, noted: false };
      setList([...list().filter((e) => e.cid !== copy.cid), entry]);
      waiting = null;
      const done = el('p');
      done.append(el('b', T.kept), T.keptMore(yearNow() + y));
      status(done);
      const h = Math.max(until.get(copy.cid) ?? 0, at) + y * YEAR_BLOCKS;
      until.set(copy.cid, h);
      ctx.keep?.raise?.(copy.cid, h);
      drawList();
      clock.setTimeout(() => wallet.showBalance?.(), BALANCE_AFTER_MS);
      clock.setTimeout(() => refreshKept().catch(() => {}), KEPT_AGAIN_MS);
      handToDoors(copy.cid);
      // The page record: written once per copy, also when this page is reloaded on the way.
      try {
        const t = await tipOf(node);
        await wallet.send(node, w.key, P.pageAsk(copy.cid, copy.url, t, copy.title), null, { once: `page:${copy.cid}` });
        setList(list().map((e) => (e.cid === copy.cid ? { ...e, noted: true } : e)));
        drawList();
      } catch (e) {
        log('kept page record:', textOf(e));
      }
    } finally {
      busy = false;
    }
  }

  // ---- the doors ----
  function handToDoors(cid) {
    if (handing.has(cid)) return;
    handing.add(cid);
    let tries = 0;
    const round = async () => {
      tries++;
      let held = 0;
      try {
        held = await doors.seed(cid);
      } catch {
        held = 0;
      }
      if (held > 0) {
        handing.delete(cid);
        return drawList();
      }
      if (tries < DOORS_TRIES) clock.setTimeout(() => round().catch(() => {}), DOORS_EVERY_MS);
      else handing.delete(cid);
    };
    clock.setTimeout(() => round().catch(() => {}), DOORS_EVERY_MS);
  }

  // ---- page records a keep left unwritten ----
  async function missedRound() {
    const due = list().filter((e) => !e.noted && now() - Number(e.at) > MISSED_AGE_MS);
    if (!due.length || busy) return;
    const w = wallet.wallet();
    if (!w) return;
    busy = true;
    try {
      const me = String(w.address).toLowerCase();
      const { node, reader: r } = await pages();
      const all = await r.allCopies();
      for (const e of due) {
        if (!all.some((c) => c.cid === e.cid && c.by === me)) {
          const t = await tipOf(node);
          await wallet.send(node, w.key, P.pageAsk(e.cid, e.url, t, e.title), null, { once: `page:${e.cid}` });
        }
        setList(list().map((x) => (x.cid === e.cid ? { ...x, noted: true } : x)));
      }
      drawList();
    } catch {
      /* the next round tries again */
    } finally {
      busy = false;
    }
  }

  // ---- searching ----
  async function find(words) {
    if (busy) return;
    say(T.searching);
    try {
      const { node, reader: r } = await pages();
      const [found] = await Promise.all([r.search(words), tipOf(node)]);
      if (!found.length) return say(T.none(words));
      const rows = found.slice(0, SEARCH_MOST).map((c) => {
        const row = el('div', '', 'keptRow');
        const what = el('div', '', 'what');
        let said = shortForm(c.url);
        if (c.copies > 1) said += `, ${c.copies} copies, last ${dateSaid(heightDate(c.height))}`;
        what.append(el('span', c.title || shortForm(c.url)), el('span', said, 'small'));
        row.append(what, button(T.open, () => opener.openAddress(c.cid)));
        return row;
      });
      const box = el('div', '', 'keptFound');
      box.append(...rows);
      if (found.length > SEARCH_MOST) box.append(el('p', T.more(found.length - SEARCH_MOST), 'small'));
      status(box);
    } catch (e) {
      say(T.noSearch + textOf(e));
    }
  }

  // ---- copies of an address typed into the main box ----
  async function showCopies(address) {
    const out = $('nameStatus');
    const put = (...parts) => out.replaceChildren(...parts);
    try {
      P.pageKey(address);
    } catch (e) {
      return put(textOf(e));
    }
    put(T.lookingCopies);
    const again = button(T.keepNow, () => {
      $('keptInput').value = address;
      $('keptGo').textContent = 'Keep';
      $('keptBox').scrollIntoView?.({ behavior: 'smooth', block: 'center' });
      return keep(address, true);
    });
    try {
      const { node, reader: r } = await pages();
      const [copies] = await Promise.all([r.copiesOf(address), tipOf(node)]);
      const short = el('b', shortForm(P.pageKey(address)));
      if (copies.length) {
        const head = copies.length === 1 ? 'One kept copy' : `${copies.length} kept copies`;
        const dates = copies.slice(0, COPIES_MOST).map((c) => button(dateSaid(heightDate(c.height)), () => opener.openAddress(c.cid), 'chip'));
        put(`${head} of `, short, ': ', ...dates, ' ', again);
      } else {
        put('Nobody has kept a copy of ', short, ' yet. ', again);
      }
    } catch (e) {
      put(T.noLook + textOf(e));
    }
  }

  // ---- the kept-until heights ----
  function renderKept(info) {
    if (info && Number.isFinite(info.tip) && info.tip > tip) tip = info.tip;
    const sites = info?.sites;
    if (sites && typeof sites.forEach === 'function') sites.forEach((h, cid) => until.set(cid, Math.max(until.get(cid) ?? 0, h)));
    drawList();
  }

  async function refreshKept() {
    if (ctx.keep?.refreshKept) return ctx.keep.refreshKept();
    renderKept(await W.kept(await doors.readingNode(), opts));
  }

  function wire() {
    $('keptBox').hidden = false;
    $('keptInput').addEventListener('input', setWord);
    $('keptForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submit().catch(() => {});
    });
    bridge.listen('keep-step', (e) => {
      if (capturing && typeof e?.payload === 'string') say(e.payload);
    });
    setWord();
    clock.setTimeout(drawList, LIST_FIRST_MS);
    clock.setTimeout(() => missedRound().catch(() => {}), MISSED_FIRST_MS);
    clock.setInterval(() => missedRound().catch(() => {}), MISSED_EVERY_MS);
    // With the keep dialog, its reads and raises are drawn here too.
    ctx.keep?.onChange?.(() => renderKept(ctx.keep.kept()));
    if (!ctx.keep?.refreshKept) {
      clock.setTimeout(() => refreshKept().catch(() => {}), KEPT_FIRST_MS);
      clock.setInterval(() => refreshKept().catch(() => {}), KEPT_EVERY_MS);
    }
  }

  return {
    wire, keep, keepWaiting, dropWaiting, find, submit, showCopies, renderKept, missedRound, drawList,
    setYears: (y) => {
      years = y;
      if (waiting) drawChoice();
    },
    waiting: () => waiting,
    busy: () => busy,
  };
}
