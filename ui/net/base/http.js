// The one reader of answers from outside (doors, the name history, market nodes, RPC
// endpoints, nodes): each request has a time limit and each body a size limit, read as a
// stream and dropped as soon as it passes the limit, so a slow or endless answer from a
// stranger can neither hang a caller nor fill its memory.
import { parseJson } from './bytes.js';
import { NetError } from './errors.js';

export const READ_LIMIT_MS = 15_000;
export const ANSWER_LIMIT = 1_000_000;
// A page of a node's events holds up to 2,000 whole transactions, signatures and all.
export const PAGE_LIMIT = 64_000_000;

const tooLarge = (limit) => new NetError('TOO_LARGE', `The answer is over ${limit} bytes.`, { limit });

// A timeout's reason becomes TIMEOUT; the caller's own stop passes on as it is.
function stopReason(signal, timeoutSignal, ms) {
  if (timeoutSignal?.aborted && !signal?.aborted) return new NetError('TIMEOUT', `No answer within ${ms} ms.`, { ms });
  return signal?.reason ?? new NetError('STOPPED');
}

function cancelBody(response) {
  try {
    response.body?.cancel?.().catch(() => {});
  } catch {
    /* already read or locked */
  }
}

// A promise that rejects with the signal's reason once it aborts (even a stand-in fetch that
// ignores the signal is cut off), and `done` to stop listening.
function whenAborted(signal) {
  let onAbort = null;
  const promise = new Promise((_, reject) => {
    if (!signal) return;
    onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
  });
  promise.catch(() => {});
  return { promise, done: () => onAbort && signal.removeEventListener('abort', onAbort) };
}

// The body's bytes, at most `limit` of them; `signal` ends the reading.
export async function bodyOf(response, limit = ANSWER_LIMIT, signal) {
  const declared = Number(response.headers?.get?.('content-length'));
  if (declared > limit) {
    cancelBody(response);
    throw tooLarge(limit);
  }
  if (signal?.aborted) throw signal.reason;
  const body = response.body;
  if (!body || typeof body.getReader !== 'function') {
    // An empty answer, or a stand-in without a stream: bounded after the fact.
    const bytes =
      typeof response.arrayBuffer === 'function'
        ? new Uint8Array(await response.arrayBuffer())
        : new TextEncoder().encode(await response.text());
    if (bytes.length > limit) throw tooLarge(limit);
    return bytes;
  }
  const reader = body.getReader();
  const stop = whenAborted(signal);
  const chunks = [];
  let n = 0;
  try {
    for (;;) {
      const { done, value } = await Promise.race([reader.read(), stop.promise]);
      if (done) break;
      n += value.length;
      if (n > limit) throw tooLarge(limit);
      chunks.push(value);
    }
  } catch (e) {
    reader.cancel().catch(() => {});
    throw e;
  } finally {
    stop.done();
  }
  const out = new Uint8Array(n);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

export async function textOf(response, limit = ANSWER_LIMIT, signal) {
  return new TextDecoder().decode(await bodyOf(response, limit, signal));
}

// The parsed body, or undefined when it isn't JSON.
export async function jsonOf(response, limit = ANSWER_LIMIT, signal, parse = parseJson) {
  const text = await textOf(response, limit, signal);
  try {
    return parse(text);
  } catch {
    return undefined;
  }
}

/**
 * One request read whole: { status, ok, text }. opts: timeout (ms, for the answer and its
 * body together), limit (bytes), signal (the caller's own stop), and the request's init.
 * Throws TIMEOUT past the time limit and TOO_LARGE past the size limit.
 */
export async function readText(fetchFn, url, opts = {}) {
  const { timeout = READ_LIMIT_MS, limit = ANSWER_LIMIT, signal, ...init } = opts;
  const timer = AbortSignal.timeout(timeout);
  const both = signal ? AbortSignal.any([signal, timer]) : timer;
  const stop = whenAborted(both);
  try {
    const r = await Promise.race([fetchFn(url, { ...init, signal: both }), stop.promise]);
    return { status: r.status, ok: r.ok, text: await textOf(r, limit, both) };
  } catch (e) {
    if (both.aborted) throw stopReason(signal, timer, timeout);
    throw e;
  } finally {
    stop.done();
  }
}

// One request's JSON: { status, ok, json }, `json` undefined when the body isn't JSON.
// opts as `readText`, and `parse` (exact amounts by default).
export async function readJson(fetchFn, url, opts = {}) {
  const { parse = parseJson, ...rest } = opts;
  const r = await readText(fetchFn, url, rest);
  let json;
  try {
    json = parse(r.text);
  } catch {
    json = undefined;
  }
  return { status: r.status, ok: r.ok, json };
}
