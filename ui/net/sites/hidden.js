// What the product's web site asks to hide, and whether a newer release of the application is
// out. Both read addresses from the network's settings; without them nothing is hidden and no
// update is shown.
import { readJson, readText } from '../base/http.js';

const HIDE_LIMIT_MS = 6_000;
const RELEASES_LIMIT_MS = 8_000;
const TAG = /^app-v\d+(\.\d+)*$/;
export const MAC_FILE = 'Quorvel-macOS.dmg';
export const WIN_FILE = 'Quorvel-Windows-setup.exe';

// The hidden set from the text of the list: one name or CID a line, "#" starting a comment.
export function hiddenOf(text) {
  const out = new Set();
  for (const line of String(text ?? '').split(/\r?\n/)) {
    const v = line.split('#')[0].trim().toLowerCase().replace(/^ipfs:\/\//, '').replace(/\.zel$/, '');
    if (v) out.add(v);
  }
  return out;
}

export const isHidden = (set, listing) =>
  (!!listing?.name && set.has(String(listing.name).toLowerCase())) || set.has(String(listing?.cid ?? '').toLowerCase());

// Per CID the best named listing not hidden: more recommenders, then the later `since`, else
// the first met; those best ones in their given order.
export function listed(set, listings) {
  const best = new Map();
  for (const l of listings) {
    if (!l?.name || isHidden(set, l)) continue;
    const b = best.get(l.cid);
    const more = b && l.recommenders.length - b.recommenders.length;
    if (!b || more > 0 || (more === 0 && l.since > b.since)) best.set(l.cid, l);
  }
  return listings.filter((l) => best.get(l?.cid) === l);
}

// Whether version a is newer than version b.
export function newer(a, b) {
  const x = String(a).split('.').map(Number);
  const y = String(b).split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const p = x[i] || 0;
    const q = y[i] || 0;
    if (p !== q) return p > q;
  }
  return false;
}

// The newest release that has both installers in a release list, or null.
export function newestIn(json, base) {
  const list = Array.isArray(json) ? json : Array.isArray(json?.releases) ? json.releases : null;
  if (!list) return null;
  let kept = null;
  for (const r of list) {
    if (typeof r?.tag !== 'string' || !TAG.test(r.tag) || !Array.isArray(r.files)) continue;
    if (!r.files.includes(MAC_FILE) || !r.files.includes(WIN_FILE)) continue;
    if (!kept || newer(r.tag.slice(5), kept.tag.slice(5))) kept = r;
  }
  if (!kept) return null;
  const folder = `${String(base).replace(/\/$/, '')}/releases/${kept.tag}`;
  return {
    tag: kept.tag, version: kept.tag.slice(5), folder, mac: `${folder}/${MAC_FILE}`, win: `${folder}/${WIN_FILE}`,
    doorSh: kept.files.includes('door.sh') ? `${folder}/door.sh` : null,
  };
}

/** The page's reader of the web site's answers: opts fetch, network (its `hideList`, `releases`). */
export function webSite(opts = {}) {
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const net = opts.network ?? {};
  let hidden = null;
  let newest = null;

  // Asked once while the page is loaded, also when it failed.
  function hiddenList(url = net.hideList) {
    hidden ??= (async () => {
      if (!url) return new Set();
      try {
        const r = await readText(fetchFn, url, { timeout: HIDE_LIMIT_MS, limit: 1_000_000, cache: 'no-cache' });
        return hiddenOf(r.ok ? r.text : '');
      } catch {
        return new Set();
      }
    })();
    return hidden;
  }

  // Shared while it runs and after it found one; a failure is asked again next time.
  function newestQuorvel() {
    newest ??= (async () => {
      for (const base of Array.isArray(net.releases) ? net.releases : []) {
        try {
          const r = await readJson(fetchFn, `${String(base).replace(/\/$/, '')}/releases.json`, {
            timeout: RELEASES_LIMIT_MS, cache: 'no-store', parse: JSON.parse,
          });
          const found = r.ok ? newestIn(r.json, base) : null;
          if (found) return found;
        } catch {
          /* the next list */
        }
      }
      return null;
    })();
    const asked = newest;
    asked.then((r) => {
      if (r === null && newest === asked) newest = null;
    });
    return asked;
  }

  return { hiddenList, newestQuorvel };
}
