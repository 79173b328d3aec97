// Small stand-ins for the page's elements and the shell's bridge.
export function fakeDoc() {
  const els = new Map();
  const el = (id) => {
    if (!els.has(id)) {
      const handlers = {};
      els.set(id, {
        id, textContent: '', hidden: false, checked: false, value: '', open: false,
        dataset: {}, style: {}, attrs: {},
        children: [],
        classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
        setAttribute(k, v) { this.attrs[k] = String(v); },
        removeAttribute(k) { delete this.attrs[k]; },
        getAttribute(k) { return this.attrs[k] ?? null; },
        get childElementCount() { return this.children.length; },
        replaceChildren(...c) { this.children = c; },
        append(...c) { this.children.push(...c); },
        addEventListener: (type, fn) => (handlers[type] = fn),
        fire: (type, e = {}) => handlers[type]?.({ preventDefault() {}, ...e }),
      });
    }
    return els.get(id);
  };
  const createElement = (tag, namespaceURI = 'http://www.w3.org/1999/xhtml') => {
    const handlers = {};
    return {
      tag, namespaceURI, textContent: '', style: {}, attrs: {}, dataset: {}, children: [],
      classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
      append(...c) { this.children.push(...c); },
      replaceChildren(...c) { this.children = c; },
      setAttribute(k, v) { this.attrs[k] = v; },
      addEventListener: (type, fn) => (handlers[type] = fn),
      fire: (type, e = {}) => handlers[type]?.({ preventDefault() {}, ...e }),
    };
  };
  // As in a real document: only an HTML element's class is a string to set.
  const createElementNS = (ns, tag) =>
    Object.defineProperty(createElement(tag, ns), 'className', { get() { return { baseVal: this.attrs.class ?? '' }; } });
  const createTextNode = (text) => ({ nodeType: 3, textContent: String(text) });
  const handlers = {};
  const doc = { getElementById: el, $: el, createElement: (tag) => createElement(tag), createElementNS, createTextNode, addEventListener: (type, fn) => (handlers[type] = fn) };
  for (const id of ['outsideList']) el(id).ownerDocument = doc;
  return doc;
}

// Commands answered by `answers[cmd]` (a value, or a function of the arguments that may
// throw); every call is logged.
export function fakeBridge(answers = {}) {
  const calls = [];
  const listeners = {};
  const opened = [];
  const invoke = async (cmd, args, options) => {
    calls.push({ cmd, args, options });
    if (!(cmd in answers)) throw `no ${cmd}`;
    const a = answers[cmd];
    return typeof a === 'function' ? a(args, options) : a;
  };
  return {
    calls,
    opened,
    invoke,
    // As the shell's bridge: every listener of an event hears it.
    listen: async (event, fn) => {
      (listeners[event] ??= new Set()).add(fn);
      return () => listeners[event].delete(fn);
    },
    emit: (event, payload) => {
      for (const fn of [...(listeners[event] ?? [])]) fn({ event, payload });
    },
    openUrl: async (url) => opened.push(url),
    version: async () => answers.version ?? '0.2.24',
    autostart: {
      isEnabled: async () => invoke('plugin:autostart|is_enabled'),
      enable: async () => invoke('plugin:autostart|enable'),
      disable: async () => invoke('plugin:autostart|disable'),
    },
    deepLink: { getCurrent: async () => answers.links ?? null, onOpenUrl: (fn) => (listeners.link = new Set([(e) => fn(e.payload)])) },
    of: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
}

export const json = (value, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });

const settle = async (n = 30) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

export function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), all: () => [...m.entries()].join('\n') };
}

// Timers run when the test moves the clock.
export function fakeClock() {
  const c = { t: 1_000_000, timers: [] };
  c.setTimeout = (fn, ms) => c.timers.push({ at: c.t + ms, fn });
  c.setInterval = (fn, ms) => c.timers.push({ at: c.t + ms, fn, every: ms });
  c.advance = async (ms) => {
    const end = c.t + ms;
    for (;;) {
      c.timers.sort((a, b) => a.at - b.at);
      const next = c.timers[0];
      if (!next || next.at > end) break;
      c.t = next.at;
      if (next.every) next.at += next.every;
      else c.timers.shift();
      next.fn();
      await settle(300);
    }
    c.t = end;
    await settle();
  };
  return c;
}

// The web view's local storage as it behaves in the real window: the origin holds 5,242,880
// bytes, each key and each value counted one byte a character while every character is at most
// U+00FF, two bytes a character once any is above; a write past that throws the DOMException
// QuotaExceededError and changes nothing.
export const WEBVIEW_QUOTA = 5_242_880;
export function quotaStorage(quota = WEBVIEW_QUOTA) {
  const m = new Map();
  const cost = (s) => {
    for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) > 0xff) return 2 * s.length;
    return s.length;
  };
  let used = 0;
  const s = {
    get length() {
      return m.size;
    },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(String(k)) ? m.get(String(k)) : null),
    setItem(k, v) {
      const key = String(k);
      const value = String(v);
      const before = m.has(key) ? cost(key) + cost(m.get(key)) : 0;
      const after = used - before + cost(key) + cost(value);
      if (after > quota) throw new DOMException(`Exceeded the quota of ${quota} bytes.`, 'QuotaExceededError');
      m.set(key, value);
      used = after;
    },
    removeItem(k) {
      const key = String(k);
      if (!m.has(key)) return;
      used -= cost(key) + cost(m.get(key));
      m.delete(key);
    },
    clear() {
      m.clear();
      used = 0;
    },
    // What the test reads about it: bytes in use, and bytes under keys that begin with a prefix.
    used: () => used,
    usedBy: (prefix) => [...m].filter(([k]) => k.startsWith(prefix)).reduce((n, [k, v]) => n + cost(k) + cost(v), 0),
  };
  return s;
}

// The shell's site store as its commands answer: a site's files arrive beside it until
// `site_ready` moves them into place, its archive makes it stored, and `kept_sites` lists every
// archive with the native answer's members, a kept page known by the kept.json among its files.
export function siteStore() {
  const arriving = new Map();
  const placed = new Map();
  const archives = new Map();
  const cars = new Map();
  const helping = new Map();
  let at = 0;
  const text = (b) => (typeof b === 'string' ? b : new TextDecoder().decode(b));
  const titleOf = (html) => /<title[^>]*>([\s\S]*?)<\/title>/i.exec(text(html))?.[1].trim() || null;
  const here = (cid) => placed.get(cid)?.has('index.html') === true;
  const put = (cid, path, bytes) => {
    if (!arriving.has(cid)) arriving.set(cid, new Map());
    arriving.get(cid).set(path, bytes);
  };
  const ready = (cid) => {
    if (arriving.has(cid)) placed.set(cid, arriving.get(cid));
    arriving.delete(cid);
    if (!here(cid)) throw "The site isn't here yet.";
    return `http://${cid}.localhost:9/`;
  };
  return {
    // A site stored whole, as a finished store leaves it.
    store(cid, files) {
      for (const [path, bytes] of Object.entries(files)) put(cid, path, bytes);
      ready(cid);
      archives.set(cid, ++at);
    },
    answers: {
      site_put: (bytes, o) => (put(o.headers['x-cid'], decodeURIComponent(o.headers['x-path']), bytes), null),
      site_ready: ({ cid }) => ready(cid),
      site_keep_car: (car, o) => (archives.set(o.headers['x-cid'], ++at), cars.set(o.headers['x-cid'], car), null),
      site_car: ({ cid }) => {
        if (!cars.has(cid)) throw "This app doesn't have that site.";
        return cars.get(cid);
      },
      set_helping: ({ cid, on }) => (helping.set(cid, on), null),
      site_kept: ({ cid }) => here(cid) && archives.has(cid),
      forget_site: ({ cid }) => (placed.delete(cid), archives.delete(cid), cars.delete(cid), helping.delete(cid), null),
      kept_sites: () =>
        [...archives].map(([cid, when]) => {
          const files = here(cid) ? placed.get(cid) : null;
          return {
            cid, names: [], helping: helping.get(cid) === true, carried: false, title: files ? titleOf(files.get('index.html')) : null, icon: null,
            files: !!files, at: when, page: (files ?? arriving.get(cid))?.has('kept.json') === true,
          };
        }),
    },
  };
}
