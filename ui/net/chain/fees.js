// Fees, coin selection and building: from the address's coins, a signer and what to write to
// a signed transaction. Pure: the coins and the node's rules are handed in.
import { u64 } from '../base/bytes.js';
import { strippedTx } from './tx.js';
import { signTx, signedScriptLengths } from './signatures.js';
import { maxOf, minOf } from '../base/units.js';
import { ZERO_ADDRESS } from '../names/rules.js';
import { NetError } from '../base/errors.js';

export { ZERO_ADDRESS };

export const RECORD_FEE = 25_000_000n;
export const ATTEST_FEE = 5_000_000n;
export const SEND_FEE = 100_000n;
// The smallest payment, and the margin taken above a record's fee.
export const MIN_SEND = 1_000_000n;
export const SPLIT_UNIT = 30_000_000n;
export const MAX_FEE = 100_000_000n;
export const MAX_COINS = 500;
export const SETTLE_ROUNDS = 8;

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const fail = (code) => {
  throw new NetError(code);
};

export const outpoint = (c) => `${String(c.txid).toLowerCase()}:${c.vout}`;

// Largest first; each value checked as an unsigned 64-bit amount before anything is summed.
const byValue = (coins) =>
  coins.map((c) => ({ ...c, value: u64(c.value) })).sort((a, b) => (a.value > b.value ? -1 : a.value < b.value ? 1 : 0));

// Coins in order until their total reaches the target (all of them when it never does).
function take(sorted, target) {
  const coins = [];
  let total = 0n;
  for (const c of sorted) {
    if (total >= target) break;
    coins.push(c);
    total += c.value;
  }
  return { coins, total };
}

const unsigned = (coins, outputs, app) => ({
  version: 1,
  inputs: coins.map((c) => ({ txid: c.txid, vout: c.vout, scriptSig: new Uint8Array(0) })),
  outputs,
  locktime: 0,
  app: app ?? { kind: 'none' },
});

function recipient(to) {
  if (typeof to !== 'string' || !ADDRESS.test(to)) fail('BAD_ADDRESS');
  return to.toLowerCase();
}

// Change shared among up to 4 outputs of at least the split unit each; the first takes the
// remainder. No part is made smaller than the smallest output the node takes.
export function changeSplit(change, unit, smallest = 0n) {
  if (change <= 0n) return [];
  let n = unit > 0n && change >= 2n * unit ? minOf(4n, change / unit) : 1n;
  while (n > 1n && change / n < smallest) n--;
  const part = change / n;
  return [part + (change - part * n), ...Array.from({ length: Number(n) - 1 }, () => part)];
}

// The encoded length once signed: every scriptSig at its final size.
export function signedSize(tx, signer) {
  let n = strippedTx(tx).length;
  for (const len of signedScriptLengths(signer, tx.inputs.length)) n += len;
  return n;
}

// Old rules: one build with the given fee. New rules: rebuild until what the inputs leave over
// covers the fee that the signed size needs, at most 8 rounds.
function settle(build, fee, coins, signer, rules, net) {
  if (!rules?.newRules) return signTx(build(u64(fee), 0n, SPLIT_UNIT), signer, net);
  const values = new Map(coins.map((c) => [outpoint(c), c.value]));
  let f = maxOf(u64(fee), rules.minFeeTx);
  for (let round = 0; round < SETTLE_ROUNDS; round++) {
    const tx = build(f, rules.minOutput, 10n * rules.minFeeTx);
    const need = maxOf(BigInt(signedSize(tx, signer)) * rules.minFeePerByte, rules.minFeeTx);
    let left = 0n;
    for (const i of tx.inputs) left += values.get(outpoint(i));
    for (const o of tx.outputs) left -= o.value;
    if (left >= need) return signTx(tx, signer, net);
    f = need;
  }
  throw new NetError('FEE_UNSETTLED');
}

export function buildRecordTx(coins, signer, app, fee, rules = null, net = undefined) {
  const sorted = byValue(coins);
  const me = signer.address.toLowerCase();
  const build = (f, smallest, unit) => {
    const { coins: taken, total } = take(sorted, f + MIN_SEND);
    if (total < f) fail('NOT_ENOUGH_ZEL');
    const change = total - f;
    if (smallest > 0n && change < smallest) fail('NOT_ENOUGH_ZEL');
    const outputs = changeSplit(change, unit, smallest).map((value) => ({ value, addr20: me }));
    // A record always has an output: nothing left over pays 0 back to the sender.
    if (!outputs.length) outputs.push({ value: 0n, addr20: me });
    return unsigned(taken, outputs, app);
  };
  return settle(build, fee, sorted, signer, rules, net);
}

export function buildSendTx(coins, signer, to, amount, fee = SEND_FEE, rules = null, net = undefined) {
  const dest = recipient(to);
  const me = signer.address.toLowerCase();
  if (dest === me) fail('SEND_TO_SELF');
  const all = amount === 'all';
  const wanted = all ? 0n : u64(amount);
  const top = byValue(coins).slice(0, MAX_COINS);
  const build = (f, smallest) => {
    const { coins: taken, total } = all ? { coins: top, total: top.reduce((s, c) => s + c.value, 0n) } : take(top, wanted + f);
    if (!all && total < wanted + f) fail('NOT_ENOUGH_ZEL');
    const value = all ? total - f : wanted;
    if (value < MIN_SEND) fail('SEND_TOO_SMALL');
    const outputs = [{ value, addr20: dest }];
    const change = total - f - value;
    if (change > 0n && change >= smallest) outputs.push({ value: change, addr20: me });
    return unsigned(taken, outputs, null);
  };
  return settle(build, fee, top, signer, rules, net);
}

export function buildPaymentsTx(coins, signer, payments, fee = SEND_FEE, app = null, rules = null, net = undefined) {
  const me = signer.address.toLowerCase();
  const outs = payments.map((p) => {
    const addr20 = recipient(p.to);
    const value = u64(p.value);
    if (value < MIN_SEND) fail('SEND_TOO_SMALL');
    return { value, addr20 };
  });
  const sum = outs.reduce((s, o) => s + o.value, 0n);
  const top = byValue(coins).slice(0, MAX_COINS);
  const build = (f, smallest) => {
    const { coins: taken, total } = take(top, sum + f);
    if (total < sum + f) fail('NOT_ENOUGH_ZEL');
    const outputs = outs.map((o) => ({ ...o }));
    const change = total - f - sum;
    if (change > 0n && change >= smallest) outputs.push({ value: change, addr20: me });
    return unsigned(taken, outputs, app);
  };
  return settle(build, fee, top, signer, rules, net);
}

// Everything the coins hold, less the fee, to one address in up to 4 outputs. The split is made
// inside each fee round, from what that round's fee leaves, so that a fee that grows with the
// signed size still finds the outputs adding up.
export function buildSweepTx(coins, signer, to, fee = SEND_FEE, rules = null, net = undefined) {
  const dest = recipient(to);
  const top = byValue(coins).slice(0, MAX_COINS);
  const total = top.reduce((s, c) => s + c.value, 0n);
  const build = (f, smallest, unit) => {
    const amount = total - f;
    if (amount < MIN_SEND || amount < smallest) fail('NOT_ENOUGH_ZEL');
    const outputs = changeSplit(amount, unit, smallest).map((value) => ({ value, addr20: dest }));
    return unsigned(top, outputs, null);
  };
  return settle(build, fee, top, signer, rules, net);
}
