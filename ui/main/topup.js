// Top-up by card: amounts of ZEL told in posts, the top-up offer every shortage shows, the
// top-up dialog, the progress dialog and the watch that trades what a card payment brought.

export const BASE_UNITS = 100_000_000n;
// A post's worth until the node's rules name another price.
export const POST_AT_FIRST = 25_000_000n;
export const SETTLES_MS = 2_400_000;
export const WATCH_FOR_MS = 21_600_000;
export const WATCH_EVERY_MS = 30_000;
export const WATCH_FIRST_MS = 1_000;
export const RESUME_AFTER_MS = 5_000;
export const BALANCE_AFTER_MS = 180_000;
export const AMOUNTS = [5, 10, 20];
export const EURO_IN_DOLLARS = 1.1;
export const COUNT_MS = 900;

export const T = {
  postOne: '1 post',
  topUp: 'Top up',
  opening: 'Opening Stripe…',
  full: "This computer's storage for Quorvel is full, so Stripe's page wasn't opened.",
  waitLine: (when) => `Your last top-up is still settling. A new one is added when that's done, ${when}.`,
  enough: (posts) => `Enough for about ${posts}.`,
  toppedUp: (posts) => `Topped up: enough for about ${posts} more.`,
  worth: "posts' worth, added",
};

// The progress dialog's states: title, text (a function of "when" for queued), ring.
export const STATES = {
  waiting: {
    title: 'Waiting for your payment',
    text: () => "Pay on Stripe's page in your browser. You can close this: your top-up comes in by itself, even with Quorvel's window closed.",
    ring: 'slow',
  },
  queued: {
    title: 'Payment received',
    text: (when) => `Your last top-up is still settling, so this one waits its turn: it's added by itself, ${when}. You can close this.`,
    ring: 'slow',
  },
  trading: { title: 'Payment received', text: () => 'Topping up…', ring: 'fast' },
  later: {
    title: 'Almost there',
    text: () => "It's taking a little longer than usual. Quorvel keeps trying by itself, and nothing is lost.",
    ring: 'slow',
  },
  done: {
    title: "You're topped up",
    text: () => 'Ready to use in a minute or two. Every post you write pays the people who keep the network running.',
    ring: 'check',
  },
};

// ZEL in posts. Exact units (BigInt) divide exactly; a ZEL figure (a number) is counted with
// the small tolerance that keeps 0.2499999999 from reading as no post at 0.25.
export function postsOf(amount, postUnits = POST_AT_FIRST) {
  if (postUnits <= 0n) return 0;
  if (typeof amount === 'bigint') return amount <= 0n ? 0 : Number(amount / postUnits);
  const zel = Number(amount);
  if (!Number.isFinite(zel)) return NaN;
  const post = Number(postUnits) / 1e8;
  return Math.max(0, Math.floor(zel / post + 0.000000001));
}

export const postsWords = (n) => (n === 1 ? T.postOne : `${n.toLocaleString('en-US')} posts`);

// When the next top-up can be added, from the time of the last trade placed here.
export function settlesText(toppedUp, now) {
  const has = typeof toppedUp === 'number' && Number.isFinite(toppedUp);
  const left = has ? SETTLES_MS - (now - toppedUp) : 0;
  if (left > 90_000) return `in about ${Math.round(left / 60_000)} minutes`;
  if (has && left > -600_000) return 'in a few minutes';
  return 'within the hour';
}

export function currencyOf(timeZone) {
  return typeof timeZone === 'string' && timeZone.startsWith('Europe/') ? 'eur' : 'usd';
}
export const signOf = (currency) => (currency === 'eur' ? '€' : '$');
export const dollarsOf = (amount, currency) => amount * (currency === 'eur' ? EURO_IN_DOLLARS : 1);

// The amounts a market whose largest trade is `most` USDC can take; the chosen one stays when
// still offered, else the largest offered.
export function amountsFor(most, currency, chosen) {
  let offered = AMOUNTS;
  if (most > 0) {
    const fit = AMOUNTS.filter((a) => dollarsOf(a, currency) <= most);
    if (fit.length) offered = fit;
  }
  return { offered, chosen: offered.includes(chosen) ? chosen : offered[offered.length - 1] };
}

// ZEL for an amount of money at a market price (dollars per ZEL), as whole ZEL.
export const zelForMoney = (amount, currency, price) => Math.floor(dollarsOf(amount, currency) / price);

export function makeTopUp(ctx) {
  const { $, doc, bridge, store, wallet, doors, loadBuy } = ctx;
  const clock = ctx.clock ?? globalThis;
  const now = ctx.now ?? (() => Date.now());
  const log = ctx.log ?? ((...a) => globalThis.console?.log(...a));
  const random = ctx.random ?? Math.random;
  const timeZone = ctx.timeZone ?? (() => Intl.DateTimeFormat().resolvedOptions().timeZone);
  const reducedMotion = ctx.reducedMotion ?? (() => clock.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches === true);

  const postUnits = () => wallet.postUnits?.() ?? POST_AT_FIRST;
  const posts = (amount) => postsOf(amount, postUnits());
  const postsSaid = (amount) => postsWords(posts(amount));
  const settlesIn = () => settlesText(store.get('quorvel.toppedUp'), now());

  // The buying module: loaded once per page life; its outcome (module or failure) is reused.
  let buying = null;
  const buyModule = () =>
    (buying ??= Promise.resolve()
      .then(() => loadBuy())
      .then((m) => (typeof m.makeBuy === 'function' ? m.makeBuy(ctx.buyOptions ?? {}) : m)));

  let currency = 'usd';
  try {
    currency = currencyOf(timeZone());
  } catch {
    /* no time zone: dollars */
  }
  const view = { offered: AMOUNTS, chosen: 10, price: null };

  // A shortage of ZEL, told with the offer to top up. The text may be the node's: as text.
  function needMore(el, text) {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'primary';
    b.textContent = T.topUp;
    b.addEventListener?.('click', () => openAdd().catch(() => {}));
    el.replaceChildren(`${text} `, b);
  }

  function drawAmounts() {
    const box = $('addAmounts');
    const buttons = view.offered.map((a) => {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = `${signOf(currency)}${a}`;
      b.setAttribute?.('aria-pressed', String(a === view.chosen));
      b.className = a === view.chosen ? 'chip on' : 'chip';
      b.addEventListener?.('click', () => {
        view.chosen = a;
        drawAmounts();
      });
      return b;
    });
    box.replaceChildren(...buttons);
    $('addSaid').textContent =
      view.price > 0 ? T.enough(postsSaid(zelForMoney(view.chosen, currency, view.price))) : '';
  }

  const show = (dlg) => (dlg.showModal ? (dlg.open ? null : dlg.showModal()) : (dlg.open = true));
  const hide = (dlg) => (dlg.close ? dlg.close() : (dlg.open = false));

  async function openAdd() {
    await wallet.loadWallet();
    drawAmounts();
    $('addWait').hidden = true;
    show($('addDlg'));
    $('addPay').disabled = false;
    (async () => {
      const m = await (await buyModule()).market();
      view.price = typeof m?.price === 'number' ? m.price : view.price;
      const fit = amountsFor(Number(m?.most) || 0, currency, view.chosen);
      view.offered = fit.offered;
      view.chosen = fit.chosen;
      drawAmounts();
    })().catch(() => {});
    (async () => {
      const w = wallet.wallet();
      if (w && (await (await buyModule()).busy(w.key))) {
        $('addWait').textContent = T.waitLine(settlesIn());
        $('addWait').hidden = false;
      }
    })().catch(() => {});
  }

  async function pay() {
    $('addPay').disabled = true;
    $('addSaid').textContent = T.opening;
    try {
      const w = await wallet.loadWallet();
      const mod = await buyModule();
      const url = await bridge.invoke('buy_link', { address: mod.ethAddress(w.key), amount: view.chosen, currency });
      // Kept before the page opens: the watch finds the payment only through what is kept.
      if (!store.set('quorvel.buying', { since: now() })) throw new Error(T.full);
      await bridge.openUrl(url);
      hide($('addDlg'));
      progress('waiting');
      watchBuying();
    } catch (e) {
      $('addSaid').textContent = textOf(e);
      $('addPay').disabled = false;
    }
  }

  // ---- the progress dialog ----
  let state = null;
  let drawn = 0; // each drawing cancels the count-up of the one before
  const showing = () => $('tuDlg').open === true;

  function progress(next, zel = null) {
    state = next;
    const s = STATES[next];
    $('tuTitle').textContent = s.title;
    $('tuText').textContent = s.text(settlesIn());
    const ring = $('tuRing');
    ring.dataset.ring = s.ring;
    ring.hidden = s.ring === 'check';
    $('tuDone').hidden = s.ring !== 'check';
    const btn = $('tuBtn');
    btn.textContent = next === 'done' ? 'Done' : 'Close';
    btn.className = next === 'done' ? 'primary' : 'quiet';
    const mine = ++drawn;
    $('tuNum').textContent = '';
    $('tuSmall').textContent = '';
    if (next === 'done') {
      const target = Math.max(1, posts(zel ?? 0n) || 0);
      $('tuSmall').textContent = T.worth;
      burst();
      if (reducedMotion() || typeof clock.requestAnimationFrame !== 'function') $('tuNum').textContent = `+${target.toLocaleString('en-US')}`;
      else countUp(target, mine);
    }
    show($('tuDlg'));
  }

  function countUp(target, mine) {
    const start = now();
    const frame = () => {
      if (mine !== drawn) return;
      const t = Math.min(1, (now() - start) / COUNT_MS);
      const eased = 1 - (1 - t) ** 3;
      $('tuNum').textContent = `+${Math.round(target * eased).toLocaleString('en-US')}`;
      if (t < 1) clock.requestAnimationFrame(frame);
    };
    $('tuNum').textContent = '+0';
    clock.requestAnimationFrame(frame);
  }

  // Small squares thrown out around the check, evenly spaced with a little randomness.
  function burst() {
    const box = $('tuBurst');
    const colours = ['var(--accent)', '#e8b04b', '#7aa874', '#d9774b', '#8a7bd1'];
    const bits = [];
    for (let i = 0; i < 18; i++) {
      const b = doc.createElement('i');
      const angle = (i / 18) * 2 * Math.PI + (random() - 0.5) * 0.6;
      const dist = 70 + random() * 40;
      b.style.cssText =
        `--x:${(Math.cos(angle) * dist).toFixed(1)}px;--y:${(Math.sin(angle) * dist).toFixed(1)}px;` +
        `--r:${Math.round(random() * 360)}deg;background:${colours[i % colours.length]}`;
      bits.push(b);
    }
    box.replaceChildren(...bits);
  }

  // ---- watching a purchase ----
  let watching = false;
  function watchBuying(after = WATCH_FIRST_MS) {
    if (watching) return;
    watching = true;
    clock.setTimeout(round, after);
  }

  async function round() {
    const b = store.get('quorvel.buying');
    if (!b || typeof b.since !== 'number' || now() - b.since > WATCH_FOR_MS) {
      store.set('quorvel.buying', null);
      watching = false;
      return;
    }
    let mod = null;
    try {
      mod = await buyModule();
      const w = await wallet.loadWallet();
      const node = await doors.readingNode();
      const r = await mod.buy(node, w.key, () => {
        if (showing() && state !== 'done') progress('trading');
      });
      if (r?.state === 'busy' && showing() && state !== 'done' && state !== 'trading') progress('queued');
      if (r?.state === 'bought') {
        store.set('quorvel.toppedUp', now());
        const got = typeof r.zelUnits === 'bigint' ? r.zelUnits : r.zel;
        wallet.say?.(T.toppedUp(postsSaid(got)));
        progress('done', got);
        clock.setTimeout(() => wallet.showBalance(), BALANCE_AFTER_MS);
        const left = typeof r.leftUnits === 'bigint' ? r.leftUnits < 1_000_000n : !(Number(r.left) >= 1);
        if (left) {
          store.set('quorvel.buying', null);
          watching = false;
          return;
        }
        store.set('quorvel.buying', { since: now() });
      }
    } catch (e) {
      log('top-up:', mod ? mod.why(e) : textOf(e));
      if (showing()) progress('later');
      if (!mod) {
        // Without the module nothing can trade this page life; the next start takes it up.
        watching = false;
        return;
      }
    }
    clock.setTimeout(round, WATCH_EVERY_MS);
  }

  function wire() {
    $('addClose').addEventListener('click', () => hide($('addDlg')));
    $('addPay').addEventListener('click', () => pay());
    $('tuBtn').addEventListener('click', () => hide($('tuDlg')));
    bridge.listen?.('open-add', () => openAdd().catch(() => {}));
    if (store.get('quorvel.buying')) watchBuying(RESUME_AFTER_MS);
  }

  return {
    needMore,
    posts,
    postsSaid,
    settlesIn,
    openAdd,
    pay,
    progress,
    watchBuying,
    wire,
    state: () => state,
    watching: () => watching,
    currency: () => currency,
    view,
  };
}

export const textOf = (e) => (typeof e === 'string' ? e : String(e?.message ?? e ?? ''));
// A write refused for too little coin: by its code, or by the words every shortage says.
export const isShortage = (e) => e?.code === 'NOT_ENOUGH_ZEL' || textOf(e).includes('Not enough ZEL');
