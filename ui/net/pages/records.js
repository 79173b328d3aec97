// Reading page and talk records from a node: every copy of a web address, a search over them,
// and the talk beside a page. One reader state per node and kind, kept while the page is loaded;
// each call reads only the heights not read before.
import { hexBytes, toHex } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { apiFor } from '../node/api.js';
import { keyRuleReader } from '../node/keys.js';
import { isCid } from '../sites/cid.js';
import { PAGES, PAGES_FROM, TALK, TALK_FROM, pageHash, talkHash } from './rules.js';

const PAGE = 2000;
const KINDS = { [PAGES]: PAGES_FROM, [TALK]: TALK_FROM };
const readers = new Map(); // node base (or client) -> { keyRule, domain -> { next, records, running } }

function readerOf(node, domain, opts) {
  const k = typeof node === 'string' ? node.trim().replace(/\/+$/, '') : node;
  let reader = readers.get(k);
  if (!reader) readers.set(k, (reader = { keyRule: keyRuleReader(node, opts), domains: new Map() }));
  let st = reader.domains.get(domain);
  if (!st) reader.domains.set(domain, (st = { next: KINDS[domain], records: [], running: null, keyRule: reader.keyRule }));
  return st;
}

function pageRecord(text) {
  const i = text.indexOf(' ');
  if (i < 0) return null;
  const cid = text.slice(0, i);
  if (!isCid(cid)) return null;
  const rest = text.slice(i + 1);
  const j = rest.indexOf(' ');
  return { cid, url: j < 0 ? rest : rest.slice(0, j), title: j < 0 ? '' : rest.slice(j + 1) };
}

function talkRecord(text) {
  const m = /^(\S+) (\S+) ([\s\S]+)$/.exec(text);
  if (!m || !isCid(m[1])) return null;
  return { copy: m[1], claim: m[2] === '-' ? '' : m[2], text: m[3] };
}

async function readOn(node, domain, st, opts) {
  const api = apiFor(node, opts);
  const rule = await st.keyRule();
  const limit = Math.min(await api.tip(), rule.readTo);
  while (st.next <= limit) {
    let page;
    try {
      page = await api.events(domain, st.next, PAGE);
    } catch {
      return; // the node can't answer now: go on from here next time
    }
    if (!page) return;
    for (const ev of page.events) {
      const height = Number(ev.height);
      if (!(height <= limit)) continue;
      let tx;
      try {
        tx = decodeTx(hexBytes(ev.tx_raw));
      } catch {
        continue;
      }
      if (tx.app.kind !== 'propose' || tx.app.domain !== domain) continue;
      const pos = Number(ev.pos ?? 0);
      const by = rule.of(tx, { height, pos, author: ev.author });
      if (!by) continue;
      const hash = toHex(tx.app.payloadHash);
      if (domain === PAGES) {
        const r = pageRecord(tx.app.uri);
        if (r) st.records.push({ ...r, by: by.toLowerCase(), height, hash });
      } else {
        const r = talkRecord(tx.app.uri);
        const id = ev.txid ? String(ev.txid).toLowerCase() : `${height}:${pos}`;
        if (r) st.records.push({ id, ...r, by: by.toLowerCase(), height, pos, hash });
      }
    }
    if (!Number.isFinite(page.to) || page.to < st.next) return;
    st.next = Math.min(page.to, limit) + 1;
  }
}

async function recordsOf(node, domain, opts) {
  const st = readerOf(node, domain, opts);
  while (st.running) await st.running.catch(() => {});
  st.running = readOn(node, domain, st, opts);
  try {
    await st.running;
  } finally {
    st.running = null;
  }
  return st.records;
}

const withoutHash = ({ hash, ...rest }) => rest;

export async function allCopies(node, opts = {}) {
  return (await recordsOf(node, PAGES, opts)).map((r) => ({ ...r }));
}

export async function copiesOf(node, address, opts = {}) {
  const hash = toHex(pageHash(address));
  return (await recordsOf(node, PAGES, opts))
    .filter((r) => r.hash === hash)
    .sort((a, b) => b.height - a.height)
    .map(withoutHash);
}

const bareKey = (key) => key.replace(/^https?:\/\//i, '').replace(/^www\./i, '');

export async function search(node, words, opts = {}) {
  const wanted = String(words ?? '')
    .toLowerCase()
    .split(/\s+/)
    .map((w) => w.replace(/^https?:\/\//, '').replace(/^www\./, ''))
    .filter(Boolean);
  const groups = new Map();
  for (const r of await recordsOf(node, PAGES, opts)) {
    if (!groups.has(r.hash)) groups.set(r.hash, []);
    groups.get(r.hash).push(r);
  }
  const found = [];
  for (const list of groups.values()) {
    const copies = [...list].sort((a, b) => b.height - a.height);
    const newest = copies[0];
    const title = copies.find((c) => c.title)?.title ?? '';
    const searched = (copies.map((c) => c.title).join(' ') + ' ' + bareKey(newest.url)).toLowerCase();
    if (wanted.every((w) => searched.includes(w))) found.push({ ...withoutHash(newest), title, copies: copies.length });
  }
  return found.sort((a, b) => b.height - a.height);
}

export async function talkOf(node, address, opts = {}) {
  const hash = toHex(talkHash(address));
  return (await recordsOf(node, TALK, opts))
    .filter((r) => r.hash === hash)
    .sort((a, b) => a.height - b.height || a.pos - b.pos)
    .map(withoutHash);
}
