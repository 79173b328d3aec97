// Doors: the public nodes with a site store that the window reads through until this
// computer's node has caught up, and that it hands helped sites to. A door is trusted with
// nothing (every site is checked against its address), so the list needs no vouching; but
// an announced door must never point the page at this computer's own services.
import { isObject } from './page.js';

export const DOOR_TOPIC = 'zel.doors';
export const LIST_FOR_MS = 3_600_000;
export const HEIGHTS_FOR_MS = 60_000;
export const MAX_CANDIDATES = 40;
export const FULL_PASS_MS = 21_600_000;
export const RETRY_MS = 600_000;
const PROBE_MS = 6_000;
const ANNOUNCED_MS = 10_000;
const HEAD_MS = 15_000;
const POST_MS = 300_000;
const CAR = 'application/vnd.ipld.car';

/**
 * The doors of one page. `shared` holds the page's `rpc` and `ownReady`; `network.doors`
 * (a local network's door) comes before the built-in doors of the `doors` command.
 * `rules.announcedDoor` (the network client's) reads an announced door's text; without it no
 * announced door is taken.
 */
export function makeDoors({ bridge, fetch: fetchFn, http, now = () => Date.now(), shared, network = {}, rules = {} }) {
  const announcedDoor = rules.announcedDoor ?? (() => null);
  const get = (url, timeout, init = {}) => http.readJson(fetchFn, url, { timeout, ...init });
  let list = null; // { at, doors }
  let up = null; // { at, ok, top }
  const onDoors = new Map();
  const refused = new Map();
  const triedAt = new Map();
  let seededAt = 0;
  let generation = 0;

  async function builtInDoors() {
    let named = [];
    try {
      const answer = await bridge.invoke('doors');
      if (Array.isArray(answer)) named = answer.filter((d) => typeof d === 'string');
    } catch {
      named = [];
    }
    return [...(network.doors ?? []), ...named];
  }

  async function announced(from) {
    try {
      const r = await get(`${from}/proposals/${encodeURIComponent(DOOR_TOPIC)}/200`, ANNOUNCED_MS);
      if (r.status < 200 || r.status > 299) return [];
      const j = r.json;
      const items = isObject(j) && Array.isArray(j.proposals) ? j.proposals.filter(isObject) : [];
      const height = (p) => (typeof p.height === 'number' ? p.height : -1);
      return items
        .sort((a, b) => height(b) - height(a))
        .map((p) => announcedDoor(p.uri))
        .filter(Boolean);
    } catch {
      return [];
    }
  }

  async function answersSites(door) {
    try {
      const r = await get(`${door}/sites`, PROBE_MS);
      if (r.status < 200 || r.status > 299) return false;
      const j = r.json;
      return isObject(j) && j.ok === true;
    } catch {
      return false;
    }
  }

  async function doorList() {
    if (list && now() - list.at < LIST_FOR_MS) return list.doors;
    const started = generation;
    const fixed = await builtInDoors();
    const from = shared.ownReady ? shared.rpc : fixed[0] ?? shared.rpc;
    const candidates = [...new Set([...fixed, ...(await announced(from))])].slice(0, MAX_CANDIDATES);
    const answered = await Promise.all(candidates.map(answersSites));
    const open = candidates.filter((_, i) => answered[i]);
    const doors = open.length ? open : fixed;
    if (started === generation) list = { at: now(), doors };
    return doors;
  }

  async function tipOf(door) {
    try {
      const r = await get(`${door}/tip`, PROBE_MS);
      if (r.status < 200 || r.status > 299) return -1;
      const j = r.json;
      const h = isObject(j) ? j.height : undefined;
      return typeof h === 'number' && Number.isFinite(h) && h >= 0 ? h : 0;
    } catch {
      return -1;
    }
  }

  async function doorsAnswer() {
    if (up && now() - up.at < HEIGHTS_FOR_MS) return up.ok;
    const started = generation;
    const heights = await Promise.all((await doorList()).slice(0, 6).map(tipOf));
    const seen = { at: now(), ok: heights.some((h) => h >= 0), top: Math.max(0, ...heights) };
    if (started === generation) up = seen;
    return seen.ok;
  }

  async function readingNode() {
    if (shared.ownReady) return shared.rpc;
    for (const door of await doorList()) {
      try {
        const r = await get(`${door}/tip`, PROBE_MS);
        if (r.status >= 200 && r.status <= 299) return door;
      } catch {
        /* the next door */
      }
    }
    return shared.rpc;
  }

  async function brackenmoorUrl() {
    return bridge.invoke('site_url', { node: await readingNode() });
  }

  function reasonOf(r, door) {
    const m = isObject(r.json) ? r.json.message : undefined;
    return typeof m === 'string' && m ? m : `${new URL(door).host} answered ${r.status}.`;
  }

  async function seed(cid) {
    let count = 0;
    let waiting = false;
    let reason = null;
    let car = null;
    for (const door of await doorList()) {
      try {
        const url = `${door}/sites/${cid}.car`;
        const head = await get(url, HEAD_MS, { method: 'HEAD' });
        if (head.status >= 200 && head.status <= 299) {
          count++;
          continue;
        }
        if (head.status !== 404) continue;
        car ??= new Uint8Array(await bridge.invoke('site_car', { cid }));
        const r = await get(url, POST_MS, { method: 'POST', headers: { 'content-type': CAR }, body: car, limit: 64_000 });
        if (r.status >= 200 && r.status <= 299) count++;
        else if (r.status === 403) waiting = true;
        else reason = reasonOf(r, door);
      } catch {
        /* this door is skipped */
      }
    }
    onDoors.set(cid, count);
    if (count === 0 && !waiting && reason) refused.set(cid, reason);
    else refused.delete(cid);
    return count;
  }

  // One run of the schedule over the sites worth keeping up ({cid, carried}); each due site
  // is handed over in turn.
  async function seedPass(sites) {
    const full = seededAt === 0 || now() - seededAt > FULL_PASS_MS;
    if (full) seededAt = now();
    const due = sites.filter(
      (s) =>
        full ||
        (!s.carried && !(onDoors.get(s.cid) > 0) && (!triedAt.has(s.cid) || now() - triedAt.get(s.cid) > RETRY_MS)),
    );
    for (const s of due) {
      triedAt.set(s.cid, now());
      await seed(s.cid);
    }
    return due.map((s) => s.cid);
  }

  // Forgets what the doors said, so the next question asks them again.
  function reset() {
    generation++;
    list = null;
    up = null;
  }

  return {
    reset,
    doorList,
    doorsAnswer,
    top: () => (up ? up.top : 0),
    readingNode,
    brackenmoorUrl,
    seed,
    seedPass,
    onDoors,
    refused,
  };
}
