// Small pieces the letters, groups and the diary share: elements built from text, times, costs
// in posts, and the letters' own bounded storage.

export const KEPT_MAX = 3000;
export const madeUpTip = 'No name yet. Quorvel calls them this so you can tell people apart.';

// An element whose children are given as elements or plain text: never markup.
export function el(doc, tag, props = {}, ...children) {
  const e = doc.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k === 'className') e.className = v;
    else if (k === 'value' || k === 'disabled' || k === 'checked' || k === 'hidden') e[k] = v;
    else if (v !== undefined && v !== null) e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.append(typeof c === 'string' ? doc.createTextNode(c) : c);
  }
  return e;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const LONG_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const two = (n) => String(n).padStart(2, '0');
const hm = (d) => `${two(d.getHours())}:${two(d.getMinutes())}`;

// Within a day the hour and minute; within 300 days the day and short month; else the year too.
export function when(at, now) {
  const d = new Date(at);
  const age = now - at;
  if (age < 86_400_000) return hm(d);
  if (age < 300 * 86_400_000) return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}
export const longDate = (at) => {
  const d = new Date(at);
  return `${d.getDate()} ${LONG_MONTHS[d.getMonth()]} ${d.getFullYear()}, ${hm(d)}`;
};
export const dayHeading = (at) => {
  const d = new Date(at);
  return `${DAYS[d.getDay()]}, ${d.getDate()} ${LONG_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
};

export const postsWorth = (n) => `${n === 1 ? '1 post' : n + ' posts'}' worth`;

export function diaryCost(text) {
  if (!String(text).trim()) return 0;
  return Math.max(1, Math.ceil(new TextEncoder().encode(String(text)).length / 300));
}

// The letters kept in local storage. The page's copy is the one that counts while the window is
// open; a storage that refuses is told to the caller (false), and nothing the person wrote is
// ever dropped to make room: past the bound only the oldest letters already on the network go.
export function makeKeep(storage, { max = KEPT_MAX } = {}) {
  const get = (key) => {
    try {
      const t = storage.getItem(key);
      return t == null ? null : JSON.parse(t);
    } catch {
      return null;
    }
  };
  const put = (key, value) => {
    try {
      storage.setItem(key, JSON.stringify(value));
      return true;
    } catch {
      return false;
    }
  };
  let mem = null;
  const load = () => {
    if (mem) return mem;
    const j = get('quorvel.letters');
    mem = {};
    if (j && typeof j === 'object' && !Array.isArray(j)) {
      for (const [id, l] of Object.entries(j)) {
        if (l && typeof l === 'object' && typeof l.id === 'string' && l.id === id && typeof l.from === 'string' && Number.isFinite(l.at)) mem[id] = l;
      }
    }
    return mem;
  };
  const bound = () => {
    const all = Object.values(mem);
    if (all.length <= max) return;
    const gone = all.filter((l) => !l.pending).sort((a, b) => a.at - b.at).slice(0, all.length - max);
    for (const l of gone) delete mem[l.id];
  };
  const save = () => put('quorvel.letters', mem);
  return {
    get,
    put(key, value) {
      if (key === 'quorvel.letters') mem = null;
      return put(key, value);
    },
    letters: () => Object.values(load()),
    // Each letter replaces the one with its id, but a pending copy never replaces a settled one.
    add(list) {
      load();
      for (const l of list) {
        const had = mem[l.id];
        if (had && !had.pending && l.pending) continue;
        mem[l.id] = l;
      }
      bound();
      return save();
    },
    remove(ids) {
      load();
      for (const id of ids) delete mem[id];
      return save();
    },
  };
}
