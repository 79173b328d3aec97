// Fetching a site's archive: every door and the gateways are asked, staggered so that the
// doors get the first chance, and the first archive that checks completely wins. No door or
// gateway is trusted: a wrong, short or tampered answer is just one more failed try.
import { filesFromCar, TOO_LARGE } from './archive.js';
import { bodyOf } from '../base/http.js';
import { NetError } from '../base/errors.js';

export const DOOR_STEP_MS = 1_500;
export const GATEWAY_STEP_MS = 2_000;
export const GATEWAY_HEAD_START_MS = 6_000;
export const TRY_MS = 120_000;
// An archive may carry some bytes of its own beside the 64 MiB of files; an answer past
// this is no site the app would keep, and reading on would only fill memory.
export const BODY_LIMIT = 70_000_000;

export const NOT_ON_DOORS =
  "This site isn't on the doors yet. If it was just put up, it gets there within a few minutes, from the Quorvel that put it up.";
export const NOT_FETCHED = 'No door sent this site just now.';

const CAR = 'application/vnd.ipld.car';

// The archive within its limit; the reader's refusal becomes the site's own sentence.
async function readBody(response, signal) {
  try {
    return await bodyOf(response, BODY_LIMIT, signal);
  } catch (e) {
    throw e?.code === 'TOO_LARGE' ? new NetError('SITE_TOO_LARGE', TOO_LARGE) : e;
  }
}

const stopped = () => new NetError('STOPPED', 'stopped');

/**
 * Fetches and checks the site `address` (CIDv1 text). Resolves to { files, car }.
 * options: gateways (base URLs, from the settings), fetch, setTimeout/clearTimeout and
 * console, all injectable for tests.
 */
export function fetchSite(address, doors = [], options = {}) {
  const {
    gateways = [],
    fetch: get = globalThis.fetch.bind(globalThis),
    setTimeout: later = globalThis.setTimeout.bind(globalThis),
    clearTimeout: cancel = globalThis.clearTimeout.bind(globalThis),
    console: log = globalThis.console,
  } = options;

  const stop = new AbortController();
  const failures = [];
  const plan = [
    ...doors.map((door, i) => [`${door}/sites/${address}.car`, i * DOOR_STEP_MS]),
    ...gateways.map((gw, i) => [
      `${gw}/ipfs/${address}?format=car`,
      (doors.length ? GATEWAY_HEAD_START_MS : 0) + i * GATEWAY_STEP_MS,
    ]),
  ];

  const attempt = async (url) => {
    if (stop.signal.aborted) throw stopped();
    const own = new AbortController();
    const onStop = () => own.abort(stopped());
    stop.signal.addEventListener('abort', onStop, { once: true });
    const timer = later(() => own.abort(new NetError('TIMEOUT', `${new URL(url).host} took too long`)), TRY_MS);
    try {
      let response;
      try {
        response = await get(url, { headers: { accept: CAR }, signal: own.signal });
      } catch (e) {
        throw own.signal.aborted ? own.signal.reason : e;
      }
      if (response.status < 200 || response.status > 299) {
        response.body?.cancel().catch(() => {});
        throw new NetError(`HTTP_${response.status}`, `${new URL(url).host} answered ${response.status}`, { status: response.status });
      }
      let car;
      try {
        car = await readBody(response, own.signal);
      } catch (e) {
        throw own.signal.aborted ? own.signal.reason : e;
      }
      if (own.signal.aborted) throw own.signal.reason;
      const files = await filesFromCar(car, address);
      return { files, car };
    } finally {
      cancel(timer);
      stop.signal.removeEventListener('abort', onStop);
    }
  };

  return new Promise((resolve, reject) => {
    let left = plan.length;
    let settled = false;
    const timers = [];
    const finish = () => {
      settled = true;
      for (const t of timers) cancel(t);
      stop.abort(stopped());
    };
    const lost = (e) => {
      failures.push(e);
      if (--left > 0 || settled) return;
      finish();
      const reasons = failures.map((f) => String(f?.message ?? f));
      log.warn('site not fetched:', address, reasons);
      const counted = failures.filter((f) => f?.code !== 'STOPPED');
      const absent = failures.length > 0 && counted.every((f) => f?.code === 'HTTP_404');
      const detail = reasons.join('; ');
      reject(absent ? new NetError('NOT_ON_DOORS', NOT_ON_DOORS, detail) : new NetError('NOT_FETCHED', NOT_FETCHED, detail));
    };
    const run = (url) => {
      attempt(url).then(
        (value) => {
          if (settled) return;
          finish();
          resolve(value);
        },
        (e) => lost(e),
      );
    };
    if (plan.length === 0) {
      reject(new NetError('NOT_FETCHED', NOT_FETCHED, ''));
      return;
    }
    for (const [url, at] of plan) {
      if (at === 0) run(url);
      else timers.push(later(() => run(url), at));
    }
  });
}
