// Helpers every part of the main window shares: elements by id, numbers for people,
// escaping for the rare text that goes into markup, and the page's own storage.

export const byId = (doc) => (id) => doc.getElementById(id);

export const fmt = (n) => Number(n).toLocaleString();

export const esc = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Local storage as JSON: a missing key or a text that isn't JSON reads as null, and a full
// or refused storage never stops the page.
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
      } catch {
        /* storage refused: the page goes on without it */
      }
    },
  };
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
