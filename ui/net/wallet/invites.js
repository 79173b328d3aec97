// Invites: a throw-away key holding coin, passed on as a link that carries the key. Whoever has
// the link sweeps the coin to their own address. Invites offered to anyone are listed in records
// of the welcome domain.
import { toHex } from '../base/bytes.js';
import { zelOf } from '../base/units.js';
import { NetError } from '../base/errors.js';
import { classicSigner } from '../chain/signatures.js';
import { txid as txidOf } from '../chain/tx.js';
import { SEND_FEE, buildSweepTx } from '../chain/fees.js';
import { apiFor } from '../node/api.js';
import { failedSubmit } from '../node/write.js';

export const WELCOME = 'zel.welcome';
export const INVITES_PER_RECORD = 10;
export const INVITES_MOST = 100;
const CODE = '[A-Za-z0-9_-]{40,48}';
const LINK = new RegExp(`(?:^|\\binvite/)(${CODE})/?$`);
const ALONE = new RegExp(`^${CODE}$`);
// "invites:" with an optional prefix of a-z, 0-9 and dots and a colon before it.
const LIST = /^(?:[a-z0-9.]+:)?invites:(.*)$/;

const refuse = (text) => {
  throw new NetError('ASK_REFUSED', text);
};

function bytesOfCode(code) {
  try {
    const b64 = code.replace(/-/g, '+').replace(/_/g, '/');
    const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// The invite's key, or null when the text is no invite link or its code isn't a key.
export function inviteKey(text) {
  const t = String(text ?? '').trim();
  const m = t.match(LINK);
  if (!m || (m.index === 0 && !ALONE.test(t) && !t.startsWith('invite/'))) return null;
  const bytes = bytesOfCode(m[1]);
  if (!bytes || bytes.length !== 32) return null;
  try {
    const s = classicSigner('0x' + toHex(bytes));
    return { key: '0x' + toHex(bytes), pub: '0x' + toHex(s.pub33), address: s.address.toLowerCase() };
  } catch {
    return null;
  }
}

// The codes a welcome record lists: its first 10, or none when the uri isn't a list.
export function inviteCodes(uri) {
  const m = String(uri ?? '').trim().match(LIST);
  if (!m) return [];
  return m[1].split(',').map((c) => c.trim()).filter(Boolean).slice(0, INVITES_PER_RECORD);
}

const sumOf = (coins) => coins.reduce((s, c) => s + BigInt(c.value), 0n);

// Sweeps the invite's coin to `to`: { zel, txid }. `opts.beforeSubmit({ txid, zel })` is awaited
// before the sweep is sent; its failure sends nothing. A sweep the node neither took nor refused
// fails with OUTCOME_UNKNOWN carrying its id and ZEL: it may have gone out.
export async function claimInvite(node, text, to, opts = {}) {
  const k = inviteKey(text);
  if (!k) refuse("That isn't an invite link.");
  const api = apiFor(node, opts);
  const coins = await api.utxos(k.address);
  if (sumOf(coins) === 0n) refuse("This invite holds nothing: someone took it already, or it isn't in a block yet.");
  let rules = null;
  try {
    rules = await api.rules();
  } catch {
    rules = null;
  }
  const fee = rules?.newRules && rules.minFeeTx > SEND_FEE ? rules.minFeeTx : SEND_FEE;
  const tx = buildSweepTx(coins, classicSigner(k.key), to, fee, rules, opts.network);
  const zel = zelOf(tx.outputs.reduce((s, o) => s + o.value, 0n));
  // A caller that must not claim twice keeps the claim's id before it goes out.
  const id = txidOf(tx).toLowerCase();
  if (opts.beforeSubmit) await opts.beforeSubmit({ txid: id, zel });
  try {
    return { zel, txid: String(await api.submit(tx)).toLowerCase() };
  } catch (e) {
    throw failedSubmit(e, id, { zel });
  }
}

// The claimable invites of the domain, newest record first: { code, zel }.
export async function listInvites(node, domain = WELCOME, opts = {}) {
  const api = apiFor(node, opts);
  const records = [...(await api.proposalsIn(domain, 200))].sort((a, b) => Number(b.height) - Number(a.height));
  const codes = [];
  for (const r of records) {
    for (const c of inviteCodes(r.uri)) if (!codes.includes(c) && codes.length < INVITES_MOST) codes.push(c);
  }
  const held = await Promise.all(
    codes.map(async (code) => {
      const k = inviteKey(code);
      if (!k) return 0n;
      try {
        return sumOf(await api.utxos(k.address));
      } catch {
        return 0n;
      }
    }),
  );
  return codes.flatMap((code, i) => (held[i] > SEND_FEE ? [{ code, zel: zelOf(held[i] - SEND_FEE) }] : []));
}

// "has" when the address holds coin already; else the ZEL of an invite claimed to it; else
// "none". A claim that fails (taken meanwhile) tries another, picked at random; one that may
// have gone out fails as it is, so that no second gift is taken.
export async function welcomeKey(node, address, opts = {}) {
  const api = apiFor(node, opts);
  if (sumOf(await api.utxos(address)) > 0n) return 'has';
  const left = await listInvites(api, WELCOME, opts);
  const random = opts.random ?? Math.random;
  while (left.length) {
    const [pick] = left.splice(Math.floor(random() * left.length), 1);
    try {
      return (await claimInvite(api, pick.code, address, opts)).zel;
    } catch (e) {
      if (e?.code === 'OUTCOME_UNKNOWN') throw e;
      /* taken meanwhile: another */
    }
  }
  return 'none';
}
