// One write through a node: the coins and rules read, the transaction built, signed and
// submitted; and what the address can spend now and soon.
import { u64 } from '../base/bytes.js';
import { apiFor, refused } from './api.js';
import { netClient } from './client.js';
import { buildPaymentsTx, buildRecordTx, outpoint, ZERO_ADDRESS } from '../chain/fees.js';
import { zelOf, zelText } from '../base/units.js';
import { priced } from '../wallet/asks.js';
import { signerFor } from './keys.js';
import { txid as txidOf } from '../chain/tx.js';
import { NetError } from '../base/errors.js';
import { coinHolds } from './holds.js';

export { coinHolds };

export const IN_FLIGHT_FOR_MS = 3_600_000;

async function readRules(api) {
  try {
    return await api.rules();
  } catch {
    return null;
  }
}

const shortOf = (address, cost) =>
  new NetError('NOT_ENOUGH_ZEL', `Not enough ZEL at ${address}: writing this costs ${zelText(cost)} ZEL.`, { address, cost });

// `client` is a node client, or a client object holding one as `api` and its coin holds as
// `holds` (without them a write holds its coins only from itself); `opts.rules`, when given
// (even as null), is used instead of reading the rules again; `opts.sent` is handed the
// write's in-flight note once the node has taken it.
export async function writeTx(client, signer, app, fee, burn = 0n, pay = null, opts = {}) {
  const api = client.api ?? client;
  const holds = client.holds ?? opts.holds ?? coinHolds();
  const address = signer.address.toLowerCase();
  fee = u64(fee);
  burn = u64(burn);
  const extra = pay ? { to: pay.to, value: u64(pay.value) } : null;
  const [read, rules] = await Promise.all([
    holds.readCoins(api, address),
    opts.rules !== undefined ? opts.rules : readRules(api),
  ]);
  const coins = holds.free(address, read);
  const paidFee = rules?.newRules && fee < rules.minFeeTx ? rules.minFeeTx : fee;
  const cost = paidFee + burn + (extra?.value ?? 0n);
  const total = coins.reduce((s, c) => s + c.value, 0n);
  if (total < cost) throw shortOf(address, cost);

  const payments = [];
  if (burn > 0n) payments.push({ to: ZERO_ADDRESS, value: burn });
  if (extra) payments.push(extra);
  let tx;
  try {
    tx = payments.length
      ? buildPaymentsTx(coins, signer, payments, fee, app, rules, opts.network)
      : buildRecordTx(coins, signer, app, fee, rules, opts.network);
  } catch (e) {
    if (e?.code === 'NOT_ENOUGH_ZEL') throw shortOf(address, cost);
    throw e;
  }

  // A caller that pays for a step records the id first, so a window closed between the
  // submit and its own write can ask the node about it instead of paying again.
  const txid = await submitHeld(api, holds, address, tx, { before: opts.beforeSubmit, sent: opts.sent, now: opts.now });
  return { txid, tx };
}

export const UNKNOWN_TEXT =
  "The node didn't answer, so it isn't known yet whether this went out. Quorvel asks the node about it before anything is sent again.";

// What a failed submit of `txid` means: the node's own no as it is, anything else (no answer in
// time, a dropped connection, a server error) as OUTCOME_UNKNOWN with the id to ask about.
export const failedSubmit = (e, txid, detail = {}) =>
  refused(e) ? e : new NetError('OUTCOME_UNKNOWN', UNKNOWN_TEXT, { txid, ...detail, reason: String(e?.message ?? e) });

// One transaction out, its coins held from other writes until the node answers (taken in the
// caller's turn, before anything is awaited). `before(txid)` is awaited first and its failure
// sends nothing; `sent(note)` is told of the change on its way before the write counts as
// answered, so a read of the coins that waits for the answer finds the note.
//
// A submit the node neither took nor refused (no answer in time, a dropped connection) may
// have gone out: it fails with OUTCOME_UNKNOWN carrying the txid, which `before` kept, and its
// coins and change are noted as for one taken, so nothing spends them again meanwhile.
export async function submitHeld(api, holds, address, tx, { before = null, sent = null, now = Date.now } = {}) {
  const hold = holds.sending(address, tx.inputs.map(outpoint));
  const id = txidOf(tx).toLowerCase();
  let txid;
  let lost = null;
  try {
    if (before) await before(id);
  } catch (e) {
    hold.release();
    throw e;
  }
  try {
    txid = String(await api.submit(tx)).toLowerCase();
  } catch (e) {
    lost = failedSubmit(e, id);
    if (lost === e) {
      hold.release();
      throw e;
    }
    txid = id;
  }
  try {
    sent?.(inFlightNote(txid, tx, address, now()));
  } catch {
    // The note only helps a balance read: the write is out (or may be) whatever became of it.
  } finally {
    hold.answered();
  }
  if (lost) throw lost;
  return txid;
}

// What the node says of a transaction whose answer was lost: true when it holds it (its pool or
// the address's activity), false when it answered without it, null when it can't be asked.
// Asked `tries` times, `every` ms apart, while it doesn't hold it.
export async function askAbout(api, address, txid, { tries = 3, every = 5000, sleep = (ms) => new Promise((r) => setTimeout(r, ms)) } = {}) {
  let said = null;
  for (let n = 0; n < tries; n++) {
    if (n) await sleep(every);
    said = await txSeen(api, address, txid);
    if (said) return true;
  }
  return said;
}

// What a sent transaction gives back, for `spendable`.
export function inFlightNote(txid, tx, address, now = Date.now()) {
  const me = address.toLowerCase();
  let change = 0n;
  for (const o of tx.outputs) if (String(o.addr20).toLowerCase() === me) change += o.value;
  // The change also as exact units (a decimal text, so the note survives JSON).
  return { txid, inputs: tx.inputs.map(outpoint), change: zelOf(change), changeUnits: change.toString(), at: now };
}

// The wallet's one entry for every ask of the main window: priced under the rules read once
// with the signer, written under those same rules, and its in-flight note handed to `onSent`.
// `node` is best the client object the caller keeps, whose coin holds keep two sends at once
// from spending the same coins; `opts.holds` hands them in beside a node client.
export async function send(node, key, ask, onSent = null, secret = null, opts = {}) {
  const api = apiFor(node, opts);
  const holds = node?.holds ?? opts.holds;
  const { signer, rules } = await signerFor(api, key, secret);
  const p = priced(ask, rules);
  const { txid } = await writeTx({ api, holds }, signer, p.app, p.fee, p.burn, p.pay ?? null, {
    rules,
    network: opts.network,
    beforeSubmit: opts.beforeSubmit,
    sent: onSent,
    now: opts.now,
  });
  return txid;
}

// A note written before its change was kept as units holds it in ZEL only.
function changeUnitsOf(note) {
  try {
    if (typeof note.changeUnits === 'string' && /^[0-9]+$/.test(note.changeUnits)) return BigInt(note.changeUnits);
  } catch {
    /* fall back to the ZEL figure */
  }
  const z = Number(note.change);
  return Number.isFinite(z) && z > 0 ? BigInt(Math.round(z * 1e8)) : 0n;
}

// Reads of the coins that a block falls between, tried again this many times.
const COIN_READS = 3;

export async function spendable(node, address, notes = null, opts = {}) {
  const api = apiFor(node, opts);
  const now = opts.now ?? Date.now;
  // Every coin and then the free ones, one after the other: a block that lands between the
  // two then shows as a free coin missing from every coin, and both are read again. Read the
  // other way round, or at once, the block's change could count twice, or a coin on its way
  // be taken for spent and the balance read as nothing.
  let all;
  let available;
  for (let read = 1; ; read++) {
    all = await api.utxos(address, true);
    available = await api.utxos(address);
    const listed = new Set(all.map(outpoint));
    if (read >= COIN_READS || available.every((c) => listed.has(outpoint(c)))) break;
  }
  const free = new Set(available.map(outpoint));
  const busy = new Set(all.map(outpoint).filter((op) => !free.has(op)));
  const t = now();
  const waiting = (notes ?? []).filter(
    (n) => t - n.at < IN_FLIGHT_FOR_MS && (n.inputs ?? []).some((i) => busy.has(String(i).toLowerCase())),
  );
  const nowUnits = available.reduce((s, c) => s + c.value, 0n);
  const soonUnits = waiting.reduce((s, n) => s + changeUnitsOf(n), nowUnits);
  return { now: zelOf(nowUnits), soon: zelOf(soonUnits), nowUnits, soonUnits, waiting };
}

export async function balance(node, address, opts = {}) {
  const api = apiFor(node, opts);
  return netClient({ node: api.base, api }).balance(address);
}

export const rulesAt = (node, opts = {}) => apiFor(node, opts).rules();

export async function txHeight(node, address, txid, opts = {}) {
  const want = String(txid).toLowerCase().replace(/^0x/, '');
  const hit = (await apiFor(node, opts).activity(address, 60)).find(
    (a) => String(a.txid).toLowerCase().replace(/^0x/, '') === want,
  );
  const h = hit ? Number(hit.height) : 0;
  return h > 0 ? h : null;
}

// What the node says of a transaction: true when its pool or the address's activity lists it,
// false only when both answered without it, null when either could not be read (a write only
// in the pool would be taken for lost when the pool is the one that failed).
export async function txSeen(node, address, txid, opts = {}) {
  const api = apiFor(node, opts);
  const want = String(txid).toLowerCase().replace(/^0x/, '');
  const bare = (t) => String(t).toLowerCase().replace(/^0x/, '');
  const [pool, seen] = await Promise.all([api.mempoolTxids().catch(() => null), api.activity(address, 200).catch(() => null)]);
  if ((pool ?? []).some((t) => bare(t) === want) || (seen ?? []).some((a) => bare(a.txid) === want)) return true;
  return pool && seen ? false : null;
}

// Whether the node has seen a transaction: waiting in its pool or listed in the address's
// activity. A resumed step asks this before it pays again; a node that can't say fails.
export async function txKnown(node, address, txid, opts = {}) {
  const seen = await txSeen(node, address, txid, opts);
  if (seen === null) throw new NetError('NODE_UNREACHABLE', "The node couldn't be asked about the last write.");
  return seen;
}
