// A small document for section tests: elements by id made on first use, elements built with
// createElement, text as text nodes. Setting innerHTML throws, so a section that would put
// outside text into markup fails its test.
class Text {
  constructor(data) {
    this.data = String(data);
  }
  get textContent() {
    return this.data;
  }
}

const XHTML = 'http://www.w3.org/1999/xhtml';

class El {
  constructor(tag, doc, ns = XHTML) {
    this.tag = tag;
    this.namespaceURI = ns;
    this.ownerDocument = doc;
    this.children = [];
    this.attributes = {};
    this.handlers = {};
    this.style = {};
    this.dataset = {};
    this.hidden = false;
    this.disabled = false;
    this.value = '';
    // As in a real document: only an HTML element's class is a string to set.
    if (ns === XHTML) this.className = '';
    else Object.defineProperty(this, 'className', { get: () => ({ baseVal: this.attributes.class ?? '' }) });
    this.title = '';
  }
  get textContent() {
    return this.children.map((c) => c.textContent).join('');
  }
  set textContent(t) {
    this.children = t === '' || t == null ? [] : [new Text(t)];
  }
  set innerHTML(_) {
    throw new Error('innerHTML used');
  }
  get innerHTML() {
    throw new Error('innerHTML read');
  }
  append(...c) {
    for (const x of c) this.children.push(typeof x === 'string' ? new Text(x) : x);
  }
  replaceChildren(...c) {
    this.children = [];
    this.append(...c);
  }
  setAttribute(k, v) {
    this.attributes[k] = String(v);
  }
  getAttribute(k) {
    return this.attributes[k] ?? null;
  }
  addEventListener(type, fn) {
    (this.handlers[type] ??= []).push(fn);
  }
  fire(type, e = {}) {
    const ev = { type, target: this, preventDefault() {}, stopPropagation() {}, ...e };
    for (const fn of this.handlers[type] ?? []) fn(ev);
    return ev;
  }
  click() {
    return this.fire('click');
  }
  focus() {
    this.ownerDocument.focused = this;
  }
  // Every element below, depth first.
  all() {
    const out = [];
    const walk = (e) => {
      for (const c of e.children)
        if (c instanceof El) {
          out.push(c);
          walk(c);
        }
    };
    walk(this);
    return out;
  }
  find(pred) {
    return this.all().find(pred) ?? null;
  }
}

export function miniDoc() {
  const byId = new Map();
  const doc = {
    focused: null,
    createElement: (tag) => new El(tag, doc),
    createElementNS: (ns, tag) => new El(tag, doc, ns),
    getElementById(id) {
      if (!byId.has(id)) {
        const e = new El('div', doc);
        e.id = id;
        byId.set(id, e);
      }
      return byId.get(id);
    },
  };
  doc.$ = (id) => doc.getElementById(id);
  return doc;
}

// Timers a test moves by hand: `run(ms)` fires what falls due, in order.
export function fakeClock(start = 1_000_000) {
  let t = start;
  let seq = 0;
  const timers = new Map();
  const clock = {
    now: () => t,
    setTimeout(fn, ms) {
      timers.set(++seq, { at: t + ms, fn });
      return seq;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    setInterval(fn, ms) {
      const id = ++seq;
      const again = () => {
        timers.set(id, { at: t + ms, fn: () => (again(), fn()) });
      };
      again();
      return id;
    },
    clearInterval(id) {
      timers.delete(id);
    },
    pending: () => [...timers.values()].map((x) => x.at - t).sort((a, b) => a - b),
    async run(ms) {
      const end = t + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        t = due[1].at;
        due[1].fn();
        await settle();
      }
      t = end;
    },
  };
  return clock;
}

export const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
};
