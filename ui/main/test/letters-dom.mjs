// A small document for the sections that build their own elements: a tree of elements and
// text nodes, ids, attributes, events and form values. Setting innerHTML throws, so a test
// fails the moment anything would be read as markup.
class Text {
  constructor(t) {
    this.data = String(t);
    this.parent = null;
  }
  get textContent() {
    return this.data;
  }
}

const XHTML = 'http://www.w3.org/1999/xhtml';

class Element {
  constructor(doc, tag, ns = XHTML) {
    this.doc = doc;
    // An HTML document lower-cases the names it makes; a name in another namespace stays as written.
    this.tag = ns === XHTML ? tag.toLowerCase() : tag;
    this.namespaceURI = ns;
    this.children = [];
    this.attrs = {};
    this.handlers = {};
    this.dataset = {};
    this.style = {};
    // As in a real document: only an HTML element's class is a string to set.
    if (ns === XHTML) this.className = '';
    else Object.defineProperty(this, 'className', { get: () => ({ baseVal: this.attrs.class ?? '' }) });
    this.value = '';
    this.disabled = false;
    this.checked = false;
    this.hidden = false;
    this.parent = null;
    this.scrolled = 0;
    const classes = new Set();
    this.classList = {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      toggle: (c, on = !classes.has(c)) => (on ? classes.add(c) : classes.delete(c), on),
      contains: (c) => classes.has(c),
    };
  }
  set innerHTML(v) {
    throw new Error('innerHTML set: ' + v);
  }
  get id() {
    return this.attrs.id ?? '';
  }
  set id(v) {
    this.attrs.id = v;
  }
  get title() {
    return this.attrs.title ?? '';
  }
  set title(v) {
    this.attrs.title = v;
  }
  get placeholder() {
    return this.attrs.placeholder ?? '';
  }
  setAttribute(k, v) {
    this.attrs[k] = String(v);
  }
  getAttribute(k) {
    return this.attrs[k] ?? null;
  }
  append(...c) {
    for (const x of c) {
      const n = typeof x === 'string' ? new Text(x) : x;
      n.parent = this;
      this.children.push(n);
    }
  }
  appendChild(c) {
    this.append(c);
    return c;
  }
  replaceChildren(...c) {
    for (const x of this.children) x.parent = null;
    this.children = [];
    this.append(...c);
  }
  // Layout, as far as scrolling goes: each child a line of 40 pixels, and an element taken out
  // of the page has no scroll, as in a browser.
  get inPage() {
    let e = this;
    while (e.parent) e = e.parent;
    return this.doc.roots.includes(e);
  }
  get scrollHeight() {
    return this.inPage ? this.children.length * 40 : 0;
  }
  get scrollTop() {
    return this.inPage ? this.scrolled : 0;
  }
  set scrollTop(v) {
    if (this.inPage) this.scrolled = Math.max(0, Math.min(Number(v) || 0, this.scrollHeight));
  }
  focus() {
    this.doc.activeElement = this;
  }
  get lastElementChild() {
    return this.children.filter((c) => c instanceof Element).at(-1) ?? null;
  }
  get textContent() {
    return this.children.map((c) => c.textContent).join('');
  }
  set textContent(t) {
    this.children = [];
    if (t !== '' && t != null) this.append(String(t));
  }
  addEventListener(type, fn) {
    (this.handlers[type] ??= []).push(fn);
  }
  fire(type, e = {}) {
    const ev = { preventDefault() {}, target: this, ...e };
    return Promise.all((this.handlers[type] ?? []).map((fn) => fn(ev)));
  }
  click() {
    return this.fire('click');
  }
  // Types into a field the way a person does: in it, the value, then the input event.
  type(text) {
    this.focus();
    this.value = text;
    return this.fire('input');
  }
  *walk() {
    yield this;
    for (const c of this.children) if (c instanceof Element) yield* c.walk();
  }
  all(pred) {
    return [...this.walk()].filter(pred);
  }
  byText(text, tag = 'button') {
    return this.all((e) => e.tag === tag && e.textContent.includes(text))[0] ?? null;
  }
}

export function makeDom(ids = []) {
  const doc = {
    visibilityState: 'visible',
    activeElement: null,
    handlers: {},
    roots: [],
    createElement: (tag) => new Element(doc, tag),
    createElementNS: (ns, tag) => new Element(doc, tag, ns),
    createTextNode: (t) => new Text(t),
    addEventListener(type, fn) {
      (this.handlers[type] ??= []).push(fn);
    },
    getElementById(id) {
      for (const r of doc.roots) for (const e of r.walk()) if (e.id === id) return e;
      return null;
    },
  };
  for (const id of ids) {
    const e = new Element(doc, 'section');
    e.id = id;
    doc.roots.push(e);
  }
  doc.$ = (id) => doc.getElementById(id);
  return doc;
}

// Local storage with a room limit in characters: past it, setItem throws as a full storage does.
export function memoryStorage(room = Infinity) {
  const m = new Map();
  return {
    room,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem(k, v) {
      const used = [...m].reduce((n, [key, val]) => n + (key === k ? 0 : val.length), 0);
      if (used + String(v).length > this.room) throw new Error('QuotaExceededError');
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
    dump: () => [...m].map(([k, v]) => k + '=' + v).join('\n'),
  };
}
