// The web view's local storage, shared by the person's own records and by what the window only
// keeps to be quick. The web view holds 5,242,880 bytes for the origin and counts each key and
// each value one byte a character while every character is at most U+00FF, two bytes a
// character once any is above: a site's title with a curly apostrophe doubles its whole value.
// The caches are listed here, each with its share of one budget well below that; everything
// else is the person's and comes first: when it doesn't fit, the caches give way.

export const STORAGE_QUOTA = 5_242_880;

// The caches, in the order they give way: what is cheapest to read again goes first.
export const CACHES = Object.freeze([
  Object.freeze({ prefix: 'zel.face.', bytes: 655_360, what: 'site faces' }),
  Object.freeze({ prefix: 'quorvel.sites.', bytes: 524_288, what: 'the last site list' }),
  Object.freeze({ prefix: 'zel.anchors.', bytes: 65_536, what: 'learned block anchors' }),
  Object.freeze({ prefix: 'zel.pending.', bytes: 65_536, what: 'records just written' }),
  Object.freeze({ prefix: 'quorvel.lrecs', bytes: 786_432, what: 'letter records read' }),
]);
export const CACHE_BUDGET = CACHES.reduce((n, c) => n + c.bytes, 0);

// Bytes of one text as the web view counts it.
export function storedBytes(text) {
  const s = String(text);
  for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) > 0xff) return 2 * s.length;
  return s.length;
}

// Bytes of one entry: its key and its value.
export const entryBytes = (key, value) => storedBytes(key) + storedBytes(value);

// The cache a key belongs to, or null for the person's own records.
export const cacheOf = (key) => CACHES.find((c) => String(key).startsWith(c.prefix)) ?? null;

// The share of the budget of the cache under a prefix (or key).
export const cacheBytes = (prefix) => CACHES.find((c) => String(prefix).startsWith(c.prefix))?.bytes ?? null;

export const isQuota = (e) =>
  e?.name === 'QuotaExceededError' || e?.code === 22 || /quota|full/i.test(String(e?.message ?? ''));

// Every key held, read once; a storage that can't list its keys (a small stand-in) lists none.
function keysOf(storage) {
  const out = [];
  try {
    const n = Number(storage.length) || 0;
    for (let i = 0; i < n; i++) {
      const k = storage.key(i);
      if (typeof k === 'string') out.push(k);
    }
  } catch {
    /* nothing to list */
  }
  return out;
}

// `storage` as the window uses it: a record of the person's that the storage refuses makes the
// caches give way, one after the other in their order, and is tried again after each; what
// still doesn't fit is refused to the caller as the storage refused it. Caches keep within
// their own shares and make room among their own entries.
export function keptStorage(storage) {
  if (!storage || typeof storage !== 'object' || typeof storage.cachesBytes === 'function') return storage;
  const call = (name, ...args) => storage[name](...args);
  function giveWay(cache) {
    const gone = keysOf(storage).filter((k) => k.startsWith(cache.prefix));
    for (const k of gone) storage.removeItem(k);
    return gone.length > 0;
  }
  return {
    getItem: (k) => call('getItem', k),
    removeItem: (k) => call('removeItem', k),
    key: (i) => call('key', i),
    get length() {
      return storage.length;
    },
    setItem(k, v) {
      let refused;
      try {
        return call('setItem', k, v);
      } catch (e) {
        if (!isQuota(e) || cacheOf(k)) throw e;
        refused = e;
      }
      for (const cache of CACHES) {
        if (!giveWay(cache)) continue;
        try {
          return call('setItem', k, v);
        } catch (e) {
          if (!isQuota(e)) throw e;
        }
      }
      throw refused;
    },
    // What the caches hold now, in bytes as the web view counts them.
    cachesBytes() {
      let n = 0;
      for (const k of keysOf(storage)) if (cacheOf(k)) n += entryBytes(k, storage.getItem(k) ?? '');
      return n;
    },
  };
}
