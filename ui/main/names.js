// Names in the main window: getting one (commit, reveal, finalize, a step every 30 seconds
// while the window is open, kept in local storage across restarts), renewing one, the name
// card, and the one name the person is shown by.
import { isObject, NOT_SENT } from './page.js';
import { isShortage } from './topup.js';

export const REG_KEY = 'quorvel.reg';
export const NAMES_KEY = 'quorvel.names';
export const SHOWN_KEY = 'quorvel.shownAs';
export const STEP_MS = 30_000;
export const LOW_MS = 120_000;
export const RESUME_MS = 4_000;
export const RESTART_MS = 5_000;
export const NEXT_MS = 1_000;
export const LAND_WITHIN_MS = 40 * 60_000;
export const SHOWN_FOR_MS = 3_600_000;
export const DUE_FIRST_MS = 20_000;
export const DUE_EVERY_MS = 12 * 3_600_000;
export const DUE_BLOCKS = 60 * 720;
export const CARD_AFTER_MS = 1_500;
export const REVEAL_BY = 8;
export const FINALIZE_FROM = 11;
export const FINALIZE_BY = 26;
const EPOCH = 30;
const OLD_POST = 25_000_000n;

export const NAME_RULE = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/;
export const BAD_NAME = 'Names are letters, digits and dashes.';
const INVITE = 'So people can find you and write to you. You can put a site on it too, whenever you like.';

// The name as typed: trimmed, lower-cased, less a trailing ".zel"; null when it breaks the rule.
export function nameOf(text) {
  const n = String(text ?? '').trim().toLowerCase().replace(/\.zel$/, '');
  return NAME_RULE.test(n) ? n : null;
}

// What a step waits for, in words and numbers; pure, so the heights can be checked alone.
export function finalizeWait(commitH, tip) {
  if (tip > commitH + FINALIZE_BY) return { late: true };
  if (tip < commitH + FINALIZE_FROM) return { minutes: Math.max(1, (commitH + FINALIZE_FROM - tip) * 2) };
  return { now: true };
}
export const revealTooLate = (commitH, tip) => tip + 1 > commitH + REVEAL_BY;
export const landedTooLate = (commitH, height) => height > commitH + REVEAL_BY;
export const renewDue = (paidThroughEpoch, tip) => paidThroughEpoch * EPOCH - tip <= DUE_BLOCKS;

// A colour for a text with no picture: a 32-bit rolling hash of its characters as the hue.
export function tint(text) {
  let h = 0;
  for (const ch of String(text)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return `hsl(${h % 360}, 45%, 52%)`;
}

const bare = (t) => String(t ?? '').toLowerCase().replace(/^0x/, '');
const messageOf = (e) => String(e?.message ?? e);

/**
 * ctx: { $, doc, net, store, clock, now, doors, wallet, topup, network, fetch,
 *        onPointed(name, cid) — the publish flow takes over a site pointed by this key }.
 */
export function makeNames(ctx) {
  const { $, doc, net, store, clock, doors, wallet, topup } = ctx;
  const now = ctx.now ?? (() => Date.now());
  const newSalt = ctx.newSalt ?? net.newSalt;
  const opts = { network: ctx.network, fetch: ctx.fetch };
  let timer = null;
  let running = false;
  let card = { name: null, fee: null, asking: false };
  let mine = { read: false, failed: false, names: [], shown: null };
  let meOpen = false;
  let meBusy = false;
  let meChosen = null;
  // What is said of the pending choice while its write's outcome isn't known.
  let meUnsure = null;
  let cardGetting = false;

  // ---- the status line under the sites
  function say(text, button = null) {
    const el = $('regStatus');
    el.replaceChildren(text);
    if (button) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = button.label;
      b.addEventListener('click', button.run);
      el.append(' ', b);
    }
    el.hidden = !text;
  }
  const topUp = { label: 'Top up', run: () => topup?.openAdd() };

  const reg = () => {
    const r = store.get(REG_KEY);
    return isObject(r) && typeof r.name === 'string' ? r : null;
  };
  const keep = (r) => store.set(REG_KEY, r);
  const myNames = () => (Array.isArray(store.get(NAMES_KEY)) ? store.get(NAMES_KEY).filter((n) => typeof n === 'string') : []);
  function addName(name, first = false) {
    const list = myNames().filter((n) => n !== name);
    store.set(NAMES_KEY, first ? [name, ...list] : [...list, name]);
  }

  function schedule(ms) {
    if (timer !== null) clock.clearTimeout?.(timer);
    timer = clock.setTimeout(() => {
      timer = null;
      regTick().catch(() => {});
    }, ms);
  }

  const api = (node) => net.nodeApi(node, { fetch: ctx.fetch });

  async function postUnits(node) {
    try {
      const rules = await net.wallet.rulesAt(node, { fetch: ctx.fetch });
      return rules?.newRules ? BigInt(rules.minFeeTx) : OLD_POST;
    } catch {
      return OLD_POST;
    }
  }
  const feeUnits = (name, tip) => net.yearFee(name, Number(tip) + EPOCH);

  // Sends one paid step. The id is stored before the node sees it; a step that already holds an
  // id asks the node first, and a known one is not paid again.
  async function paid(node, w, ask, field, r) {
    if (r[field]) {
      if (await net.wallet.txKnown(node, w.address, r[field], opts)) return r[field];
    }
    const txid = await wallet.send(node, w.key, ask, null, {
      beforeSubmit: (id) => keep({ ...r, [field]: id }),
    });
    return bare(txid) === bare(r[field] ?? '') ? r[field] : txid;
  }

  function restart(r, why) {
    if ((r.tries ?? 0) >= 1) {
      keep(null);
      say(`${why} Getting ${r.name} stopped here; nothing more is spent. Try again later.`);
      renderMyName();
      return;
    }
    keep({ name: r.name, cid: r.cid ?? null, salt: newSalt(), step: 'commit', at: now(), tries: (r.tries ?? 0) + 1 });
    say(`${why} Trying once more.`);
    schedule(RESTART_MS);
  }

  // One step of the registration; it schedules the next.
  async function regTick() {
    if (running) return;
    const r = reg();
    if (!r) return;
    running = true;
    let next = STEP_MS;
    try {
      next = await step(r);
    } catch (e) {
      if (isShortage(e)) {
        say(`Getting ${r.name} paused: you've run low.`, topUp);
        next = LOW_MS;
      } else {
        say(`Getting ${r.name}: ${messageOf(e)} Quorvel keeps trying.`);
        next = STEP_MS;
      }
    } finally {
      running = false;
    }
    if (next !== null && reg()) schedule(next);
  }

  async function step(r) {
    const node = await doors.readingNode();
    const w = wallet.wallet();
    if (!w) throw new Error("Quorvel's key isn't loaded yet.");
    const me = w.address.toLowerCase();
    const tip = await api(node).tip();
    const name = r.name;
    switch (r.step) {
      case 'commit': {
        // The last step pays the yearly fee: without where it goes, the first two would be
        // spent on a name that can never be finished.
        if (!ctx.network?.treasury) {
          keep(null);
          say(`Getting ${name} stopped before it began: this copy of Quorvel doesn't know where the name service takes its fees, so nothing is spent.`);
          renderMyName();
          return null;
        }
        say(`Getting ${name}: step 1 of 3, a sealed claim…`);
        const txid = await paid(node, w, net.wallet.commitAsk(name, r.salt, me, tip), 'commitTx', r);
        keep({ ...reg(), step: 'committed', commitTx: txid, at: now() });
        return STEP_MS;
      }
      case 'committed': {
        const h = await net.wallet.txHeight(node, me, r.commitTx, opts);
        if (h) {
          keep({ ...r, step: 'reveal', commitH: h, at: now() });
          return NEXT_MS;
        }
        if (now() - r.at > LAND_WITHIN_MS) return restart(r, "The first step didn't go through."), null;
        say(`Getting ${name}: step 1 of 3, waiting for it to land…`);
        return STEP_MS;
      }
      case 'reveal': {
        if (revealTooLate(r.commitH, tip)) return restart(r, 'Step 2 came too late.'), null;
        say(`Getting ${name}: step 2 of 3, claiming it…`);
        const txid = await paid(node, w, net.wallet.revealAsk(name, r.salt, tip), 'revealTx', r);
        keep({ ...reg(), step: 'revealed', revealTx: txid, at: now() });
        return STEP_MS;
      }
      case 'revealed': {
        const h = await net.wallet.txHeight(node, me, r.revealTx, opts);
        if (h && landedTooLate(r.commitH, h)) return restart(r, 'Step 2 landed too late.'), null;
        if (h) {
          keep({ ...r, step: 'finalize', at: now() });
          return NEXT_MS;
        }
        if (tip > r.commitH + REVEAL_BY) return restart(r, "Step 2 didn't land in time."), null;
        say(`Getting ${name}: step 2 of 3, waiting for it to land…`);
        return STEP_MS;
      }
      case 'finalize': {
        const wait = finalizeWait(r.commitH, tip);
        if (wait.late) return restart(r, "The last step's time ran out."), null;
        if (wait.minutes) {
          say(`Getting ${name}: step 3 of 3 in about ${wait.minutes} minutes, once nobody can claim it first.`);
          return STEP_MS;
        }
        // A finalize already handed to the node is waited for, never paid again.
        if (r.finalTx && (await net.wallet.txKnown(node, me, r.finalTx, opts))) {
          keep({ ...r, step: 'finalized', at: now() });
          return NEXT_MS;
        }
        const entry = await net.wallet.reservation(node, name, r.commitH, tip, opts);
        let ask;
        try {
          ask = net.wallet.finalizeAsk(name, r.salt, entry, me, r.commitH, tip, ctx.network);
        } catch (e) {
          if (e?.code !== 'FINALIZE_UNSAFE') throw e;
          const why = String(e.detail ?? e.message);
          if (why.includes('earlier committer')) {
            keep(null);
            say(`Someone else claimed ${name} a moment before you did, so it's theirs. Nothing was paid for the name. Try another one.`);
            renderMyName();
            return null;
          }
          if (why.includes('already registered')) {
            keep({ ...r, step: 'finalized', at: now() });
            return NEXT_MS;
          }
          if (why.includes('no reservation')) {
            say(`Getting ${name}: step 3 of 3, waiting for the network to show step 2…`);
            return STEP_MS;
          }
          throw e;
        }
        const txid = await paid(node, w, ask, 'finalTx', r);
        keep({ ...reg(), step: 'finalized', finalTx: txid, at: now() });
        say(`Getting ${name}: step 3 of 3, paying for the year…`);
        return STEP_MS;
      }
      case 'finalized':
      case 'point': {
        let entry = null;
        try {
          entry = await net.wallet.reservation(node, name, r.commitH, tip, opts);
        } catch {
          entry = null;
        }
        if (!entry || entry.pending || String(entry.owner).toLowerCase() !== me) {
          say(`Getting ${name}: step 3 of 3, waiting for it to land…`);
          return STEP_MS;
        }
        addName(name);
        if (r.cid) {
          say(`✓ ${name} is yours. Putting your site there…`);
          // The point is a paid step too: kept with its id until the node has it.
          const pr = { ...r, step: 'point' };
          keep(pr);
          await paid(node, w, net.wallet.pointAsk(name, entry.profile ?? {}, r.cid, tip), 'pointTx', pr);
          keep(null);
          ctx.onPointed?.(name, r.cid);
          say(`✓ ${name} is yours, for a year. Putting your site up there…`);
        } else {
          keep(null);
          say(`✓ ${name} is yours, for a year.`);
        }
        renderMyName();
        loadMine().then(renderMe, () => {});
        clock.setTimeout(() => wallet.showBalance?.(), 3_000);
        return null;
      }
      default:
        keep(null);
        return null;
    }
  }

  function startName(name, cid = null) {
    // A registration that can't be kept could never be carried across a reload: nothing goes out.
    if (keep({ name, cid: cid ?? null, salt: newSalt(), step: 'commit', at: now() }) === false) {
      say(`Getting ${name}: ${NOT_SENT}`);
      return Promise.resolve(null);
    }
    renderMyName();
    if (timer !== null) clock.clearTimeout?.(timer);
    timer = null;
    return regTick();
  }

  // ---- renewal
  async function namesDue() {
    if (reg()) return null;
    const node = await doors.readingNode();
    const w = wallet.wallet();
    const me = String(w?.address ?? '').toLowerCase();
    const tip = await api(node).tip();
    const list = await doors.doorList().catch(() => []);
    for (const name of myNames()) {
      let found;
      try {
        found = await net.lookup(name, { doors: list });
      } catch {
        continue;
      }
      if (!found || String(found.owner ?? '').toLowerCase() !== me || !me) continue;
      if (typeof found.until !== 'number') continue;
      if (!renewDue(found.until, tip)) continue;
      const end = found.until * EPOCH;
      const month = net.wallet.monthYear(net.wallet.heightToDate(end, tip, now()));
      const fee = feeUnits(name, tip);
      const el = $('regStatus');
      say(`${name} is yours until ${month}.`, {
        label: `Add a year (${topup.postsSaid(fee)}' worth)`,
        run: () => renew(name).catch(() => {}),
      });
      el.hidden = false;
      return name;
    }
    return null;
  }

  // A press while its renewal is going out pays for nothing more.
  const renewing = new Set();
  async function renew(name) {
    if (renewing.has(name)) return;
    renewing.add(name);
    try {
      const node = await doors.readingNode();
      const w = wallet.wallet();
      const tip = await api(node).tip();
      // A renewal whose answer was lost is asked about before another year is paid.
      await wallet.send(node, w.key, net.wallet.renewAsk(name, tip, ctx.network), null, { lost: `renew:${name}` });
      say(`✓ ${name} has another year.`);
      clock.setTimeout(() => wallet.showBalance?.(), 3_000);
    } catch (e) {
      if (isShortage(e)) say("You don't have enough left for that.", topUp);
      else say(messageOf(e));
    } finally {
      renewing.delete(name);
    }
  }

  // ---- the name card
  function cardSays(text, button = null) {
    const el = $('myNameSaid');
    el.replaceChildren(text);
    if (button) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = button.label;
      b.addEventListener('click', button.run);
      el.append(' ', b);
    }
  }

  async function submitCard() {
    const name = nameOf($('myName').value);
    if (!name) return cardSays(BAD_NAME);
    const node = await doors.readingNode();
    if (card.name === name && card.fee !== null) {
      const post = await postUnits(node);
      const need = card.fee + 4n * post;
      const have = wallet.balance?.();
      if (typeof have === 'bigint' && have < need) {
        return cardSays(`That needs about ${topup.postsSaid(need)}' worth, and you have about ${topup.postsSaid(have)} left.`, topUp);
      }
      card = { name: null, fee: null, asking: card.asking };
      $('myNameGo').textContent = 'Check';
      return startName(name, null);
    }
    card = { name, fee: null, asking: card.asking };
    $('myNameGo').textContent = 'Check';
    cardSays(`Looking up ${name}…`);
    try {
      const list = await doors.doorList().catch(() => []);
      const found = await net.lookup(name, { doors: list });
      const me = String(wallet.wallet()?.address ?? '').toLowerCase();
      if (found?.owner && me && String(found.owner).toLowerCase() === me) {
        addName(name);
        return renderMyName();
      }
      if (found?.free) {
        const tip = await api(node).tip();
        const fee = feeUnits(name, tip);
        const post = await postUnits(node);
        card = { name, fee, asking: card.asking };
        $('myNameGo').textContent = `Get ${name}`;
        return cardSays(
          `${name} is free. Make it yours for a year, for about ${topup.postsSaid(fee + 3n * post)}' worth. It takes about 25 minutes while Quorvel is open.`,
        );
      }
      if (found?.owner) return cardSays(`${name} is taken. Try another.`);
      cardSays(found?.why || `${name} can't be had just now.`);
    } catch (e) {
      cardSays(messageOf(e));
    }
  }

  function renderMyName() {
    const r = reg();
    const names = myNames();
    const first = names[0] ?? null;
    $('nameCard').hidden = Boolean(first) && !card.asking && !r;
    $('myNameForm').hidden = Boolean(r);
    // The card says a registration is under way only while one is: once it ends (done,
    // stopped or lost) it asks again, and the status line tells how it ended.
    if (r) cardSays(`Getting ${r.name}. It takes about 25 minutes while Quorvel is open; you can keep using it meanwhile.`);
    else if (cardGetting) cardSays(INVITE);
    cardGetting = Boolean(r);
    const badge = $('lme');
    if (!first) {
      badge.hidden = true;
      badge.replaceChildren();
      return;
    }
    const w = wallet.wallet();
    const face = doc.createElement('span');
    face.className = 'initial';
    face.textContent = first[0].toUpperCase();
    face.style.background = tint(w ? w.address.toLowerCase() : first);
    const who = doc.createElement('b');
    who.textContent = `You're ${first}`;
    const change = doc.createElement('button');
    change.type = 'button';
    change.className = 'link';
    change.textContent = meOpen ? 'Done' : 'Change';
    change.addEventListener('click', () => {
      meOpen = !meOpen;
      $('mePanel').hidden = !meOpen;
      renderMyName();
      if (meOpen) loadMine().then(renderMe, () => {});
    });
    badge.replaceChildren(face, ' ', who, ' ', change);
    badge.hidden = false;
  }

  function anotherName() {
    card.asking = true;
    if (!reg()) cardSays(INVITE);
    renderMyName();
    $('nameCard').scrollIntoView?.({ behavior: 'smooth', block: 'center' });
    $('myName').focus?.();
  }

  // ---- the shown name
  function pendingChoice() {
    const s = store.get(SHOWN_KEY);
    if (!isObject(s) || typeof s.name !== 'string' || typeof s.at !== 'number') return null;
    return now() - s.at < SHOWN_FOR_MS ? s : null;
  }

  async function loadMine() {
    const w = wallet.wallet();
    const namesOf = ctx.namesOf ?? net.namesOf;
    let read = null;
    try {
      if (!w || typeof namesOf !== 'function') throw new Error('no reader');
      read = await namesOf(await doors.readingNode(), w.address);
    } catch {
      if (!mine.read) mine.failed = true;
      return mine;
    }
    const held = Array.isArray(read?.names) ? read.names.filter((n) => isObject(n) && typeof n.name === 'string') : [];
    const shown = typeof read?.shown === 'string' ? read.shown : null;
    let choice = pendingChoice();
    const stored = store.get(SHOWN_KEY);
    if (stored && (!choice || (shown === choice.name && held.some((n) => n.name === choice.name && n.own)))) {
      store.set(SHOWN_KEY, null);
      choice = null;
      meUnsure = null;
    }
    const order = [choice?.name ?? shown, ...held.map((n) => n.name), ...myNames()].filter(Boolean);
    store.set(NAMES_KEY, [...new Set(order)]);
    mine = { read: true, failed: false, names: held, shown };
    return mine;
  }

  function renderMe() {
    if (!meOpen) return;
    const chips = $('meNames');
    const said = $('meSaid');
    const choice = pendingChoice();
    const list = myNames();
    const buttons = mine.names.map((n) => {
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'chip';
      b.textContent = n.name;
      b.setAttribute('aria-pressed', String(n.name === (meChosen ?? list[0])));
      b.disabled = Boolean(choice) || meBusy || (n.name === mine.shown && n.own);
      b.addEventListener('click', () => {
        meChosen = n.name;
        renderMe();
      });
      return b;
    });
    chips.replaceChildren(...buttons);
    if (choice) return said.replaceChildren(meUnsure ?? `You're ${choice.name} now. Other people see it in a few minutes.`);
    if (!mine.read)
      return said.replaceChildren(mine.failed ? "Couldn't read your names just now. Try again in a minute." : 'Looking up your names…');
    if (!mine.names.length) return said.replaceChildren("You don't hold a name yet.");
    const chosen = meChosen && !(meChosen === mine.shown && mine.names.find((n) => n.name === meChosen)?.own) ? meChosen : null;
    if (chosen) {
      let count = 1;
      try {
        count = net.wallet.showAsAsks(chosen, wallet.wallet()?.address ?? '', mine.names, 0).length;
      } catch {
        count = 1;
      }
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'primary';
      b.textContent = `Show me as ${chosen}`;
      b.addEventListener('click', () => showAs(chosen).catch(() => {}));
      return said.replaceChildren(`Be ${chosen} everywhere? It's ${count === 1 ? "one post's worth" : `${count} posts' worth`}. `, b);
    }
    said.replaceChildren(mine.names.length >= 2 ? "Pick the one you'd like to be." : '');
  }

  async function showAs(name) {
    if (meBusy || pendingChoice() || !mine.read) return;
    meBusy = true;
    meUnsure = null;
    renderMe();
    try {
      await loadMine();
      const node = await doors.readingNode();
      const w = wallet.wallet();
      const tip = await api(node).tip();
      const asks = net.wallet.showAsAsks(name, w.address, mine.names, tip);
      // The choice is stored before the first ask goes out, with each id as it is made: a
      // window closed midway finds the choice pending and sends nothing more for an hour.
      const choice = { name, at: now(), txs: [] };
      store.set(SHOWN_KEY, choice);
      for (const ask of asks)
        await wallet.send(node, w.key, ask, null, {
          beforeSubmit: (id) => store.set(SHOWN_KEY, { ...choice, txs: (choice.txs = [...choice.txs, id]) }),
        });
      addName(name, true);
      meChosen = null;
      clock.setTimeout(() => wallet.showBalance?.(), 3_000);
      for (const ms of [180_000, 420_000]) clock.setTimeout(() => loadMine().then(renderMe, () => {}), ms);
    } catch (e) {
      // Nothing went out: the choice is not pending. One that may have gone out stays pending,
      // said as not known, until the node's names show it.
      const s = store.get(SHOWN_KEY);
      if (isObject(s) && s.name === name && !(s.txs?.length > 0)) store.set(SHOWN_KEY, null);
      if (e?.code === 'OUTCOME_UNKNOWN') {
        meUnsure = messageOf(e);
        for (const ms of [180_000, 420_000]) clock.setTimeout(() => loadMine().then(renderMe, () => {}), ms);
      }
      $('meSaid').replaceChildren(isShortage(e) ? "You don't have enough left for that." : messageOf(e));
      if (isShortage(e)) {
        const b = doc.createElement('button');
        b.type = 'button';
        b.textContent = 'Top up';
        b.addEventListener('click', () => topup?.openAdd());
        $('meSaid').append(' ', b);
      }
      return;
    } finally {
      meBusy = false;
    }
    renderMe();
    renderMyName();
  }

  function wire() {
    $('myNameForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submitCard().catch(() => {});
    });
    $('myName').addEventListener('input', () => {
      card = { name: null, fee: null, asking: card.asking };
      $('myNameGo').textContent = 'Check';
    });
    $('meAnother').addEventListener('click', anotherName);
    clock.setTimeout(renderMyName, CARD_AFTER_MS);
    clock.setTimeout(() => {
      if (reg()) regTick().catch(() => {});
    }, RESUME_MS);
    const due = () => namesDue().catch(() => null);
    clock.setTimeout(due, DUE_FIRST_MS);
    clock.setInterval(due, DUE_EVERY_MS);
  }

  return {
    wire,
    startName,
    regTick,
    namesDue,
    submitCard,
    renderMyName,
    loadMine,
    renderMe,
    showAs,
    anotherName,
    openMe: (open = true) => ((meOpen = open), ($('mePanel').hidden = !open)),
    reg,
    say,
    // The name the person goes by here: the first of theirs, or none.
    first: () => myNames()[0] ?? null,
  };
}
