// Replay events from transactions a node lists: a record (propose) or an attestation, with
// its author and what it paid to each address.
import { strip0x } from '../base/bytes.js';
import { txidOfStripped, parseTx, decodeTx } from '../chain/tx.js';
import { signer } from '../chain/signatures.js';
import { defaultNetwork } from '../base/settings.js';
import { ZERO_ADDRESS } from './rules.js';
import { NetError } from '../base/errors.js';

const SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// Decimal totals by output address; outputs too large for a safe integer are left out.
export function paidToOf(outputs) {
  const sums = new Map();
  for (const o of outputs) {
    if (o.value < 0n || o.value > SAFE) continue;
    const a = o.addr.toLowerCase();
    sums.set(a, (sums.get(a) ?? 0n) + o.value);
  }
  return Object.fromEntries([...sums].map(([a, v]) => [a, v.toString()]));
}

// `parsed` is a `parseTx` result. The id must be the transaction's own; none without an app.
// `opts.author` names the author already decided (the key rule's), so the signature isn't
// verified a second time here.
export function eventOf(txid, parsed, height, pos, net = defaultNetwork, opts = {}) {
  const id = '0x' + strip0x(String(txid)).toLowerCase();
  if (txidOfStripped(parsed.stripped) !== id) throw new NetError('RECORD_MISMATCH', "A record didn't match its id.");
  const app = parsed.app;
  if (app.kind !== 'propose' && app.kind !== 'attest') return null;
  const author = (Object.hasOwn(opts, 'author') ? opts.author : signer(parsed, net)) ?? ZERO_ADDRESS;
  const paidTo = paidToOf(parsed.outputs);
  if (app.kind === 'propose')
    return {
      kind: 'propose', id, proposer: author, uri: app.uri, payloadHash: app.payloadHash.toLowerCase(),
      expiresEpoch: app.expiresEpoch, height, pos, paidTo,
    };
  return {
    kind: 'attest', txid: id, proposalId: app.proposalId.toLowerCase(), attester: author, score: app.score,
    confidence: app.confidence, height, pos, paidTo,
  };
}

// The event with its proposer (or attester) as the key-record rule read it; none is the zero
// address.
export const withAuthor = (ev, who) =>
  ev ? { ...ev, [ev.kind === 'propose' ? 'proposer' : 'attester']: String(who ?? ZERO_ADDRESS).toLowerCase() } : null;

// An event from a node's listing, its author decided by the key-record rule from the author the
// node names (the owner of the coin the first input spends).
// The rule reads the signature; the event takes its answer. `parsed` may be handed in when the
// caller has parsed `raw` already.
export function eventByRule(rule, txid, raw, height, pos, named, net = defaultNetwork, parsed = parseTx(raw)) {
  const ev = eventOf(txid, parsed, height, pos, net, { author: null });
  if (!ev) return null;
  return withAuthor(ev, rule.of(decodeTx(raw), { height, pos, author: named ?? null }));
}
