// The key in the main window: loading or making it, sending every write of the window, the
// balance in posts, the new lock's row, backing up and restoring. The key and its secret live
// in the native wallet file and in this module's memory only.
import { postsOf, postsWords, POST_AT_FIRST, textOf, isShortage } from './topup.js';
import { makeCoinNote, IN_FLIGHT_MS } from './coins.js';
import { StorageFull } from './page.js';

export const BALANCE_EVERY_MS = 300_000;
export const WAITING_AGAIN_MS = 30_000;
export const WAIT_MOST_MS = 270_000;
export const WAIT_EVERY_MS = 15_000;
export { IN_FLIGHT_MS };
export const LOCK_AGAIN_MS = 60_000;
export const RECORD_SETTLES_MS = 1_800_000;
export const COPIED_FOR_MS = 1_500;
// A write whose answer was lost is asked about this many times, this far apart, before the
// caller is told its outcome isn't known.
export const ASK_TRIES = 3;
export const ASK_EVERY_MS = 5_000;

const KEY_RE = /^0x[0-9a-f]{64}$/i;
const ADDRESS_RE = /^0x[0-9a-f]{40}$/i;

export const T = {
  copied: 'Copied',
  copyAddress: 'Copy address',
  keyCopied: 'Key copied. Keep it somewhere safe: whoever has it can use your balance and read your letters.',
  cliCopied:
    "New lock's key copied, as the node's command line takes it for --privkey once the network has changed over. Keep it as safe as your key: whoever has it can use your balance from then on.",
  restoredWithSecret: "Using that key now. The one before is kept in Quorvel's folder (wallet-….json).",
  restoredSame:
    "That's the key already in use here. What you pasted was copied before letters got their new lock: copy your key again and keep the new copy.",
  restoredOld:
    "Using that key now. It was copied before letters got their new lock, so it can't open letters sealed under that lock. Copy your key again and keep the new copy. The one before is kept in Quorvel's folder (wallet-….json).",
  cantTell: "Can't tell just now.",
  checking: 'Checking your new lock…',
  lockBroken: "Your new lock didn't check out on this computer, so nothing was registered. Nothing is lost.",
  registering: 'Registering…',
  registerShort: "Registering costs one post's worth, and there isn't that much left. Top up and try again.",
  registerFailed: "That didn't go through. Nothing is lost: try again in a moment.",
  notAsked: "Quorvel couldn't ask the node whether the last try went out, so nothing was sent again. Try again in a moment.",
  enough: (posts) => `Enough for about ${posts}`,
};

export const LOCK = {
  ours: 'Registered. It takes over when the network changes over. Keep your key copy safe: it is the only way to the new lock.',
  other:
    "This key's new lock was registered somewhere else. If you use this key in another app, that app did it, and after the change only that app can use the key. If you don't, someone else has your key: move what you hold to a new one.",
  sent: "Registering. It's settled in a few minutes.",
  closed:
    'Nothing to do yet. Registering your key\'s new lock opens with the network\'s next release, and Quorvel will say so here.',
  unused:
    "Nothing to do yet. This key has never written anything, so its old lock has never been shown. Its new lock can wait until shortly before the network changes over.",
  open: "The network is moving to signatures that can't be broken the way today's might be. Registering your key's new lock now means it's honoured when the change comes. ",
  copiedYes: "One post's worth, once.",
  copiedNo: 'Copy your key first and keep the copy: after the change it is the only way to use this key.',
};

// The new lock's row for a standing: its note and which buttons show.
export function lockView(standing, { recentlySent = false, copied = false } = {}) {
  if (standing.state === 'ours') return { note: LOCK.ours, commandLine: true, register: false, forget: true };
  if (standing.state === 'other') return { note: LOCK.other, commandLine: false, register: false };
  if (recentlySent) return { note: LOCK.sent, commandLine: false, register: false };
  if (!standing.open) return { note: LOCK.closed, commandLine: false, register: false };
  if (!standing.sent) return { note: LOCK.unused, commandLine: false, register: false };
  return { note: LOCK.open + (copied ? LOCK.copiedYes : LOCK.copiedNo), commandLine: false, register: true, enabled: copied };
}

// Which of restore's three sentences: the backup had a secret, it is the loaded key without
// one, or another key without one.
export function restoreSaid(hadSecret, sameKey) {
  if (hadSecret) return T.restoredWithSecret;
  return sameKey ? T.restoredSame : T.restoredOld;
}

export { isShortage };
const bare = (txid) => String(txid ?? '').toLowerCase().replace(/^0x/, '');
const validWallet = (w) =>
  w !== null && typeof w === 'object' && typeof w.key === 'string' && KEY_RE.test(w.key.trim()) &&
  typeof w.address === 'string' && ADDRESS_RE.test(w.address.trim());

export function makeWallet(ctx) {
  const { $, bridge, net, store, doors } = ctx;
  const clock = ctx.clock ?? globalThis;
  const now = ctx.now ?? (() => Date.now());
  const log = ctx.log ?? ((...a) => globalThis.console?.log(...a));
  const copy = ctx.copy ?? ((text) => clock.navigator.clipboard.writeText(text));
  // Writes are signed for the network the window is on.
  const opts = { fetch: ctx.fetch, ...(ctx.network ? { network: ctx.network } : {}) };
  // Pricing, sending and the balance come from the client's wallet namespace.
  const W = net.wallet;
  const sleep = (ms) => new Promise((r) => clock.setTimeout(r, ms));
  const afterBalance = [];

  let current = null;
  let loading = null;
  let balanceUnits = null;
  let rules = null;
  let post = POST_AT_FIRST;
  let lockDrawnAt = -Infinity;
  let every = false;

  const wallet = () => current;
  const say = (text) => {
    $('walletStatus').textContent = text;
  };

  // ---- in-flight writes and sends marked before they go out ----
  // The page's one note of coins spent and change on its way, shared with the letters.
  const coins = ctx.coins ?? makeCoinNote({ store, holds: W.coinHolds?.() ?? null, now, clock });
  const noteSent = (note) => coins.noteSent(note);
  const marks = () => {
    const m = store.get('quorvel.sending');
    const t = now();
    return Object.fromEntries(
      Object.entries(m && typeof m === 'object' ? m : {}).filter(([, v]) => v && typeof v.at === 'number' && t - v.at < IN_FLIGHT_MS),
    );
  };
  const mark = (label, txid) => store.set('quorvel.sending', { ...marks(), [label]: { txid: bare(txid), at: now() } });
  const unmark = (label) => {
    const { [label]: _, ...rest } = marks();
    store.set('quorvel.sending', rest);
  };

  // ---- loading ----
  async function loadWallet() {
    if (current) return current;
    loading ??= loadOnce().finally(() => {
      loading = null;
    });
    return loading;
  }

  async function loadOnce() {
    let w = null;
    try {
      w = await bridge.invoke('wallet_get');
    } catch {
      w = null;
    }
    if (!validWallet(w)) {
      const made = net.newKey();
      try {
        await bridge.invoke('wallet_set', { key: made.key, address: made.address, secret: made.secret });
      } catch (e) {
        log('wallet:', textOf(e));
      }
      current = made;
    } else {
      const key = w.key.trim().toLowerCase();
      const address = w.address.trim().toLowerCase();
      if (typeof w.secret === 'string' && KEY_RE.test(w.secret.trim())) {
        current = { key, address, secret: w.secret.trim().toLowerCase() };
      } else {
        const secret = net.newSecret();
        try {
          await bridge.invoke('wallet_set', { key, address, secret });
          store.set('quorvel.keyCopied', null);
          current = { key, address, secret };
        } catch (e) {
          log('wallet:', textOf(e));
          current = { key, address, secret: null };
        }
      }
    }
    showAddress();
    showBalance();
    if (!every) {
      every = true;
      clock.setInterval(() => showBalance(), BALANCE_EVERY_MS);
    }
    return current;
  }

  function showAddress() {
    $('keyAddr').textContent = current?.address ?? '';
  }

  // ---- sending ----
  // A node is a base URL or an already made node client.
  const apiOf = (node) => (node && typeof node === 'object' ? node : net.nodeApi(node, opts));

  async function sendOnce(node, key, ask, label, beforeSubmit = null) {
    const api = apiOf(node);
    // The transaction's id is marked before it goes out, so a page that dies before the
    // node's answer still knows what it sent; a caller keeping its own step is told the id
    // first. An id that can't be kept (a mark the storage refused, a step's keep that failed
    // or answered false) sends nothing: a reload would not know it and pay again.
    const keep = async (id) => {
      if (label && !mark(label, id)) throw new StorageFull({ label });
      if (beforeSubmit && (await beforeSubmit(id)) === false) throw new StorageFull({ txid: bare(id) });
    };
    const secret = current && key === current.key ? current.secret : null;
    return W.send(api, key, ask, noteSent, secret, { ...opts, beforeSubmit: keep, ...(coins.holds ? { holds: coins.holds } : {}) });
  }

  // Whether the node knows a transaction: in its pool or in the address's activity; null when
  // it couldn't be asked.
  const known = (node, address, txid) => W.txSeen(apiOf(node), address, txid);

  // `once`: a name for this write; a write of that name sent within the hour whose transaction
  // the node knows is not sent again. `lost`: a name for this write; one of that name whose
  // answer never came (lost, or the window closed first) is asked about before another is sent,
  // and not sent again when the node holds it; one the node answered holds nothing back.
  // `beforeSubmit(txid)`: called with the id before it is sent, to keep it; false from it means
  // it wasn't kept, and the write is not sent.
  //
  // A write whose answer was lost is asked about at once: when the node holds it, it went out;
  // else it fails with OUTCOME_UNKNOWN, its id kept under its name for the next try to ask.
  async function send(node, key, ask, onWait = null, { once = null, lost = null, beforeSubmit = null } = {}) {
    const address = current && key === current.key ? current.address : net.classicSigner(key).address.toLowerCase();
    const label = once || lost ? `${address}:${once ?? lost}` : null;
    if (label) {
      const m = marks()[label];
      if (m?.txid) {
        const held = await known(node, address, m.txid);
        if (held) {
          if (lost) unmark(label);
          return m.txid;
        }
        if (held === null) throw new net.NetError('OUTCOME_UNKNOWN', T.notAsked, { txid: m.txid });
      }
    }
    let waited = 0;
    let again = false;
    for (;;) {
      try {
        const txid = await sendOnce(node, key, ask, label, beforeSubmit);
        if (lost) unmark(label);
        showBalance();
        return txid;
      } catch (e) {
        if (e?.code === 'OUTCOME_UNKNOWN') {
          const id = e.detail?.txid;
          if (!id || !(await W.askAbout(apiOf(node), address, id, { tries: ASK_TRIES, every: ASK_EVERY_MS, sleep }))) throw e;
          if (lost) unmark(label);
          showBalance();
          return bare(id);
        }
        // Nothing went out: no earlier write of this name is left to ask about.
        if (lost) unmark(label);
        if (!isShortage(e) || waited >= WAIT_MOST_MS) throw e;
        const { found: sp } = await coins.read((notes) => W.spendable(apiOf(node), address, notes, opts));
        const cost = typeof e?.detail?.cost === 'bigint' ? e.detail.cost : unitsOfZel(W.costOfAsk(ask, rules));
        // The block with the change may have come since the try: its coin is spendable now,
        // and nothing is left on its way. Once more at once, not after a wait.
        if (!again && sp.nowUnits >= cost) {
          again = true;
          continue;
        }
        again = false;
        if (!sp.waiting.length || sp.soonUnits < cost) throw e;
        onWait?.();
        await sleep(WAIT_EVERY_MS);
        waited += WAIT_EVERY_MS;
      }
    }
  }

  // ---- the balance ----
  let balancing = null;
  function showBalance() {
    balancing ??= balanceOnce().finally(() => {
      balancing = null;
    });
    return balancing;
  }

  async function balanceOnce() {
    if (!current) return;
    if (now() - lockDrawnAt > LOCK_AGAIN_MS) showKeyLock().catch(() => {});
    let shown = null;
    try {
      const node = apiOf(await doors.readingNode());
      try {
        rules = await W.rulesAt(node, opts);
        post = unitsOfZel(W.postPrice(rules)) || POST_AT_FIRST;
      } catch {
        /* the rules and price read before stay */
      }
      const { found: sp, checked } = await coins.read((notes) => W.spendable(node, current.address, notes, opts));
      coins.settle(checked, sp.waiting);
      balanceUnits = sp.soonUnits;
      shown = net.zelText(sp.soonUnits);
      if (sp.waiting.length) clock.setTimeout(() => showBalance(), WAITING_AGAIN_MS);
    } catch {
      balanceUnits = null;
    }
    $('walletBal').textContent = shown ?? '?';
    $('keyPosts').textContent = balanceUnits === null ? T.enough('…') : T.enough(postsWords(postsOf(balanceUnits, post)));
    $('keyZel').textContent = shown === null ? '' : `${shown} ZEL`;
    for (const fn of afterBalance) fn();
  }

  // ---- the new lock ----
  const copiedHere = () => current && store.get('quorvel.keyCopied') === current.address;
  function recentlySent() {
    const r = store.get('quorvel.keyRecord');
    return !!(r && current && r.addr === current.address && now() - Number(r.at) < RECORD_SETTLES_MS);
  }

  async function showKeyLock() {
    lockDrawnAt = now();
    const w = current;
    const row = $('lockRow');
    if (!w?.secret) {
      row.hidden = true;
      return;
    }
    row.hidden = false;
    $('lockRegister').hidden = true;
    $('lockCopy').hidden = true;
    let standing;
    try {
      const node = apiOf(await doors.readingNode());
      standing = await net.keyStanding(node, w.address, w.secret, opts);
    } catch {
      if (!$('lockNote').textContent) $('lockNote').textContent = T.cantTell;
      return;
    }
    if (w !== current) return;
    const v = lockView(standing, { recentlySent: recentlySent(), copied: copiedHere() });
    if (v.forget) store.set('quorvel.keyRecord', null);
    $('lockNote').textContent = v.note;
    $('lockCopy').hidden = !v.commandLine;
    $('lockRegister').hidden = !v.register;
    $('lockRegister').disabled = !v.enabled;
  }

  async function register() {
    const btn = $('lockRegister');
    const w = current;
    if (!w?.secret) return;
    btn.disabled = true;
    $('lockNote').textContent = T.checking;
    await sleep(60);
    if (!net.signingKeyWorks(w.secret)) {
      $('lockNote').textContent = T.lockBroken;
      return;
    }
    try {
      const node = apiOf(await doors.readingNode());
      const standing = await net.keyStanding(node, w.address, w.secret, opts);
      // A second record would change nothing and cost the same.
      if (standing.state !== 'none' || !standing.open) {
        await showKeyLock();
        return;
      }
      $('lockNote').textContent = T.registering;
      const txid = await send(node, w.key, W.keyRecordAsk(w.secret, Number(await node.tip())), null, { once: 'key-record' });
      store.set('quorvel.keyRecord', { addr: w.address, txid, at: now() });
      await showKeyLock();
      showBalance();
    } catch (e) {
      // An outcome not known is no failure: the next press asks the node before sending.
      $('lockNote').textContent = isShortage(e) ? T.registerShort : e?.code === 'OUTCOME_UNKNOWN' ? textOf(e) : T.registerFailed;
      btn.disabled = false;
    }
  }

  // ---- buttons ----
  async function copyAddress() {
    if (!current) return;
    try {
      await copy(current.address);
    } catch {
      return;
    }
    $('copyAddr').textContent = T.copied;
    clock.setTimeout(() => ($('copyAddr').textContent = T.copyAddress), COPIED_FOR_MS);
  }

  // Whether the key was copied: a copy that failed changes nothing.
  async function copyKey() {
    const w = current;
    if (!w) return false;
    try {
      await copy(net.backupOf(w));
    } catch {
      return false;
    }
    if (w.secret) store.set('quorvel.keyCopied', w.address);
    say(T.keyCopied);
    ctx.onKeyCopied?.();
    showKeyLock().catch(() => {});
    return true;
  }

  async function copyCommandLine() {
    const w = current;
    if (!w?.secret) return;
    try {
      await copy(net.commandLineKey(w.secret, w.address));
    } catch {
      return;
    }
    say(T.cliCopied);
  }

  async function restore(text) {
    let b;
    try {
      b = net.readBackup(text);
    } catch (e) {
      say(textOf(e));
      return false;
    }
    const before = current;
    const same = !!before && b.key === before.key;
    const secret = b.secret ?? (same && before.secret ? before.secret : net.newSecret());
    try {
      await bridge.invoke('wallet_set', { key: b.key, address: b.address, secret });
    } catch (e) {
      // The native side kept its file: the loaded key stays in use.
      say(textOf(e));
      return false;
    }
    current = { key: b.key, address: b.address, secret };
    store.set('quorvel.keyCopied', b.secret ? b.address : null);
    $('restoreInput').value = '';
    showAddress();
    $('lockNote').textContent = '';
    lockDrawnAt = -Infinity;
    say(restoreSaid(!!b.secret, same));
    showBalance();
    return true;
  }

  function wire() {
    $('copyAddr').addEventListener('click', () => copyAddress());
    $('copyKey').addEventListener('click', () => copyKey());
    $('lockCopy').addEventListener('click', () => copyCommandLine());
    $('lockRegister').addEventListener('click', () => register());
    $('restoreForm').addEventListener('submit', (e) => {
      e.preventDefault();
      restore($('restoreInput').value).catch(() => {});
    });
  }

  return {
    wallet,
    coins,
    loadWallet,
    send,
    known,
    showBalance,
    showKeyLock,
    balance: () => balanceUnits,
    postUnits: () => post,
    rules: () => rules,
    say,
    register,
    copyAddress,
    copyKey,
    copyCommandLine,
    restore,
    wire,
    afterBalance: (fn) => afterBalance.push(fn),
  };
}

// A ZEL figure the client gives as a number, as exact units.
export function unitsOfZel(zel) {
  const n = Number(zel);
  return Number.isFinite(n) && n > 0 ? BigInt(Math.round(n * 1e8)) : 0n;
}
