// Helpers every part of the main window shares: elements by id, numbers for people,
// escaping for the rare text that goes into markup, and the page's own storage.

export const byId = (doc) => (id) => doc.getElementById(id);

export const fmt = (n) => Number(n).toLocaleString();

export const esc = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// What a write says when its id could not be kept before it went out, and so it didn't; and
// when that came after its first record went out, which the next checks finish once there's room.
export const NOT_SENT = "This computer's storage for Quorvel is full, so nothing was sent.";
export const PART_SENT = "This computer's storage for Quorvel is full, so only the first part went out. Quorvel sends the rest by itself once there's room.";

export class StorageFull extends Error {
  constructor(detail) {
    super(detail?.sent > 0 ? PART_SENT : NOT_SENT);
    this.name = 'StorageFull';
    this.code = 'STORAGE_FULL';
    if (detail !== undefined) this.detail = detail;
  }
}

// Local storage as JSON: a missing key or a text that isn't JSON reads as null. `set` answers
// whether the value was kept: the page goes on without it, and a caller that must not go on
// without it (an id kept before a write goes out) is told. The storage handed in makes the
// caches give way before it refuses one of the person's own records.
export function makeStore(storage) {
  return {
    get(key) {
      try {
        const text = storage.getItem(key);
        return text == null ? null : JSON.parse(text);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        storage.setItem(key, JSON.stringify(value));
        return true;
      } catch {
        return false;
      }
    },
  };
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
