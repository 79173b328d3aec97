// The welcome card: on first start a gift claimed for the person from the invites others left,
// or, when there is none, what writing costs and a top-up. Invite links are claimed here too.
import { isObject, StorageFull } from './page.js';

export const WELCOME_KEY = 'quorvel.welcome';
export const AGAIN_NONE_MS = 600_000;
export const AGAIN_FAILED_MS = 120_000;
export const BALANCE_AFTER_MS = 130_000;
// A claim kept from an earlier page life that the node doesn't know yet may still be on its way
// for this long; after that it never went out, and another may be claimed.
export const CLAIM_ARRIVES_MS = 60_000;
const ZEL_UNITS = 100_000_000;

export const T = {
  giftHead: "Welcome! You're ready to go",
  gift: (posts) =>
    `Someone who was here before you left you enough for about ${posts}. Sign the guestbook, write in Brackenmoor or play chess: no account, no card. Reading is always free.`,
  giftGo: 'Sign the guestbook',
  plainHead: 'Welcome',
  plain: "Reading is always free. Posting costs a tiny amount, which pays the people who keep the network running. Top up whenever you'd like to write.",
  plainGo: 'Top up',
  line: (posts) => `Welcome! Someone left you enough for about ${posts}.`,
};

const unitsOf = (zel) => BigInt(Math.round(Number(zel) * ZEL_UNITS));

/** ctx: { $, net, store, clock, doors, wallet, topup, opener, network, fetch, now }. */
export function makeWelcome(ctx) {
  const { $, net, store, clock, doors, wallet, topup, opener } = ctx;
  const now = ctx.now ?? clock.now ?? (() => Date.now());
  // A claim is a write: signed for the network the window is on.
  const opts = { fetch: ctx.fetch, ...(ctx.network ? { network: ctx.network } : {}) };

  const stored = (address) => {
    const s = store.get(WELCOME_KEY);
    return isObject(s) && s.addr === address ? s : null;
  };

  function showWelcome(s) {
    const box = $('welcomeBox');
    if (!s || !s.open) {
      box.hidden = true;
      return;
    }
    const gift = typeof s.zel === 'number' && s.zel > 0;
    $('welcomeHead').textContent = gift ? T.giftHead : T.plainHead;
    $('welcomeText').textContent = gift ? T.gift(topup.postsSaid(unitsOf(s.zel))) : T.plain;
    $('welcomeGo').textContent = gift ? T.giftGo : T.plainGo;
    box.hidden = false;
  }

  // One at a time: two runs at once (the start and a retry, say) would claim two invites.
  let running = null;
  function welcomeOnce() {
    running ??= claimOnce().finally(() => {
      running = null;
    });
    return running;
  }

  // A claim kept before it was sent (by an earlier page life, or one whose answer was lost): the
  // gift when the node knows it, null when it never went out, "wait" while it may still be on
  // its way or the node can't be asked.
  async function keptClaim(node, address, claim) {
    const held = await wallet.known(node, address, claim.txid);
    if (held) return claim.zel;
    return held === null || now() - claim.at < CLAIM_ARRIVES_MS ? 'wait' : null;
  }

  async function claimOnce() {
    const w = wallet.wallet();
    if (!w) return;
    const address = w.address.toLowerCase();
    const had = stored(address);
    if (had && (typeof had.zel === 'number' || had.done)) return showWelcome(had);
    const claim = isObject(had?.claim) && typeof had.claim.txid === 'string' ? had.claim : null;
    // Kept before the claim goes out, so that a page gone meanwhile asks before claiming again;
    // a claim that can't be kept is not sent.
    const keep = ({ txid, zel }) => {
      if (!store.set(WELCOME_KEY, { ...(stored(address) ?? { addr: address, open: true }), claim: { txid, zel, at: now() } })) throw new StorageFull({ txid });
    };
    let got;
    try {
      const node = await doors.readingNode();
      got = claim ? await keptClaim(node, address, claim) : null;
      if (got === 'wait') throw new Error('the kept claim may still arrive');
      got ??= await net.wallet.welcomeKey(node, address, { ...opts, beforeSubmit: keep });
    } catch {
      clock.setTimeout(() => welcomeOnce().catch(() => {}), AGAIN_FAILED_MS);
      return;
    }
    if (got === 'has') {
      store.set(WELCOME_KEY, { addr: address, done: true, open: false });
      return showWelcome(null);
    }
    if (got === 'none') {
      // A kept claim that failed (taken meanwhile) is let go.
      const { claim: _, ...s } = stored(address) ?? { addr: address, open: true };
      store.set(WELCOME_KEY, s);
      showWelcome(s);
      clock.setTimeout(() => welcomeOnce().catch(() => {}), AGAIN_NONE_MS);
      return;
    }
    const s = { addr: address, zel: Number(got), open: true };
    store.set(WELCOME_KEY, s);
    showWelcome(s);
    wallet.say?.(T.line(topup.postsSaid(unitsOf(s.zel))));
    wallet.showBalance?.();
    clock.setTimeout(() => wallet.showBalance?.(), BALANCE_AFTER_MS);
  }

  // An invite link given to the window: its coin goes to the person's key.
  async function claimLink(text) {
    const w = wallet.wallet();
    if (!w) throw new Error('Make your key first: the invite is swept to it.');
    const r = await net.wallet.claimInvite(await doors.readingNode(), text, w.address, opts);
    wallet.say?.(T.line(topup.postsSaid(unitsOf(r.zel))));
    clock.setTimeout(() => wallet.showBalance?.(), BALANCE_AFTER_MS);
    return r;
  }

  function wire() {
    $('welcomeGo').addEventListener('click', () => {
      const s = store.get(WELCOME_KEY);
      if (isObject(s) && typeof s.zel === 'number') opener.openName('guestbook').catch(() => {});
      else topup.openAdd?.()?.catch?.(() => {});
    });
    $('welcomeOk').addEventListener('click', () => {
      const s = store.get(WELCOME_KEY);
      if (isObject(s)) store.set(WELCOME_KEY, { ...s, open: false });
      showWelcome(null);
    });
  }

  return { wire, welcomeOnce, showWelcome, claimLink };
}
