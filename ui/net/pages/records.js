// Reading page and talk records from a node: every copy of a web address, a search over them,
// and the talk beside a page. A `pageReader` keeps one reading per kind for its node, so each
// call reads only the heights not read before; the lone functions read from the start.
import { hexBytes, toHex } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { apiFor } from '../node/api.js';
import { keyRuleReader } from '../node/keys.js';
import { isCid } from '../sites/cid.js';
import { eventScan } from '../node/scan.js';
import { PAGES, PAGES_FROM, TALK, TALK_FROM, pageHash, talkHash } from './rules.js';

const KINDS = { [PAGES]: PAGES_FROM, [TALK]: TALK_FROM };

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

// The records of one kind read so far, after reading on to the smaller of the tip and where the
// key rule has read; a node that can't answer now is read on from there next time.
async function readOn(api, st, domain) {
  const rule = await st.keyRule();
  const limit = Math.min(await api.tip(), rule.readTo);
  try {
    await st.scan.readOn(limit, (events) => {
      for (const ev of events) {
        const height = Number(ev.height);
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
    });
  } catch {
    /* go on from here next time */
  }
  return st.records;
}

const withoutHash = ({ hash, ...rest }) => rest;
const bareKey = (key) => key.replace(/^https?:\/\//i, '').replace(/^www\./i, '');

// The readings of one node (a base URL or a node client), kept by the caller for the page.
export function pageReader(node, opts = {}) {
  const api = apiFor(node, opts);
  const keyRule = keyRuleReader(api, opts);
  const kinds = new Map();
  const stateOf = (domain) => {
    let st = kinds.get(domain);
    if (!st) kinds.set(domain, (st = { records: [], keyRule, scan: eventScan(api, domain, { from: KINDS[domain] }) }));
    return st;
  };
  const recordsOf = (domain) => readOn(api, stateOf(domain), domain);

  async function allCopies() {
    return (await recordsOf(PAGES)).map((r) => ({ ...r }));
  }

  async function copiesOf(address) {
    const hash = toHex(pageHash(address));
    return (await recordsOf(PAGES))
      .filter((r) => r.hash === hash)
      .sort((a, b) => b.height - a.height)
      .map(withoutHash);
  }

  async function search(words) {
    const wanted = String(words ?? '')
      .toLowerCase()
      .split(/\s+/)
      .map((w) => w.replace(/^https?:\/\//, '').replace(/^www\./, ''))
      .filter(Boolean);
    const groups = new Map();
    for (const r of await recordsOf(PAGES)) {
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

  async function talkOf(address) {
    const hash = toHex(talkHash(address));
    return (await recordsOf(TALK))
      .filter((r) => r.hash === hash)
      .sort((a, b) => a.height - b.height || a.pos - b.pos)
      .map(withoutHash);
  }

  return { allCopies, copiesOf, search, talkOf };
}

// One reading from the start each; a caller that reads again keeps a `pageReader`.
export const allCopies = (node, opts = {}) => pageReader(node, opts).allCopies();
export const copiesOf = (node, address, opts = {}) => pageReader(node, opts).copiesOf(address);
export const search = (node, words, opts = {}) => pageReader(node, opts).search(words);
export const talkOf = (node, address, opts = {}) => pageReader(node, opts).talkOf(address);
