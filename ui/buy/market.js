// The market's object service: the canonical form and hash of a market object, the signer of
// an "eip191-object" signature, the service's requests, the namespace registry, the graph
// queries over a list of objects and the executor loop.
import { keccak_256 } from '@noble/hashes/sha3.js';
import { recoverMessageAddress } from 'viem';
import { byCodeUnit, to0x, utf8 } from '../net/base/bytes.js';
import { readJson } from '../net/base/http.js';
import { NetError } from '../net/base/errors.js';

// ---- canonical form and hashes ----

export function canonicalize(value) {
  if (Array.isArray(value)) return '[' + value.map((v) => (v === undefined ? 'null' : canonicalize(v))).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value)
      .filter((k) => value[k] !== undefined && k !== 'objectHash')
      .sort(byCodeUnit);
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonicalize(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

export const hashObject = (object) => to0x(keccak_256(utf8(canonicalize(object))));

export const finalizeObject = (object) => ({ ...object, objectHash: hashObject(object) });

const lower = (h) => (typeof h === 'string' ? h.toLowerCase() : '');

// The address that signed an "eip191-object" object (lower-case), or null. The signature
// covers the hash of the object without it; the object's own hash must cover the signature.
export async function objectSigner(object) {
  try {
    const sig = object?.signature;
    if (!sig || sig.scheme !== 'eip191-object' || typeof sig.signature !== 'string') return null;
    if (!/^0x[0-9a-fA-F]{130}$/.test(sig.signature)) return null;
    if (hashObject(object) !== lower(object.objectHash)) return null;
    const { signature, objectHash, ...rest } = object;
    const address = await recoverMessageAddress({ message: { raw: hashObject(rest) }, signature: sig.signature });
    return address.toLowerCase();
  } catch {
    return null;
  }
}

// ---- the service ----

export class MarketError extends NetError {
  constructor(code, status) {
    super(code, code, status === undefined ? undefined : { status });
    this.name = 'MarketError';
    if (status !== undefined) this.status = status;
  }
}

// How long a market node has to answer, and how much of an answer is read.
export const MARKET_TIMEOUT_MS = 15_000;
export const MARKET_ANSWER_LIMIT = 4_000_000;

// One request to a market node, read within the limits: its status and its JSON object;
// anything but an object reads as an empty one.
export async function marketAnswer(fetchFn, url, init = {}) {
  const r = await readJson(fetchFn, url, { timeout: MARKET_TIMEOUT_MS, limit: MARKET_ANSWER_LIMIT, parse: JSON.parse, ...init });
  return { status: r.status, ok: r.ok, json: r.json && typeof r.json === 'object' ? r.json : {} };
}

const failed = (j, fallback, status) => new MarketError(typeof j?.error?.code === 'string' ? j.error.code : fallback, status);

// The query of a listing: only the keys given, in this order.
export function listQuery(filter = {}) {
  const q = new URLSearchParams();
  for (const k of ['objectType', 'namespace', 'references', 'limit', 'offset'])
    if (filter[k] !== undefined && filter[k] !== null) q.append(k, String(filter[k]));
  return q.toString();
}

export class PexaNodeClient {
  constructor(baseUrl, opts = {}) {
    this.base = String(baseUrl).replace(/\/$/, '');
    this.fetch = opts.fetch ?? globalThis.fetch.bind(globalThis);
  }

  async #get(path, fallback, key, { missing } = {}) {
    const r = await marketAnswer(this.fetch, this.base + path);
    if (r.status === 404 && missing !== undefined) return missing;
    const j = r.json;
    if (j.ok !== true) throw failed(j, fallback, r.status);
    return j[key];
  }

  getObject(hash) {
    return this.#get(`/v1/objects/${encodeURIComponent(hash)}`, 'GET_OBJECT_FAILED', 'object', { missing: null });
  }

  async putObject(object) {
    const r = await marketAnswer(this.fetch, this.base + '/v1/objects', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(object),
    });
    const j = r.json;
    if (j.ok !== true) throw failed(j, 'PUT_OBJECT_FAILED', r.status);
    return j;
  }

  async listObjects(filter = {}) {
    return (await this.#get(`/v1/objects?${listQuery(filter)}`, 'LIST_OBJECTS_FAILED', 'objects')) ?? [];
  }

  walkGraph(hash) {
    return this.#get(`/v1/graph/walk/${encodeURIComponent(hash)}`, 'WALK_GRAPH_FAILED', 'graph');
  }

  getGraph(id) {
    return this.#get(`/v1/graphs/${encodeURIComponent(id)}`, 'GET_GRAPH_FAILED', 'graph');
  }
}

// ---- graph queries over a list of objects ----

export const nowMs = () => Date.now();
export const refsLower = (object) => (Array.isArray(object?.references) ? object.references.map(lower) : []);
const refersTo = (object, hash) => refsLower(object).includes(lower(hash));
const ofType = (objects, type) => objects.filter((o) => o?.objectType === type);
const newestFirst = (list) => [...list].sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0));
const oldestFirst = (list) => newestFirst(list).reverse();

// Seconds given as a number or a decimal text; anything else is none.
function seconds(v) {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isSafeInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^[0-9]{1,30}$/.test(v)) return BigInt(v);
  return null;
}
const nowSeconds = (now) => BigInt(Math.floor((now ?? nowMs()) / 1000));

export const revocationsForTarget = (objects, hash) =>
  ofType(objects, 'revocation').filter((o) => refersTo(o, hash) || lower(o.payload?.targetHash) === lower(hash));
export const isRevoked = (objects, hash) => revocationsForTarget(objects, hash).length > 0;

export function isAuthorizationTimeActive(object, now) {
  const a = object?.payload?.authorization;
  const after = seconds(a?.validAfter);
  const before = seconds(a?.validBefore);
  if (after === null || before === null) return false;
  const t = nowSeconds(now);
  return after <= t && (before === 0n || before >= t);
}

export const isAuthorizationActive = (objects, object, now) =>
  !!object?.objectHash && isAuthorizationTimeActive(object, now) && !isRevoked(objects, object.objectHash);

export const hasReceiptReferencing = (objects, hash) => ofType(objects, 'receipt').some((o) => refersTo(o, hash));
export const hasReserveForAuthorization = (objects, hash) => ofType(objects, 'reserve').some((o) => refersTo(o, hash));

export const openReserves = (objects) =>
  newestFirst(ofType(objects, 'reserve').filter((r) => !hasReceiptReferencing(objects, r.objectHash)));

export function expiredReserves(objects, now) {
  const t = nowSeconds(now);
  return openReserves(objects).filter((r) => {
    const until = seconds(r.payload?.lockedUntil);
    return until !== null && until > 0n && until < t;
  });
}

export function receipts(objects, { current = false } = {}) {
  let list = ofType(objects, 'receipt');
  if (current) {
    const reserves = ofType(objects, 'reserve').map((r) => lower(r.objectHash));
    list = list.filter((o) => refsLower(o).some((h) => reserves.includes(h)));
  }
  return newestFirst(list);
}
export const receiptsByReserve = (objects, hash) => receipts(objects).filter((o) => refersTo(o, hash));
export const receiptsByProof = receiptsByReserve;
export const receiptsByTxid = (objects, txid) =>
  receipts(objects).filter((o) => lower(o.payload?.verification?.txid) === lower(txid) && lower(txid) !== '');

function canonicalOf(list) {
  const sorted = oldestFirst(list);
  return { canonical: sorted[0] ?? null, duplicateCount: Math.max(0, sorted.length - 1), hashes: sorted.map((o) => lower(o.objectHash)) };
}
export const canonicalReceiptByReserve = (objects, hash) => canonicalOf(receiptsByReserve(objects, hash));
export const canonicalReceiptByTxid = (objects, txid) => canonicalOf(receiptsByTxid(objects, txid));

// Every chain authorization -> reserve -> proof, with its status.
export function findExecutableGraphs(objects, options = {}) {
  const ns = options.namespace;
  const list = ns ? objects.filter((o) => o?.namespace === ns) : objects;
  const out = [];
  for (const authorization of ofType(list, 'authorization')) {
    for (const reserve of ofType(list, 'reserve').filter((r) => refersTo(r, authorization.objectHash))) {
      for (const proof of ofType(list, 'proof').filter((p) => refersTo(p, reserve.objectHash))) {
        const rs = ofType(list, 'receipt');
        const all = [authorization, reserve, proof].map((o) => lower(o.objectHash));
        let status = 'executable';
        if (rs.some((r) => all.every((h) => refsLower(r).includes(h)))) status = 'completed';
        else if (rs.some((r) => refersTo(r, reserve.objectHash))) status = 'consumed';
        if (status !== 'executable' && !options.includeCompleted) continue;
        out.push({ namespace: authorization.namespace, authorization, reserve, proof, status });
      }
    }
  }
  return out;
}

export const graphPrimaryAuthorization = (graph) =>
  graph?.authorization ?? graph?.makerAuthorization ?? graph?.takerAuthorization ?? null;
export const graphNamespace = (graph) => graph?.namespace ?? graphPrimaryAuthorization(graph)?.namespace ?? null;
export const enrichGraph = (graph, definition) => ({ ...graph, reward: definition?.reward ? definition.reward(graph) : undefined });

// ---- namespaces ----

export const MARKET_NAMESPACE = 'pexa:zel-usdc';

// The namespaces one caller knows, the market's among them from the start: each caller makes
// its own, so what one registers no other sees.
export function namespaceBook() {
  const namespaces = new Map();

  function registerNamespace(definition) {
    if (!definition || typeof definition.namespace !== 'string' || !definition.namespace) throw new NetError('NAMESPACE_MISSING');
    namespaces.set(definition.namespace, definition);
    return definition;
  }

  function getNamespace(namespace) {
    const d = namespaces.get(namespace);
    if (!d) throw new NetError('UNSUPPORTED_NAMESPACE');
    return d;
  }

  const listNamespaces = () => [...namespaces.keys()];
  const evaluateNamespace = (namespace, objects, options = {}) => getNamespace(namespace).evaluate(objects, options);

  function findExecutable(namespace, objects, options = {}) {
    const def = getNamespace(namespace);
    return def
      .evaluate(objects, options)
      .filter((g) => options.includeCompleted || g.status === 'executable')
      .filter((g) => {
        const auth = graphPrimaryAuthorization(g);
        return !(auth?.objectHash && isRevoked(objects, auth.objectHash));
      })
      .map((g) => enrichGraph(g, def));
  }

  const findNextExecutable = (namespace, objects, options = {}) => findExecutable(namespace, objects, options)[0] ?? null;

  registerNamespace({
    namespace: MARKET_NAMESPACE,
    evaluate: (objects, options = {}) => findExecutableGraphs(objects, { ...options, namespace: MARKET_NAMESPACE }),
  });
  return { registerNamespace, getNamespace, listNamespaces, evaluateNamespace, findExecutable, findNextExecutable };
}

// ---- the executor ----

// Polls the namespace's objects, executes each executable graph, and backs off after a failed
// poll. The namespace is looked up in `settings.namespaces` (a `namespaceBook`; by default one
// that knows the market's only). Returns `stop()` and `done`, which settles once the loop has ended.
export function runExecutor(settings) {
  const {
    nodeUrl,
    namespace,
    mode,
    pollIntervalMs = 5000,
    onExecuted = () => {},
    onError = () => {},
    fetch,
    log = (...a) => console.log(...a),
  } = settings;
  const backoff = { initialMs: 1000, factor: 2, maxMs: 60000, ...(settings.backoff ?? {}) };
  const client = settings.client ?? new PexaNodeClient(nodeUrl, { fetch });
  const namespaces = settings.namespaces ?? namespaceBook();
  let stopped = false;
  let wake = null;
  const sleep =
    settings.sleep ??
    ((ms) =>
      new Promise((resolve) => {
        const t = setTimeout(resolve, ms);
        wake = () => {
          clearTimeout(t);
          resolve();
        };
      }));

  async function poll() {
    const def = namespaces.getNamespace(namespace);
    const objects = await client.listObjects({ namespace, limit: settings.limit });
    const graphs = def.evaluate(objects, { namespace }).filter((g) => g.status === 'executable');
    for (const graph of graphs) {
      if (stopped) return;
      try {
        if (def.verify && !(await def.verify(graph, { objects, mode }))) {
          log('[executor] skipped a graph that did not verify');
          continue;
        }
        if (!def.execute) throw new NetError('NAMESPACE_EXECUTOR_MISSING');
        const result = await def.execute(graph, { mode, objects, client });
        if (result?.receiptObject) await client.putObject(result.receiptObject);
        onExecuted(graph, result);
      } catch (e) {
        log('[executor] execute failed:', e?.message ?? e);
        onError(e, 'execute', graph);
      }
    }
  }

  const done = (async () => {
    let delay = backoff.initialMs;
    let failures = 0;
    while (!stopped) {
      let wait;
      try {
        await poll();
        if (failures) log(`[executor] polling again after ${failures} failed polls`);
        failures = 0;
        delay = backoff.initialMs;
        wait = pollIntervalMs;
      } catch (e) {
        failures++;
        log('[executor] poll failed:', e?.message ?? e);
        onError(e, 'poll');
        wait = Math.min(delay, backoff.maxMs);
        delay = Math.min(delay * backoff.factor, backoff.maxMs);
      }
      if (!stopped) await sleep(wait);
    }
  })();

  return {
    stop() {
      stopped = true;
      wake?.();
    },
    done,
  };
}
