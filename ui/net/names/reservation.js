// A name's reservation as the node's own records show it: a replay of the name service's
// events from just before the commit up to the tip.
import { getJson } from '../node/api.js';
import { hexBytes } from '../base/bytes.js';
import { defaultNetwork } from '../base/settings.js';
import { RECORD_DOMAIN } from './records.js';
import { replay } from './replay.js';
import { eventByRule } from './events.js';
import { keyRuleFor } from '../node/keys.js';
import { NetError } from '../base/errors.js';

const PAGE = 2000;
const TIMEOUT_MS = 30_000;
// Far enough back to see the commit a reveal names.
const BEFORE_COMMIT = 10;

// Every page of the domain's events from `from` up to `tip`, their authors by the key-record
// rule; events that don't decode, and those above where the rule has read, are dropped.
export async function eventsFrom(base, from, tip, opts = {}) {
  const { fetch: fetchFn = globalThis.fetch, network = defaultNetwork } = opts;
  let rule;
  try {
    rule = await (opts.keyRules ? opts.keyRules() : keyRuleFor(base, { network, fetch: fetchFn }));
  } catch {
    throw new NetError('NODE_EVENTS_UNAVAILABLE');
  }
  const events = [];
  for (let at = from; at <= tip; ) {
    let page;
    try {
      page = await getJson(`${base}/events/${encodeURIComponent(RECORD_DOMAIN)}/${at}/${PAGE}`, TIMEOUT_MS, fetchFn);
    } catch {
      page = null;
    }
    if (!page || page.ok !== true) throw new NetError('NODE_EVENTS_UNAVAILABLE');
    for (const ev of Array.isArray(page.events) ? page.events : []) {
      const height = Number(ev.height);
      if (!(height <= rule.readTo)) continue;
      try {
        const e = eventByRule(rule, ev.txid, hexBytes(ev.tx_raw), height, Number(ev.pos ?? 0), ev.author, network);
        if (e) events.push(e);
      } catch {
        // not a transaction, or not the one listed: dropped
      }
    }
    const to = Number(page.to);
    if (!Number.isSafeInteger(to) || to < at) break;
    at = to + 1;
  }
  return events;
}

// `node` is a node's base URL or a node client; `opts.keyRules`, a `keyRuleReader` kept for the
// node, spares reading its key records again. The name's entry, or null when it has none.
export async function reservation(node, name, commitHeight, tip, opts = {}) {
  const base = String(typeof node === 'string' ? node : node.base).replace(/\/$/, '');
  const events = await eventsFrom(base, Math.max(0, commitHeight - BEFORE_COMMIT), tip, opts);
  const { names } = replay(events, tip, { network: opts.network, treasury: opts.treasury });
  return Object.hasOwn(names, name) ? names[name] : null;
}
