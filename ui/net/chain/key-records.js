// Key records: the ask that registers a post-quantum key, the rule that reads records and
// authors under it, and a key's standing from an address's activity. Pure: the node's
// answers are handed in.
import { hexBytes, strip0x, toHex } from '../base/bytes.js';
import { decodeTx } from './tx.js';
import { classicAuthor, commitmentOf, keyCommitment, newAddress, pqAuthorKey, signingKey } from './signatures.js';
import { defaultNetwork } from '../base/settings.js';
import { proposeAsk, recordExpiry, EPOCH_BLOCKS, RECORD_LIFE_EPOCHS } from './propose.js';

export { recordExpiry, EPOCH_BLOCKS, RECORD_LIFE_EPOCHS };

export const KEY_TOPIC = 'zel.key';
export const KEY_TEXT = 'slh-dsa-sha2-128s';
export const KEY_RECORD_FEE = 25_000_000n;
export const KEY_RECORDS_SCAN_FROM = 156000;

export function keyRecordAsk(secret, tip) {
  return proposeAsk(KEY_TOPIC, KEY_TEXT, tip, { payloadHash: keyCommitment(signingKey(secret).publicKey), fee: KEY_RECORD_FEE });
}

const before = (a, b) => a.height < b.height || (a.height === b.height && a.pos < b.pos);

export function keyRule(switchOn, keysFrom, net = defaultNetwork) {
  const records = new Map(); // address -> [{height, pos, commitment}]
  const newRulesAt = (h) => switchOn != null && h >= switchOn;
  const keyAt = (address, position) => {
    const list = records.get(String(address).toLowerCase());
    let found = null;
    if (list) for (const r of list) if (before(r, position)) found = r.commitment;
    return found;
  };
  const of = (tx, position) => {
    const named = position.author ? String(position.author).toLowerCase() : null;
    const classic = classicAuthor(tx, net);
    if (classic) {
      if (named && named !== classic) return null;
      if (newRulesAt(position.height) && keyAt(classic, position)) return null;
      return classic;
    }
    if (!newRulesAt(position.height) || !named) return null;
    const pub = pqAuthorKey(tx, net);
    if (!pub) return null;
    const recorded = keyAt(named, position);
    if (recorded) return recorded === toHex(keyCommitment(pub)) ? named : null;
    return newAddress(pub) === named ? named : null;
  };
  const keyRecord = (tx, position) => {
    const app = tx.app;
    if (!app || app.kind !== 'propose' || app.domain !== KEY_TOPIC || app.uri !== KEY_TEXT) return false;
    if (BigInt(app.expiresEpoch) > 0xffffffffn) return false;
    if (keysFrom == null || position.height < keysFrom) return false;
    const who = of(tx, position);
    if (!who) return false;
    const list = records.get(who) ?? [];
    if (list.length && !newRulesAt(position.height)) return false;
    list.push({ height: position.height, pos: position.pos ?? 0, commitment: toHex(app.payloadHash) });
    records.set(who, list);
    return true;
  };
  // One page of the node's key-record events; an event that isn't a transaction is skipped.
  const readEvents = (events) => {
    for (const ev of events) {
      let tx;
      try {
        tx = decodeTx(hexBytes(ev.tx_raw));
      } catch {
        continue;
      }
      keyRecord(tx, { height: ev.height, pos: ev.pos ?? 0, author: ev.author });
    }
  };
  return { of, keyRecord, keyAt, readEvents, switchOn, keysFrom };
}

const bareId = (t) => strip0x(String(t)).toLowerCase();
const payloadOf = (hash) => '0x' + bareId(hash);

// `mine` is the wallet's key commitment (see `commitmentOf`), or null without a secret.
export function standingFrom(activity, txids, mine, from) {
  const sent = activity.some((a) => a.value_delta < 0);
  const ids = new Set([...txids].map(bareId));
  const candidates = activity
    .filter(
      (a) =>
        a.kind === 'proposal' &&
        a.domain === KEY_TOPIC &&
        a.uri === KEY_TEXT &&
        Number(a.height) >= from &&
        ids.has(bareId(a.txid)),
    )
    .sort((a, b) => Number(a.height) - Number(b.height));
  if (!candidates.length) return { state: 'none', sent };
  const first = candidates[0];
  const state = mine && payloadOf(first.payload_hash) === mine ? 'ours' : 'other';
  return { state, sent, txid: first.txid, height: first.height };
}

export const keyStandingFrom = (activity, txids, secret, from) =>
  standingFrom(activity, txids, secret ? commitmentOf(secret) : null, from);

// The record of ours among a domain's proposals, for when the activity list was cut short.
export const ownKeyProposal = (list, address, mine, from) =>
  list.find(
    (p) =>
      p.uri === KEY_TEXT &&
      Number(p.height) >= from &&
      String(p.proposer).toLowerCase() === address &&
      payloadOf(p.payload_hash) === mine,
  );
