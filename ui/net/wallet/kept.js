// The keep-record scan: every site's kept-until height from the "zel.keep" records, read in
// pages of events and resumed per node client from where it stopped.
import { hexBytes } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { apiFor } from '../node/api.js';
import { eventScan } from '../node/scan.js';
import { KEEP, KEEP_YEAR_BLOCKS, keepYears } from './asks.js';
import { cidOfIpfs } from '../sites/cid.js';
import { ZERO_ADDRESS } from '../chain/fees.js';

export const KEEP_SCAN_FROM = 147_000;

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

// The scan of one node client, resumable: each call reads on from where the last one stopped
// (calls made at once take turns) and answers the tip read to and each CID's kept-until height.
export function keptReader(api) {
  const st = { tip: 0, sites: new Map() };
  const scan = eventScan(api, KEEP, { from: KEEP_SCAN_FROM });
  return async function keptSites() {
    const tip = await api.tip();
    if (tip > st.tip) st.tip = tip;
    let switchOn = null;
    try {
      switchOn = (await api.rules())?.switchOnHeight ?? null;
    } catch {
      switchOn = null;
    }
    try {
      await scan.readOn(Infinity, (events, covered, page) => {
        for (const ev of events) take(st, ev, switchOn);
        if (page.tip > st.tip) st.tip = page.tip;
      });
    } catch (e) {
      // A node without the events route: what was read so far.
      if (e.code !== 'NO_LISTING') throw e;
    }
    return { tip: st.tip, sites: new Map(st.sites) };
  };
}

// One reading from the start; a caller that reads again keeps a `keptReader`.
export const keptSites = (api) => keptReader(api)();

export const kept = (node, opts = {}) => keptSites(apiFor(node, opts));
