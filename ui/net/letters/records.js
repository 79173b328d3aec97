// Letter records: a domain's records read from a node with their checked authors, and the ask
// that writes one.
import { hexBytes, utf8 } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { apiFor } from '../node/api.js';
import { keyRuleReader } from '../node/keys.js';
import { proposeAsk } from '../chain/propose.js';
import { NetError } from '../base/errors.js';
import { eventScan, EVENTS_PAGE } from '../node/scan.js';

const TEXT_MAX = 512;
const PAGES_AT_ONCE = 6;
const PAGE_MS = 60000;
const NEWER = "This node can't list records (it needs a newer version).";

// `opts.keyRules`, a `keyRuleReader` kept for the node (see `recordReader`), spares reading
// its key records from the start on every call.
export async function records(node, domain, from, to, opts = {}) {
  const api = apiFor(node, opts);
  const rule = await (opts.keyRules ?? keyRuleReader(api, opts))();
  if (rule.readTo < to) throw new NetError('NODE_TOO_OLD', NEWER);
  // The last page's records above `to` are kept: the node has listed them, and a reader that
  // goes on from `to` next time takes each only once.
  const scan = eventScan(api, domain, { from, span: EVENTS_PAGE, atOnce: PAGES_AT_ONCE, timeout: PAGE_MS, strict: true, tail: true });
  const events = [];
  try {
    await scan.readOn(to, (list) => events.push(...list));
  } catch (e) {
    if (e.code !== 'NO_LISTING') throw e;
    throw e.status ? new NetError(`NODE_${e.status}`) : new NetError('NODE_TOO_OLD', NEWER);
  }
  const seen = new Set();
  const out = [];
  for (const ev of events) {
    const id = String(ev.txid ?? '').toLowerCase();
    if (seen.has(id)) continue;
    let tx;
    try {
      tx = decodeTx(hexBytes(String(ev.tx_raw)));
    } catch {
      continue;
    }
    if (tx.app?.kind !== 'propose' || tx.app.domain !== domain) continue;
    const position = { height: Number(ev.height), pos: Number(ev.pos ?? 0) || 0, author: ev.author };
    if (!(position.height <= rule.readTo)) continue;
    const proposer = rule.of(tx, position);
    if (!proposer) continue;
    seen.add(id);
    out.push({ id, proposer: String(proposer).toLowerCase(), uri: tx.app.uri, height: position.height, pos: position.pos });
  }
  return out.sort((a, b) => a.height - b.height || a.pos - b.pos);
}

// `records` for one node, called again and again: the key records are read once and then only
// the heights added since.
export function recordReader(node, opts = {}) {
  const api = apiFor(node, opts);
  const keyRules = keyRuleReader(api, opts);
  return (domain, from, to) => records(api, domain, from, to, { ...opts, keyRules });
}
export function recordAsk(domain, text, tip) {
  if (utf8(String(text)).length > TEXT_MAX) throw new NetError('RECORD_TOO_LONG');
  return proposeAsk(domain, String(text), tip);
}
