// Site asks: what a served page asks of the person's key. Reads and proofs are answered at
// once; everything that spends coin or shows the person waits its turn for the approval
// window, unless the site was allowed and the write fits its daily budget.
import { isObject } from './page.js';

export const DAY_MS = 86_400_000;
export const BUDGET_POSTS = 4n;
export const POST_UNITS = 25_000_000n;
// What the native side waits before it answers a parked ask itself.
export const ASK_WAIT_MS = 300_000;
// Signing and submitting take a moment: an ask this close to its end is not started.
export const SEND_MARGIN_MS = 15_000;
// A send that waits for change tries again this much later.
export const CHANGE_WAIT_MS = 15_000;
export const LIVE_KEPT = 8;
export const POST_CHARS = 280;

export const T = {
  declined: 'Declined in Quorvel.',
  late: 'Nobody answered in Quorvel.',
  noKey: 'Quorvel has no key yet.',
  liveWhat:
    'People there at the same moment would see you, and what you say to them, as you. Nothing is written and nothing is spent.',
  low: "You've run low: top up to do this.",
  postTail: ". Everyone can read it, and it can't be deleted.",
  costs: (zel) => `It costs ${zel} ZEL.`,
};

const LATE = Symbol('late');
const textOf = (e) => (typeof e === 'string' ? e : e?.message ? String(e.message) : String(e ?? 'That failed.'));
const postUnits = (rules) => (rules?.newRules && rules.minFeeTx != null ? BigInt(rules.minFeeTx) : POST_UNITS);

// A spent entry in base units; entries written as a ZEL number are read to the nearest unit.
function unitsOfEntry(e) {
  if (typeof e?.units === 'string' && /^[0-9]+$/.test(e.units)) return BigInt(e.units);
  if (typeof e?.zel === 'number' && Number.isFinite(e.zel) && e.zel >= 0) return BigInt(Math.round(e.zel * 1e8));
  return 0n;
}

// What a site spent within the last day, in base units.
export function spentToday(entry, now) {
  let sum = 0n;
  for (const e of entry?.spent ?? []) if (typeof e?.at === 'number' && now - e.at < DAY_MS) sum += unitsOfEntry(e);
  return sum;
}

// A page address as people read it: host and path, without the scheme or "www.".
export function shortPage(url) {
  try {
    const u = new URL(String(url));
    const path = u.pathname === '/' ? '' : u.pathname.replace(/\/+$/, '');
    const s = u.host.replace(/^www\./, '') + path;
    return Array.from(s).length > 60 ? Array.from(s).slice(0, 59).join('') + '…' : s;
  } catch {
    return String(url ?? '');
  }
}

const cutChars = (s, n) => Array.from(s).slice(0, n).join('');

function siteAsk(p) {
  if (!isObject(p)) return null;
  const id = Number(p.id);
  if (!Number.isSafeInteger(id) || id < 0) return null;
  return { id, kind: String(p.kind ?? 'write'), site: String(p.site ?? ''), body: p.body };
}

export function makeAsks(ctx) {
  const { bridge, net, store, doc, $, fetch: fetchFn, wallet, topup, doors } = ctx;
  // The wallet asks and the page records are the client's namespaces.
  const W = net.wallet;
  const P = net.pages;
  const clock = ctx.clock ?? globalThis;
  const now = ctx.now ?? (() => Date.now());
  const lookup = ctx.lookup ?? (async () => null);
  let waitMs = ASK_WAIT_MS;

  // Asks waiting for the person, each with the time it came; the sites take turns, so that
  // a flood from one can't keep another's ask from being seen before its time is up.
  const queue = [];
  const turns = [];
  let serving = null;
  let running = false;
  let replyTo = null;
  const tried = new Set();

  const margin = () => Math.min(SEND_MARGIN_MS, Math.floor(waitMs / 10));
  const isLate = (entry) => now() >= entry.until - margin();

  const answer = (id, ok, error) =>
    bridge.invoke('answer_ask', ok !== undefined && ok !== null ? { id, ok } : { id, error: error ?? T.declined }).catch(() => {});

  const api = (node) => net.nodeApi(node, { fetch: fetchFn });

  async function keyOf() {
    let w = wallet.wallet();
    if (!w) {
      await wallet.loadWallet();
      w = wallet.wallet();
    }
    if (!w?.key) throw new Error(T.noKey);
    return w;
  }

  // ---- answered at once ----

  // Records are read for the network the window is on: their writers are known by their signatures.
  const readOpts = { fetch: fetchFn, ...(ctx.network ? { network: ctx.network } : {}) };

  async function talkRead(a) {
    const body = isObject(a.body) ? a.body : {};
    if (body.mute !== undefined && body.mute !== null) {
      const muted = new Set((store.get('quorvel.muted') ?? []).map(String));
      muted.add(String(body.mute).toLowerCase());
      store.set('quorvel.muted', [...muted]);
      return answer(a.id, { ok: true });
    }
    try {
      let me = '';
      try {
        me = (await keyOf()).address.toLowerCase();
      } catch {
        /* reading needs no key */
      }
      const node = await doors.readingNode();
      const url = String(body.url ?? '');
      const [posts, copies, tip] = await Promise.all([
        P.talkOf(node, url, readOpts),
        P.copiesOf(node, url, readOpts).catch(() => []),
        api(node).tip(),
      ]);
      const shown = (store.get('quorvel.names') ?? [])[0] ?? '';
      const contacts = store.get('quorvel.contacts') ?? {};
      for (const p of posts) {
        const by = String(p.by).toLowerCase();
        const pair = `${by} ${p.claim}`;
        if (!p.claim || by === me || contacts[by] === p.claim || tried.has(pair)) continue;
        tried.add(pair);
        let found = null;
        try {
          found = await lookup(p.claim, {});
        } catch {
          found = null;
        }
        if (!found) tried.delete(pair);
        else if (String(found.owner ?? '').toLowerCase() === by) contacts[by] = p.claim;
      }
      store.set('quorvel.contacts', contacts);
      const muted = new Set(store.get('quorvel.muted') ?? []);
      const heights = new Map(copies.map((c) => [c.cid, c.height]));
      const when = (height) => {
        const d = W.heightToDate(height, tip, now());
        if (now() - d.getTime() < DAY_MS) return d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
        const old = now() - d.getTime() >= 300 * DAY_MS;
        return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short', ...(old ? { year: 'numeric' } : {}) });
      };
      const said = posts
        .filter((p) => !muted.has(String(p.by).toLowerCase()))
        .map((p) => {
          const by = String(p.by).toLowerCase();
          const copyHeight = heights.get(p.copy);
          return {
            by: p.by,
            text: p.text,
            copy: p.copy,
            name: by === me ? shown : contacts[by] === p.claim ? p.claim : '',
            friendly: typeof net.friendlyName === 'function' ? net.friendlyName(by) : '',
            when: when(p.height),
            copyWhen:
              copyHeight == null
                ? ''
                : W.heightToDate(copyHeight, tip, now()).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' }),
          };
        });
      let page = '';
      try {
        page = shortPage(P.pageKey(url));
      } catch {
        page = shortPage(url);
      }
      return answer(a.id, { me, room: P.talkRoom(a.site, shown), page, said });
    } catch (e) {
      return answer(a.id, null, textOf(e));
    }
  }

  async function proveAt(a) {
    try {
      const w = await keyOf();
      return answer(a.id, W.prove(w.key, a.body?.authHash));
    } catch (e) {
      return answer(a.id, null, textOf(e));
    }
  }

  // ---- the queue ----

  function onSiteAsk(payload) {
    const a = siteAsk(payload);
    if (!a) return;
    if (a.kind === 'talk' && !(isObject(a.body) && a.body.text !== undefined && a.body.text !== null)) return void talkRead(a);
    if (a.kind === 'prove') return void proveAt(a);
    const at = now();
    queue.push({ ...a, at, until: at + waitMs });
    if (!turns.includes(a.site) && a.site !== serving) turns.push(a.site);
    pump();
  }

  // The oldest ask of the site whose turn it is; once answered, that site goes behind the
  // sites that came meanwhile.
  function next() {
    if (serving !== null && queue.some((e) => e.site === serving) && !turns.includes(serving)) turns.push(serving);
    serving = null;
    while (turns.length) {
      const site = turns.shift();
      const i = queue.findIndex((e) => e.site === site);
      if (i < 0) continue;
      serving = site;
      return queue.splice(i, 1)[0];
    }
    return null;
  }

  function dropLate() {
    for (let i = queue.length - 1; i >= 0; i -= 1) {
      // The native side has answered it already: it is never shown nor signed.
      if (isLate(queue[i])) queue.splice(i, 1);
    }
  }

  async function pump() {
    if (running) return;
    running = true;
    try {
      for (;;) {
        dropLate();
        const entry = next();
        if (!entry) break;
        try {
          await handle(entry);
        } catch (e) {
          await answer(entry.id, null, textOf(e));
        }
      }
    } finally {
      running = false;
    }
  }

  // Puts the question in the approval window and waits for the reply, or for the ask's end.
  async function question(entry, q) {
    if (isLate(entry)) return LATE;
    const waiting = new Promise((resolve) => {
      replyTo = { id: entry.id, resolve };
    });
    let timer = null;
    const ending = new Promise((resolve) => {
      timer = clock.setTimeout(() => resolve(LATE), Math.max(0, entry.until - margin() - now()));
    });
    const more = queue.length;
    const shownQ = { id: entry.id, ...q };
    // A site that sent many: the person sees how many more wait.
    if (more) shownQ.balance = [q.balance, `${more} more ${more === 1 ? 'ask waits' : 'asks wait'}.`].filter(Boolean).join(' ');
    try {
      await bridge.invoke('show_ask', { ask: shownQ });
    } catch {
      replyTo = null;
      clock.clearTimeout?.(timer);
      return { allow: false };
    }
    const r = await Promise.race([waiting, ending]);
    clock.clearTimeout?.(timer);
    replyTo = null;
    if (r === LATE) {
      // The window is told: its question is gone, and nothing pressed there counts.
      bridge.invoke('ask_reply', { reply: { id: entry.id, allow: false, gone: true } }).catch(() => {});
      return LATE;
    }
    return r;
  }

  function onReply(e) {
    const p = isObject(e?.payload) ? e.payload : {};
    if (!replyTo) return;
    if (p.closed !== true && p.id !== replyTo.id) return;
    const r = replyTo;
    replyTo = null;
    r.resolve(p);
  }

  async function handle(entry) {
    const w = await keyOf();
    if (entry.kind === 'live') return live(entry, w);
    return write(entry, w);
  }

  async function live(entry, w) {
    const body = isObject(entry.body) ? entry.body : {};
    // Refused before anyone is asked: a topic or a key that isn't one.
    W.liveGrant(w.key, body.topic, body.pub, now());
    const all = store.get('quorvel.live') ?? {};
    const listed = Array.isArray(all[entry.site]) && all[entry.site].includes(body.topic);
    if (!listed) {
      const r = await question(entry, {
        title: `${entry.site} asks to show that you're there`,
        what: T.liveWhat,
        balance: `Its live channel: ${body.topic}`,
        short: false,
        always: `Don't ask again for ${entry.site}`,
      });
      if (r === LATE) return;
      if (r.allow !== true) return answer(entry.id, null, T.declined);
      if (r.always === true) {
        const list = (Array.isArray(all[entry.site]) ? all[entry.site] : []).filter((t) => t !== body.topic);
        list.push(body.topic);
        all[entry.site] = list.slice(-LIVE_KEPT);
        store.set('quorvel.live', all);
        drawAllowed();
      }
      if (isLate(entry)) return;
    }
    return answer(entry.id, W.liveGrant(w.key, body.topic, body.pub, now()));
  }

  async function write(entry, w) {
    const body = isObject(entry.body) ? entry.body : {};
    const post = entry.kind === 'talk';
    const node = await doors.readingNode();
    const reader = api(node);
    let rules = null;
    try {
      rules = await reader.rules();
    } catch {
      rules = null;
    }
    let ask;
    if (post) {
      const tip = await reader.tip();
      const shown = (store.get('quorvel.names') ?? [])[0] ?? '';
      ask = P.talkAsk(String(body.url ?? ''), entry.site, shown, String(body.text ?? ''), tip);
    } else {
      ask = W.readAsk(body);
    }
    let p = ask;
    try {
      p = W.priced(ask, rules);
    } catch {
      p = ask;
    }
    // Exact units: the budget's edge must not move with rounding.
    const cost = p.fee + p.burn + (p.pay ? p.pay.value : 0n);
    const keep = W.isKeep(ask);
    const budget = BUDGET_POSTS * postUnits(rules);
    const allowed = store.get('quorvel.allowed') ?? {};
    const free = isObject(allowed[entry.site]) && !keep && spentToday(allowed[entry.site], now()) + cost <= budget;

    if (!free) {
      const bal = wallet.balance();
      const short = typeof bal === 'bigint' && bal < cost;
      const text = String(body.text ?? '').trim();
      const r = await question(entry, {
        title: post
          ? `Post about ${shortPage(body.url)}`
          : keep
            ? `${entry.site} asks to keep a site up`
            : `${entry.site} asks to write`,
        what: post ? `“${cutChars(text, POST_CHARS)}”${T.postTail}` : W.describe(ask, rules),
        // The window shows it on a line of its own, which nothing the site wrote can move.
        cost: T.costs(net.zelText(cost)),
        balance: typeof bal !== 'bigint' ? '' : short ? T.low : `You have enough for about ${topup.postsSaid(bal)}.`,
        short,
        always: keep || post ? '' : `Allow ${entry.site} without asking, up to ${topup.postsSaid(budget)}' worth a day`,
      });
      if (r === LATE) return;
      if (r.add === true) {
        topup.openAdd();
        return answer(entry.id, null, `Not enough ZEL: this needs ${net.zelText(cost)} ZEL. Topping up in Quorvel.`);
      }
      if (r.allow !== true) return answer(entry.id, null, T.declined);
      if (r.always === true && !keep && !post) {
        const list = store.get('quorvel.allowed') ?? {};
        list[entry.site] = { since: now(), spent: [] };
        store.set('quorvel.allowed', list);
        drawAllowed();
      }
    }
    // An ask whose time is up has been answered by the native side: it is never sent.
    if (isLate(entry)) return;
    // Before each wait for change: a try after the wait must still be in time. The page's
    // retry of a write whose answer was lost is asked about before it is sent again.
    let txid;
    let unsure = false;
    try {
      txid = await wallet.send(
        node,
        w.key,
        ask,
        () => {
          if (now() + CHANGE_WAIT_MS >= entry.until - margin()) throw new Error(T.late);
        },
        // the same ask sent again by the page has the same hash
        { lost: `ask:${entry.site}:${net.recordHash({ kind: entry.kind, body: entry.body ?? null })}` },
      );
    } catch (e) {
      if (e?.code !== 'OUTCOME_UNKNOWN' || !e.detail?.txid) throw e;
      // It may have gone out: the page is told its id, not a refusal, and that it isn't sure.
      txid = String(e.detail.txid).toLowerCase().replace(/^0x/, '');
      unsure = true;
    }
    // A write that may have gone out counts against the site's day too.
    const list = store.get('quorvel.allowed') ?? {};
    if (isObject(list[entry.site])) {
      const t = now();
      const spent = (list[entry.site].spent ?? []).filter((e) => typeof e?.at === 'number' && t - e.at < DAY_MS);
      spent.push({ at: t, units: cost.toString() });
      list[entry.site] = { ...list[entry.site], spent };
      store.set('quorvel.allowed', list);
    }
    await answer(entry.id, unsure ? { txid, unsure: true } : { txid });
    clock.setTimeout(() => Promise.resolve(wallet.showBalance?.()).catch(() => {}), 3000);
  }

  // ---- the row in the key's settings ----

  function drawAllowed() {
    const box = $('allowedRow');
    const list = $('allowedList');
    if (!box || !list) return;
    const allowed = store.get('quorvel.allowed') ?? {};
    const live = store.get('quorvel.live') ?? {};
    const rows = [
      ...Object.keys(allowed).map((site) => [site, 'quorvel.allowed']),
      ...Object.keys(live)
        .filter((site) => Array.isArray(live[site]) && live[site].length)
        .map((site) => [`${site}, to show you're there`, 'quorvel.live', site]),
    ];
    const parts = [];
    rows.forEach(([label, key, site = label], i) => {
      if (i) parts.push(doc.createTextNode(', '));
      parts.push(doc.createTextNode(`${label} `));
      const stop = doc.createElement('a');
      stop.href = '#';
      stop.textContent = 'stop';
      stop.addEventListener('click', (e) => {
        e.preventDefault?.();
        const all = store.get(key) ?? {};
        delete all[site];
        store.set(key, all);
        drawAllowed();
      });
      parts.push(stop);
    });
    list.replaceChildren(...parts);
    box.hidden = rows.length === 0;
  }

  bridge.listen('site-ask', (e) => onSiteAsk(e?.payload));
  bridge.listen('ask-reply', onReply);
  drawAllowed();

  return {
    drawAllowed,
    onSiteAsk,
    waiting: () => queue.length,
    // Test runs shorten the native side's wait and tell the window the same.
    useDeadline(ms) {
      waitMs = ms;
    },
  };
}
