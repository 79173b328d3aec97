// What the node says about an address's key: the signer a wallet must use, the key-record
// rule as read from the node's events, and the key's standing. Everything here takes the node
// client (or a node address) from the caller; the pure parts live in signatures.js and
// key-records.js.
import { to0x } from '../base/bytes.js';
import { apiFor } from './api.js';
import { eventScan, oneAtATime } from './scan.js';
import { classicSigner, keyCommitment, pqSignerOf, signingKey, commitmentOf } from '../chain/signatures.js';
import { KEY_RECORDS_SCAN_FROM, KEY_TOPIC, keyRule, ownKeyProposal, standingFrom } from '../chain/key-records.js';
import { defaultNetwork } from '../base/settings.js';
import { NetError } from '../base/errors.js';

async function rulesOrNull(api) {
  try {
    return await api.rules();
  } catch {
    return null;
  }
}

export async function signerFor(node, key, secret, opts = {}) {
  const api = apiFor(node, opts);
  const classic = classicSigner(key);
  const rules = await rulesOrNull(api);
  if (!rules || !rules.newRules) return { signer: classic, rules };
  const state = await api.keyState(classic.address);
  const rec = state?.key ?? null;
  if (!rec) {
    if (state?.waiting)
      throw new NetError(
        'KEY_WAITING',
        "Your new lock is being registered, which takes a couple of minutes. Try again when it's done.",
      );
    return { signer: classic, rules };
  }
  if (!secret)
    throw new NetError(
      'KEY_HALF',
      'This key has a new lock, and this copy of Quorvel holds only the old one. Restore your key from the backup that has both halves (128 characters).',
    );
  const pair = signingKey(secret);
  if (to0x(keyCommitment(pair.publicKey)) !== rec.commitment)
    throw new NetError(
      'KEY_ELSEWHERE',
      "This key's new lock was registered by another wallet, so Quorvel can't sign with it. Use the wallet that registered it.",
    );
  return { signer: pqSignerOf(pair, classic.address), rules };
}

// A reader of the key-record rule from one node: each call reads on from where the last one
// stopped (calls made at once share one reading) and answers the rule as read so far.
export function keyRuleReader(node, opts = {}) {
  const api = apiFor(node, opts);
  const net = opts.network ?? defaultNetwork;
  const st = { switchOn: undefined, keysFrom: undefined, rule: null, scan: null, readTo: Infinity };
  const queue = oneAtATime();

  async function readOn() {
    const r = await rulesOrNull(api);
    if (r) {
      st.switchOn = r.switchOnHeight ?? null;
      st.keysFrom = r.keyRecordsFrom ?? null;
    }
    const switchOn = st.switchOn ?? null;
    const keysFrom = st.keysFrom ?? null;
    if (!st.rule || st.rule.switchOn !== switchOn || st.rule.keysFrom !== keysFrom) {
      st.rule = keyRule(switchOn, keysFrom, net);
      st.scan = eventScan(api, KEY_TOPIC, { from: Math.max(KEY_RECORDS_SCAN_FROM, keysFrom ?? 0) });
      st.readTo = switchOn == null ? Infinity : 0;
    }
    if (switchOn == null) {
      st.readTo = Infinity;
      return;
    }
    const tip = await api.tip();
    if (tip < switchOn) {
      st.readTo = switchOn - 1;
      return;
    }
    const rule = st.rule;
    try {
      await st.scan.readOn(tip, (events, covered) => {
        rule.readEvents(events);
        if (st.rule === rule) st.readTo = covered;
      });
    } catch (e) {
      // A node without the events route has no key records to give: read no further.
      if (e.code !== 'NO_LISTING') throw e;
    }
  }

  return async function read() {
    await queue(readOn);
    const { of, keyRecord, keyAt } = st.rule;
    return { of, keyRecord, keyAt, readTo: st.readTo };
  };
}

// One reading from the start; a caller that reads again keeps a `keyRuleReader`.
export const keyRuleFor = (node, opts = {}) => keyRuleReader(node, opts)();

export async function keyStanding(node, address, secret, opts = {}) {
  const api = apiFor(node, opts);
  const addr = String(address).toLowerCase();
  const activity = await api.activity(addr, 500);
  const rules = await rulesOrNull(api);
  const sent = activity.some((a) => a.value_delta < 0);
  if (!rules || rules.keyRecordsFrom == null) return { state: 'none', sent, open: false };
  const from = rules.keyRecordsFrom;
  const open = rules.nextHeight >= from;
  const ids = [];
  for (const a of activity) {
    if (a.kind !== 'proposal' || a.domain !== KEY_TOPIC) continue;
    const p = await api.proposal(a.txid).catch(() => null);
    if (p && String(p.proposer).toLowerCase() === addr) ids.push(a.txid);
  }
  const mine = secret ? commitmentOf(secret) : null;
  let standing = standingFrom(activity, ids, mine, from);
  if (standing.state === 'none' && activity.length >= 500 && mine) {
    const hit = ownKeyProposal(await api.proposalsIn(KEY_TOPIC, 500), addr, mine, from);
    if (hit) standing = { state: 'ours', sent, txid: hit.proposal_id, height: hit.height };
  }
  return { ...standing, open };
}
