// A name's reservation as the node's own records show it: a replay of the name service's
// events from just before the commit up to the tip.
import { apiFor } from '../node/api.js';
import { eventScan } from '../node/scan.js';
import { hexBytes } from '../base/bytes.js';
import { defaultNetwork } from '../base/settings.js';
import { RECORD_DOMAIN } from './records.js';
import { replay } from './replay.js';
import { eventByRule } from './events.js';
import { keyRuleFor } from '../node/keys.js';
import { NetError } from '../base/errors.js';

const TIMEOUT_MS = 30_000;
// Far enough back to see the commit a reveal names.
const BEFORE_COMMIT = 10;

// Every page of the domain's events from `from` up to `tip`, their authors by the key-record
// rule; events that don't decode, and those above where the rule has read, are dropped.
// `node` is a node's base URL or a node client.
export async function eventsFrom(node, from, tip, opts = {}) {
  const network = opts.network ?? defaultNetwork;
  const api = apiFor(node, opts);
  let rule;
  try {
    rule = await (opts.keyRules ? opts.keyRules() : keyRuleFor(api, { network }));
  } catch {
    throw new NetError('NODE_EVENTS_UNAVAILABLE');
  }
  const events = [];
  const take = (list) => {
    for (const ev of list) {
      const height = Number(ev.height);
      if (!(height <= rule.readTo)) continue;
      try {
        const e = eventByRule(rule, ev.txid, hexBytes(ev.tx_raw), height, Number(ev.pos ?? 0), ev.author, network);
        if (e) events.push(e);
      } catch {
        // not a transaction, or not the one listed: dropped
      }
    }
  };
  try {
    await eventScan(api, RECORD_DOMAIN, { from, timeout: TIMEOUT_MS, strict: true }).readOn(tip, take);
  } catch {
    throw new NetError('NODE_EVENTS_UNAVAILABLE');
  }
  return events;
}

// `node` is a node's base URL or a node client; `opts.keyRules`, a `keyRuleReader` kept for the
// node, spares reading its key records again. The name's entry, or null when it has none.
export async function reservation(node, name, commitHeight, tip, opts = {}) {
  const events = await eventsFrom(node, Math.max(0, commitHeight - BEFORE_COMMIT), tip, opts);
  const { names } = replay(events, tip, { network: opts.network, treasury: opts.treasury });
  return Object.hasOwn(names, name) ? names[name] : null;
}
