// The live channel through doors: short signed messages said to a topic on every door at once
// and heard back by long polling, each door resting and backing off on its own. Fetch, clock
// and sleep are injected so tests can run the real schedule.
import { utf8 } from '../base/bytes.js';
import { readJson } from '../base/http.js';
import { netClient } from '../node/client.js';
import { checkMessage, signMessage, speakingKey, LIVE_TEXT_MAX } from './sign.js';
import { NetError } from '../base/errors.js';

export const LIVE_REST_MS = 600_000;
export const SEEN_MAX = 8000;
const POST_LIMIT_MS = 6000;
const PROBE_LIMIT_MS = 5000;
// A door answers a listening request within its own wait of 20 seconds; one that holds it far
// longer is treated as failed rather than left to hang its loop.
const LISTEN_LIMIT_MS = 60_000;
// A listening's answer carries at most what the seen list holds; a door sending more is cut off.
const HEARD_LIMIT = 8_000_000;
const ANSWER_LIMIT = 64_000;
const DOOR_RULE = /^https:\/\/[a-z0-9.-]+(:\d+)?$/i;
const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

const trimUrl = (u) => String(u).trim().replace(/\/+$/, '');

function abortableSleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal?.removeEventListener('abort', done);
      resolve();
    }
    signal?.addEventListener('abort', done, { once: true });
  });
}

export function live(topic, opts = {}) {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const now = opts.now ?? Date.now;
  const sleep = opts.sleep ?? abortableSleep;
  const net = opts.network;
  const key = opts.key ? speakingKey(opts.key) : null;
  const grant = opts.grant ?? null;
  const checking = opts.check !== false;
  const path = '/live/' + encodeURIComponent(topic);
  const doors = [...new Set((opts.doors ?? []).map(trimUrl))].map((url) => ({ url, after: null, fails: 0, restUntil: 0 }));
  const requests = new Set();
  const listenings = new Set();
  const seen = new Set(); // "from|at", oldest first
  let offset = 0;
  let lastAt = -Infinity;
  let closed = false;

  // Every request has its controller held here, so `close` (and a listening's stop) ends it.
  async function request(url, init, limitMs, stop, limit = ANSWER_LIMIT) {
    const c = new AbortController();
    requests.add(c);
    const onStop = () => c.abort();
    stop?.addEventListener('abort', onStop, { once: true });
    try {
      return await readJson(fetchFn, url, { ...init, timeout: limitMs, limit, signal: c.signal });
    } finally {
      stop?.removeEventListener('abort', onStop);
      requests.delete(c);
    }
  }

  const rest = (door, ms) => (door.restUntil = Math.max(door.restUntil, now() + ms));
  const failed = (door) => {
    door.fails++;
    if (door.fails >= 3) rest(door, Math.min(120_000, 5000 * door.fails));
  };
  const learnClock = (j) => {
    if (j && typeof j.now === 'number' && Number.isFinite(j.now)) offset = j.now - now();
  };

  async function postTo(door, body) {
    try {
      const r = await request(door.url + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body }, POST_LIMIT_MS);
      learnClock(r.json);
      const clock = r.json?.code === 'clock';
      if (r.ok || r.status === 409) {
        door.fails = 0;
        return { took: true, clock };
      }
      if (r.status === 404 || r.status === 405) rest(door, LIVE_REST_MS);
      return { took: false, clock };
    } catch {
      failed(door);
      return { took: false, clock: false };
    }
  }

  async function say(text) {
    if (!key) throw new NetError('LISTEN_ONLY', 'This channel was opened to listen only: it has no key to speak with.');
    const n = typeof text === 'string' ? utf8(text).length : 0;
    if (n < 1 || n > LIVE_TEXT_MAX) throw new NetError('BAD_TEXT', "What's said is 1 to 256 bytes.");
    for (let attempt = 0; attempt < 2; attempt++) {
      const at = Math.max(Math.round(now() + offset), lastAt + 1);
      lastAt = at;
      const body = JSON.stringify(signMessage(key, topic, at, text, grant, net));
      const t = now();
      const answers = await Promise.all(doors.filter((d) => d.restUntil <= t).map((d) => postTo(d, body)));
      const took = answers.filter((a) => a.took).length;
      if (took > 0 || !answers.some((a) => a.clock)) return took;
    }
    return 0;
  }

  function senderOf(m) {
    if (!checking) return typeof m?.from === 'string' && ADDRESS.test(m.from) ? m.from.toLowerCase() : null;
    return m && typeof m === 'object' ? checkMessage(topic, m, net) : null;
  }

  function listen(handler) {
    const stop = new AbortController();
    listenings.add(stop);
    const going = () => !stop.signal.aborted && !closed;

    async function loop(door) {
      while (going()) {
        const resting = door.restUntil - now();
        if (resting > 0) {
          await sleep(Math.min(5000, resting), stop.signal);
          continue;
        }
        const began = now();
        try {
          const q = door.after === null ? '?wait=20' : `?wait=20&after=${encodeURIComponent(door.after)}`;
          const r = await request(door.url + path + q, {}, LISTEN_LIMIT_MS, stop.signal, HEARD_LIMIT);
          if (r.status === 404) {
            rest(door, LIVE_REST_MS);
            continue;
          }
          if (!r.ok || !r.json || typeof r.json !== 'object') throw new NetError('LISTEN_FAILED', 'listen: ' + r.status);
          learnClock(r.json);
          if (typeof r.json.next === 'number' || typeof r.json.next === 'bigint') door.after = String(r.json.next);
          door.fails = 0;
          const heard = [];
          for (const m of Array.isArray(r.json.msgs) ? r.json.msgs : []) {
            const from = senderOf(m);
            if (!from) continue;
            const k = `${from}|${m.at}`;
            if (seen.has(k)) continue;
            seen.add(k);
            heard.push({ from, at: m.at, text: m.text });
          }
          while (seen.size > SEEN_MAX) seen.delete(seen.values().next().value);
          if (heard.length && going()) {
            try {
              handler(heard);
            } catch {
              // the handler's own failure must not count against the door
            }
          }
          const wait = began + (heard.length ? 80 : 500) - now();
          if (wait > 0 && going()) await sleep(wait, stop.signal);
        } catch {
          if (!going()) break;
          door.fails++;
          await sleep(Math.min(60_000, 1500 * 2 ** Math.min(door.fails, 5)), stop.signal);
        }
      }
    }

    const loops = doors.map(loop);
    const end = () => {
      stop.abort();
      listenings.delete(stop);
    };
    end.done = Promise.all(loops);
    return end;
  }

  function close() {
    closed = true;
    for (const s of listenings) s.abort();
    listenings.clear();
    for (const c of requests) c.abort();
  }

  return {
    say,
    listen,
    close,
    get speaks() {
      return key !== null;
    },
    // for the window's status line and tests: each door's standing
    doors: () => doors.map(({ url, after, fails, restUntil }) => ({ url, after, fails, restUntil })),
  };
}

// Up to 3 doors that run a live channel: the node itself, the doors given, then those announced
// under "zel.doors", asked all at once.
export async function liveDoorsFor(node, more = [], opts = {}) {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  let announced = [];
  try {
    const client = netClient({ node, fetch: opts.fetch, light: opts.light, storage: null, network: opts.network });
    const records = await client.read('zel.doors', { limit: 200, check: Boolean(opts.light) });
    announced = records
      .reverse()
      .map((r) => trimUrl(r.text))
      .filter((u) => DOOR_RULE.test(u));
  } catch {
    announced = [];
  }
  const candidates = [...new Set([node, ...more, ...announced].filter(Boolean).map(trimUrl))].slice(0, 12);
  const answers = await Promise.all(
    candidates.map(async (url) => {
      try {
        const r = await readJson(fetchFn, url + '/live', { timeout: PROBE_LIMIT_MS, limit: ANSWER_LIMIT });
        return r.ok && r.json?.live === 1;
      } catch {
        return false;
      }
    }),
  );
  return candidates.filter((_, i) => answers[i]).slice(0, 3);
}
