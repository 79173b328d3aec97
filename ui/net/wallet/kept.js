// The keep-record scan: every site's kept-until height from the "zel.keep" records, read in
// pages of events and resumed per node client from where it stopped.
import { hexBytes } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { apiFor } from '../node/api.js';
import { KEEP, KEEP_YEAR_BLOCKS, keepYears } from './asks.js';
import { cidOfIpfs } from '../sites/cid.js';
import { ZERO_ADDRESS } from '../chain/fees.js';

export const KEEP_SCAN_FROM = 147_000;
const PAGE = 2000;

const scans = new WeakMap(); // node client -> { next, tip, sites, running }

function take(st, ev, switchOn) {
  let tx;
  try {
    tx = decodeTx(hexBytes(ev.tx_raw));
  } catch {
    return;
  }
  if (tx.app.kind !== 'propose') return;
  const uri = tx.app.uri.trim();
  const cid = cidOfIpfs(uri);
  if (cid === null) return;
  let burnt = 0n;
  for (const o of tx.outputs) if (o.addr20 === ZERO_ADDRESS) burnt += o.value;
  const height = Number(ev.height);
  const years = keepYears(burnt, height, switchOn);
  if (years <= 0) return;
  st.sites.set(cid, Math.max(st.sites.get(cid) ?? 0, height) + years * KEEP_YEAR_BLOCKS);
}

async function scan(api, st) {
  const tip = await api.tip();
  if (tip > st.tip) st.tip = tip;
  let switchOn = null;
  try {
    switchOn = (await api.rules())?.switchOnHeight ?? null;
  } catch {
    switchOn = null;
  }
  for (;;) {
    const page = await api.events(KEEP, st.next, PAGE);
    if (!page) break;
    for (const ev of page.events) take(st, ev, switchOn);
    if (!Number.isFinite(page.to) || page.to < st.next) break;
    st.next = page.to + 1;
    if (page.tip > st.tip) st.tip = page.tip;
  }
}

// The tip read to, and a map from CID to its kept-until height.
export async function keptSites(api) {
  let st = scans.get(api);
  if (!st) scans.set(api, (st = { next: KEEP_SCAN_FROM, tip: 0, sites: new Map(), running: null }));
  // One scan at a time per client; a second caller waits and then reads on from there.
  while (st.running) await st.running.catch(() => {});
  st.running = scan(api, st);
  try {
    await st.running;
  } finally {
    st.running = null;
  }
  return { tip: st.tip, sites: new Map(st.sites) };
}

export const kept = (node, opts = {}) => keptSites(apiFor(node, opts));
