// The node REST client: one node's REST interface with JSON bodies, answers turned into plain
// values, and which failures mean "none". Amounts are read exactly (BigInt past 2^53).
import { jsonText, parseJson, strip0x, u64 } from '../base/bytes.js';
import { txJson } from '../chain/tx.js';
import { defaultNetwork } from '../base/settings.js';
import { NetError } from '../base/errors.js';
import { readText, READ_LIMIT_MS, PAGE_LIMIT } from '../base/http.js';

const RECENT_FOR_MS = 30_000;

// A node's refusal: its code (the node's own, else NODE_<status>), its text as the message.
export class NodeError extends NetError {
  constructor(message, { status, code } = {}) {
    super(code ?? message, message, status === undefined ? undefined : { status });
    this.name = 'NodeError';
    if (status !== undefined) this.status = status;
  }
}

const bare = (id) => strip0x(String(id)).toLowerCase();
const lower = (v) => (typeof v === 'string' ? v.toLowerCase() : v);
const num = (v) => (typeof v === 'bigint' ? Number(v) : v);

// How long a read waits on a node before it gives up, so a stalled node hangs no caller.
export { READ_LIMIT_MS };

// A node's JSON answer: null for 404; another failure is NODE_<status>.
export async function getJson(url, timeout = READ_LIMIT_MS, fetchFn = globalThis.fetch) {
  const r = await readText(fetchFn, url, { timeout, limit: PAGE_LIMIT });
  if (r.status === 404) return null;
  if (!r.ok) throw new NodeError(`${new URL(url).host} answered ${r.status}`, { status: r.status, code: `NODE_${r.status}` });
  return parseAnswer(r.text);
}

function parseAnswer(text) {
  try {
    return parseJson(text);
  } catch {
    throw new NetError('NODE_BAD_ANSWER', "The node's answer isn't JSON.");
  }
}

function readRules(j) {
  const newRules = j.new_rules === true;
  const fee = j.node_min_fee ?? j.min_fee ?? {};
  const opt = (v) => (v === undefined || v === null ? null : num(v));
  return {
    nextHeight: num(j.next_height),
    newRules,
    switchOnHeight: opt(j.switch_on_height),
    keyRecordsFrom: opt(j.key_records_from),
    minFeeTx: newRules ? u64(fee.per_tx ?? 0) : 0n,
    minFeePerByte: newRules ? u64(fee.per_byte ?? 0) : 0n,
    minOutput: j.min_output == null ? 0n : u64(j.min_output),
  };
}

function readKey(j) {
  const k = j?.key;
  if (!j?.ok || !k) return null;
  return { commitment: lower(k.commitment), txid: lower(k.txid), height: num(k.height) };
}

function resonanceOf(j) {
  const list = j?.items ?? j?.top ?? j?.proposals ?? (Array.isArray(j) ? j : []);
  const out = new Map();
  for (const e of list) out.set(lower(e.proposal_id), { count: num(e.attest_count), weight: e.economic_weight });
  return out;
}

// How long a submit waits for the node's answer. Past it the write may still have been taken:
// the caller asks the node about it rather than taking it for refused.
export const SUBMIT_LIMIT_MS = 30_000;

// A submit's answer: the txid, or the node's `err` (else its status) carrying its `code`.
function submitted(status, text) {
  let j;
  try {
    j = parseJson(text);
  } catch {
    j = {};
  }
  if (j === null || typeof j !== 'object') j = {};
  if (j.ok !== true) {
    const code = typeof j.code === 'string' ? j.code : undefined;
    throw new NodeError(typeof j.err === 'string' && j.err ? j.err : `NODE_${status}`, { status, code });
  }
  return j.txid;
}

// Whether a failed submit is the node's own no: it answered, and not with a server error, after
// which (as after no answer in time, or a dropped connection) the write may still have gone in.
export const refused = (e) => e instanceof NodeError && e.status !== undefined && e.status < 500;

// What the transfers to `address` from height `from` on paid to `to`; an unreadable one counts
// as nothing.
async function paidTo(api, address, to, from) {
  const want = bare(to);
  let total = 0n;
  for (const e of await api.activity(address, 500)) {
    if (e.kind !== 'transfer' || !(num(e.height) >= from)) continue;
    let t;
    try {
      t = await api.tx(e.txid);
    } catch {
      continue;
    }
    for (const o of t?.tx?.outputs ?? []) if (bare(o.script_pubkey) === want) total += u64(o.value);
  }
  return total;
}

export function nodeApi(base, opts = {}) {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const root = String(base).replace(/\/$/, '');
  const now = opts.now ?? (() => Date.now());
  const limit = opts.timeout ?? READ_LIMIT_MS;
  const submitLimit = opts.submitTimeout ?? SUBMIT_LIMIT_MS;
  const off = { domain: false, recent: false };
  let recentAll = null; // { at, items }

  // The answer's status and text within the limits; past the time limit, NODE_TIMEOUT.
  async function read(path, ms = limit, init = {}) {
    try {
      return await readText(fetchFn, root + path, { timeout: ms ?? limit, limit: PAGE_LIMIT, ...init });
    } catch (e) {
      if (e?.code === 'TIMEOUT') throw new NodeError('NODE_TIMEOUT', { code: 'TIMEOUT' });
      throw e;
    }
  }

  // status 404 -> `missing` (a value, or a thrown NODE_404 when `missing` is undefined)
  async function get(path, missing, ms) {
    const r = await read(path, ms);
    if (r.status === 404 && missing !== undefined) return missing;
    if (!r.ok) throw new NodeError(`NODE_${r.status}`, { status: r.status });
    return parseAnswer(r.text);
  }
  const NONE = null;

  async function attestationsIn(domain) {
    const d = encodeURIComponent(domain);
    if (!off.domain) {
      try {
        const r = await read(`/attestations/domain/${d}`);
        if (r.status === 404) off.domain = true;
        else if (r.ok) return parseJson(r.text)?.items ?? [];
      } catch {
        /* next source */
      }
    }
    if (!off.recent) {
      try {
        const r = await read(`/recent/attestations/${d}/200`);
        if (r.status === 404) off.recent = true;
        else if (r.ok) return parseJson(r.text)?.items ?? [];
      } catch {
        /* next source */
      }
    }
    if (!recentAll || now() - recentAll.at >= RECENT_FOR_MS) {
      let items = [];
      try {
        items = (await get('/recent/attestations/200'))?.items ?? [];
      } catch {
        items = [];
      }
      recentAll = { at: now(), items };
    }
    return recentAll.items.filter((e) => e.domain === domain);
  }

  const api = {
    base: root,
    async tip() {
      return num((await get('/tip')).height);
    },
    async health() {
      return get('/health');
    },
    async rules() {
      const j = await get('/rules', NONE);
      return j ? readRules(j) : null;
    },
    async keyOf(address) {
      return readKey(await get(`/key/${bare(address)}`, NONE));
    },
    async keyState(address) {
      const j = await get(`/key/${bare(address)}`, NONE);
      if (!j) return null;
      if (!j.ok) throw new NodeError('NODE_KEY');
      const p = j.pending;
      return { key: readKey(j), waiting: p ? { commitment: lower(p.commitment), txid: lower(p.txid) } : null };
    },
    async header(height) {
      return (await get(`/block/height/${height}`)).header;
    },
    async headers(from, count) {
      return (await get(`/headers/${from}/${count}`)).headers ?? [];
    },
    async utxos(address, all = false) {
      const j = await get(`/utxos/${bare(address)}${all ? '' : '?available=true'}`);
      return (j?.utxos ?? []).map((u) => ({ txid: lower(u.txid), vout: num(u.vout), value: u64(u.value) }));
    },
    async proposals(n = 500) {
      return (await get(`/proposals/${n}`))?.proposals ?? [];
    },
    async proposalsIn(domain, n = 500) {
      return (await get(`/proposals/${encodeURIComponent(domain)}/${n}`))?.proposals ?? [];
    },
    async proposal(id) {
      const j = await get(`/proposal/${bare(id)}`);
      return j?.ok ? j.proposal : null;
    },
    async resonance() {
      return resonanceOf(await get('/top/all-time'));
    },
    async resonanceIn(domain) {
      const out = new Map();
      for (const e of await attestationsIn(domain)) out.set(lower(e.proposal_id), num(e.attest_count));
      return out;
    },
    async checksIn(domain) {
      const out = new Map();
      for (const e of await attestationsIn(domain))
        out.set(lower(e.proposal_id), { count: num(e.attest_count), scoreSum: num(e.score_sum) });
      return out;
    },
    async topk(k, domain) {
      const j = await get(`/topk/${k}/${encodeURIComponent(domain)}`);
      return j?.items ?? j?.topk ?? j?.rows ?? [];
    },
    async activity(address, limit = 200) {
      return (await get(`/address/${bare(address)}/activity?limit=${limit}`))?.activity ?? [];
    },
    async domains() {
      return (await get('/domains'))?.domains ?? [];
    },
    async events(domain, from, limit = 2000, o = {}) {
      const page = await api.eventPage(domain, from, limit, o);
      if (!page) return null;
      const { ok, ...rest } = page;
      return rest;
    },
    // As `events`, with whether the node said `ok`; read within `timeout` when given.
    async eventPage(domain, from, limit = 2000, { timeout } = {}) {
      const j = await get(`/events/${encodeURIComponent(domain)}/${from}/${limit}`, NONE, timeout);
      if (!j) return null;
      return { ok: j.ok === true, to: num(j.to), tip: num(j.tip_height), events: Array.isArray(j.events) ? j.events : [] };
    },
    async mempoolTxids() {
      return ((await get('/mempool/txids'))?.txids ?? []).map((e) => e.txid);
    },
    async tx(id) {
      return get(`/tx/${bare(id)}`);
    },
    // The merkle proof a light client checks; read as it is.
    async proof(id) {
      return get(`/proof/tx/${bare(id)}`);
    },
    paidTo: (address, to, from) => paidTo(api, address, to, from),
    async submit(tx) {
      const r = await read('/tx/submit', submitLimit, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: jsonText({ tx: txJson(tx) }),
      });
      return submitted(r.status, r.text);
    },
  };
  return api;
}

// A node given as an address gets a client of its own; one given as a client is used as it is,
// and a client object gives its node client.
export function apiFor(node, opts = {}) {
  if (node && typeof node === 'object' && typeof node.api?.rules === 'function') return node.api;
  if (node && typeof node === 'object' && typeof node.rules === 'function') return node;
  return nodeApi(String(node ?? (opts.network ?? defaultNetwork).publicNode), opts);
}
