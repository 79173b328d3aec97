// Things kept in the web view's local storage under one prefix, bounded in count and in bytes
// as the web view counts them (keys and the list of entries included): the oldest are dropped
// first, and a full storage drops the oldest until the new one fits. What could not be kept is
// said to `onFull`, never silently lost.
import { NetError } from '../base/errors.js';
import { cacheBytes, entryBytes, isQuota } from '../base/storage.js';

/**
 * storage: a Storage (getItem/setItem/removeItem) or null; prefix: the keys' start;
 * most: entries at most; bytes: bytes at most across the entries and their list (by default
 * the share of the caches' budget for the prefix); now: the clock; onFull(error): told when
 * something could not be kept.
 */
export function stash(storage, prefix, { most = 200, bytes = cacheBytes(prefix) ?? 2_000_000, now = () => Date.now(), onFull = () => {} } = {}) {
  const indexKey = `${prefix}index`;
  // Each entry of the list: [key, time, bytes, 1]; an entry without the 1 was counted in
  // characters by an earlier version and is measured again.
  const index = () => {
    try {
      const list = JSON.parse(storage?.getItem(indexKey) ?? '[]');
      return Array.isArray(list) ? list.filter((e) => Array.isArray(e) && typeof e[0] === 'string') : [];
    } catch {
      return [];
    }
  };
  const sized = (e) => (e[3] === 1 ? e : [e[0], e[1], entryBytes(prefix + e[0], storage.getItem(prefix + e[0]) ?? ''), 1]);
  const drop = (list, n) => {
    for (const [key] of list.splice(0, n)) storage.removeItem(prefix + key);
  };
  const save = (list) => storage.setItem(indexKey, JSON.stringify(list));
  const total = (list) => list.reduce((s, e) => s + (Number(e[2]) || 0), 0) + entryBytes(indexKey, JSON.stringify(list));

  function get(key) {
    try {
      const text = storage?.getItem(prefix + key);
      return text == null ? null : JSON.parse(text);
    } catch {
      return null;
    }
  }

  // Keeps `value` under `key`: true when kept.
  function put(key, value) {
    if (!storage) return false;
    const text = JSON.stringify(value);
    const size = entryBytes(prefix + key, text);
    const entry = [key, now(), size, 1];
    if (total([entry]) > bytes) {
      onFull(new NetError('TOO_LARGE', `Not kept: ${key} is over ${bytes} bytes.`, { key }));
      return false;
    }
    const list = index().filter((e) => e[0] !== key).map(sized);
    list.push(entry);
    // Oldest first, until both bounds hold.
    let over = 0;
    while (list.length - over > most || total(list.slice(over)) > bytes) over++;
    drop(list, over);
    for (;;) {
      try {
        storage.setItem(prefix + key, text);
        save(list);
        return true;
      } catch (e) {
        if (!isQuota(e)) throw e;
        // Full: make room from the oldest other entry, else say so.
        if (list.length <= 1) {
          storage.removeItem(prefix + key);
          save(list.filter((x) => x[0] !== key));
          onFull(new NetError('STORAGE_FULL', `The web view's storage is full: ${key} isn't kept.`, { key }));
          return false;
        }
        drop(list, 1);
      }
    }
  }

  return { get, put, keys: () => index().map((e) => e[0]) };
}
