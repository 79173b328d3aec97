// The keep dialog: keeping a site up on the doors for years, from a tile's hourglass, a kept
// page or Discover; and the kept-until heights it reads, which the tiles, Discover and the kept
// pages draw.
import { isObject } from './page.js';
import { isShortage } from './topup.js';

export const KEPT_FIRST_MS = 2_000;
export const KEPT_EVERY_MS = 600_000;
export const KEPT_AGAIN_MS = 130_000;
export const BALANCE_AFTER_MS = 3_000;
const YEAR_UNITS = 25_000_000n;
const YEAR_BLOCKS = 262_800;
const bare = (txid) => String(txid ?? '').toLowerCase().replace(/^0x/, '');

// The choices from the first year counted: 1, 10, 25 and up to 2100, without repeats.
export function keepChoices(firstYear) {
  const years = [...new Set([1, 10, 25, Math.max(1, 2100 - firstYear)])];
  return years.map((n) => {
    const endYear = firstYear + n;
    return { years: n, endYear, label: endYear === 2100 ? 'Until 2100' : n === 1 ? '1 year' : `${n} years` };
  });
}

// What a keep of `years` costs, in units: a quarter ZEL a year, and a post under the new rules.
export const keepCost = (years, rules, postUnits) => BigInt(years) * YEAR_UNITS + (rules?.newRules ? postUnits : 0n);

/**
 * ctx: { $, doc, net, doors, clock, wallet, topup }. Drawing hooks are added with `onChange`.
 */
export function makeKeep(ctx) {
  const { $, net, doors, clock, wallet, topup } = ctx;
  const now = ctx.now ?? (() => Date.now());
  const readers = new Map();
  const listeners = [];
  let kept = { tip: 0, sites: new Map() };
  let current = null; // { cid, title, forget, choices, chosen }
  // Keeps whose answer was lost, by site: their id and years, for the words once the node has one.
  const unsure = new Map();

  const readerOf = (base) => {
    let r = readers.get(base);
    if (!r) readers.set(base, (r = net.keptReader(net.nodeApi(base))));
    return r;
  };
  const changed = () => {
    for (const fn of listeners) {
      try {
        fn();
      } catch {
        /* one section's drawing never stops another's */
      }
    }
  };

  async function refreshKept() {
    try {
      const r = await readerOf(await doors.readingNode())();
      // What this window wrote a moment ago stays until the network has it.
      for (const [cid, h] of kept.sites) if (!(r.sites.get(cid) >= h)) r.sites.set(cid, h);
      kept = r;
      changed();
    } catch {
      /* failures are ignored: the next round tries again */
    }
    if (current) draw();
  }

  const untilHeight = (cid) => {
    const h = kept.sites.get(cid);
    return h > kept.tip ? h : null;
  };
  const dateOf = (h) => net.wallet.heightToDate(h, kept.tip, now());
  // The kept-until as month and year, or null.
  const until = (cid) => {
    const h = untilHeight(cid);
    return h ? net.wallet.monthYear(dateOf(h)) : null;
  };

  function draw() {
    const { cid, title } = current;
    const h = untilHeight(cid);
    const first = h ? dateOf(h).getFullYear() : new Date(now()).getFullYear();
    current.choices = keepChoices(first);
    current.chosen ??= 1;
    if (current.chosen >= current.choices.length) current.chosen = current.choices.length - 1;
    $('keepHead').textContent = `Keep ${title} up`;
    $('keepNow').textContent = h ? `Kept up until ${until(cid)}.` : 'Nobody keeps it up yet: it stays only while a name points to it.';
    const box = $('keepChoices');
    box.replaceChildren(
      ...current.choices.map((c, i) => {
        const b = ctx.doc.createElement('button');
        b.type = 'button';
        b.className = 'chip';
        b.textContent = c.label;
        b.setAttribute('aria-pressed', String(i === current.chosen));
        b.addEventListener('click', () => {
          current.chosen = i;
          draw();
        });
        return b;
      }),
    );
    const c = current.choices[current.chosen];
    const cost = keepCost(c.years, wallet.rules?.(), wallet.postUnits?.() ?? YEAR_UNITS);
    const have = wallet.balance?.();
    $('keepCost').textContent =
      `Until ${c.endYear}, for ${topup.postsSaid(cost)}' worth` +
      (typeof have === 'bigint' ? ` (you have about ${topup.postsSaid(have)} left)` : '') +
      ". Nobody is paid for this: it's set aside for good, so keeping a site up makes nobody money.";
    $('keepForget').hidden = !current.forget;
  }

  function open({ cid, title, forget = null }) {
    current = { cid, title, forget, chosen: 1, armed: false };
    $('keepSaid').replaceChildren();
    $('keepForget').textContent = 'Forget it on this computer';
    $('keepGo').disabled = false;
    draw();
    const dlg = $('keepDlg');
    if (!dlg.open) dlg.showModal?.() ?? dlg.setAttribute('open', '');
  }

  function close() {
    const dlg = $('keepDlg');
    if (dlg.open) dlg.close?.() ?? dlg.removeAttribute('open');
    current = null;
  }

  const say = (text, ...more) => $('keepSaid').replaceChildren(text, ...more);

  async function keepIt() {
    if (!current) return;
    const { cid } = current;
    const c = current.choices[current.chosen];
    const go = $('keepGo');
    go.disabled = true;
    say('Keeping it…');
    try {
      const w = wallet.wallet();
      if (!w) throw new Error('Make your key first: it pays for this.');
      const node = await doors.readingNode();
      const tip = Number(await net.nodeApi(node).tip());
      // A keep whose answer was lost is asked about before another is paid for.
      const txid = await wallet.send(node, w.key, net.wallet.keepAsk(cid, c.years, tip, wallet.rules?.() ?? null), null, { lost: `keep-up:${cid}` });
      const was = unsure.get(cid);
      unsure.delete(cid);
      const years = was && bare(was.txid) === bare(txid) ? was.years : c.years;
      const to = Math.max(kept.sites.get(cid) ?? 0, tip) + years * YEAR_BLOCKS;
      kept.sites.set(cid, to);
      if (tip > kept.tip) kept.tip = tip;
      say(`Done. It's kept up until ${dateOf(to).getFullYear()}.`);
      changed();
      if (current?.cid === cid) draw();
      clock.setTimeout(() => refreshKept(), KEPT_AGAIN_MS);
      clock.setTimeout(() => wallet.showBalance?.(), BALANCE_AFTER_MS);
    } catch (e) {
      const lostId = e?.code === 'OUTCOME_UNKNOWN' ? e.detail?.txid : null;
      if (lostId && bare(unsure.get(cid)?.txid) !== bare(lostId)) unsure.set(cid, { txid: lostId, years: c.years });
      if (isShortage(e)) {
        const b = ctx.doc.createElement('button');
        b.type = 'button';
        b.textContent = 'Top up';
        b.addEventListener('click', () => topup.openAdd?.());
        say("You don't have enough left for that many years. ", b);
      } else say(String(e?.message ?? e));
    } finally {
      go.disabled = false;
    }
  }

  function forgetPress() {
    if (!current?.forget) return;
    if (!current.armed) {
      current.armed = true;
      $('keepForget').textContent = 'Sure? Forget it';
      return;
    }
    const run = current.forget;
    close();
    run();
  }

  function wire() {
    $('keepGo').addEventListener('click', () => keepIt().catch(() => {}));
    $('keepClose').addEventListener('click', close);
    $('keepForget').addEventListener('click', (e) => {
      e.preventDefault();
      forgetPress();
    });
    clock.setTimeout(() => refreshKept(), KEPT_FIRST_MS);
    clock.setInterval(() => refreshKept(), KEPT_EVERY_MS);
  }

  // A keep written elsewhere (the kept pages): its height shows at once, until the network has it.
  function raise(cid, h) {
    if (!(h > (kept.sites.get(cid) ?? 0))) return;
    kept.sites.set(cid, h);
    changed();
  }

  return {
    wire, open, close, keepIt, refreshKept, raise, until, untilHeight, kept: () => kept,
    onChange: (fn) => listeners.push(fn),
    isOpen: () => isObject(current),
  };
}
