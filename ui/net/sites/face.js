// A site's face, its title and icon, read from a door without the whole site: the door's
// partial archive of index.html, then of one icon file at a time. Every answer is bounded in
// time and size, and read against the site's own address, so a door sending another site, a
// huge icon or nothing at all changes nothing.
import { bodyOf } from '../base/http.js';
import { fileFromCar } from './archive.js';
import { stash } from './stash.js';

export const FACE_PREFIX = 'zel.face.';
export const FACE_LIMIT_MS = 30_000;
export const PAGE_SEARCHED = 200_000;
export const ICON_MOST = 300_000;
// A partial archive is the file and the folders above it: some room above the file itself.
const PAGE_ARCHIVE_MOST = 4_000_000;
const ICON_ARCHIVE_MOST = ICON_MOST + 100_000;
export const ICON_TYPES = Object.freeze({
  png: 'image/png', svg: 'image/svg+xml', ico: 'image/x-icon', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif',
});
export const ICON_FALLBACKS = Object.freeze(['apple-touch-icon.png', 'icon.png', 'favicon.png', 'icon.svg', 'favicon.svg', 'favicon.ico']);

const ENTITIES = { '&amp;': '&', '&#39;': "'", '&quot;': '"', '&lt;': '<', '&gt;': '>' };

// The page's title: the first title element of 1 to 120 characters without "<".
export function titleOf(html) {
  for (const m of html.matchAll(/<title[^>]*>([^<]{1,120})<\/title>/gi)) {
    const t = m[1].replace(/&amp;|&#39;|&quot;|&lt;|&gt;/g, (e) => ENTITIES[e]).trim();
    return t || undefined;
  }
  return undefined;
}

// The icon files to try, in order: the page's icon links, apple-touch-icon first, then the fallbacks.
export function iconCandidates(html) {
  const front = [];
  const back = [];
  for (const m of html.matchAll(/<link\b[^>]*>/gi)) {
    const tag = m[0];
    const rel = (tag.match(/rel=["']?([^"'>]*)/i)?.[1] ?? '').toLowerCase();
    const href = tag.match(/href=["']?([^"'\s>]+)/i)?.[1];
    if (!href) continue;
    const words = rel.split(/\s+/);
    if (rel.includes('apple-touch-icon')) front.push(href);
    else if (words.includes('icon')) back.push(href);
  }
  return [...new Set([...front, ...back, ...ICON_FALLBACKS])];
}

// A candidate as a path inside the site, or null when it points elsewhere or isn't an icon.
export function iconPath(candidate) {
  let p = String(candidate).split(/[?#]/)[0].replace(/^\.?\//, '');
  if (!p || p.includes('..') || /^[a-z][a-z0-9+.-]*:/i.test(p)) return null;
  const ext = p.includes('.') ? p.slice(p.lastIndexOf('.') + 1).toLowerCase() : '';
  return Object.hasOwn(ICON_TYPES, ext) ? { path: p, type: ICON_TYPES[ext] } : null;
}

function base64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

/** A reader of faces: opts fetch, storage (local storage or null), timeout, onFull, now. */
export function faceReader(opts = {}) {
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const timeout = opts.timeout ?? FACE_LIMIT_MS;
  // Within the faces' share of the caches' budget, counted as the web view counts it.
  const kept = stash(opts.storage ?? null, FACE_PREFIX, { most: 200, now: opts.now, onFull: opts.onFull });

  // One file of the site from the first door that gives it, checked against the site's address.
  async function fileFrom(doors, cid, path, most) {
    for (const door of doors) {
      const signal = AbortSignal.timeout(timeout);
      try {
        const url = `${String(door).replace(/\/$/, '')}/sites/${cid}.car?path=${encodeURIComponent(path)}`;
        const r = await fetchFn(url, { signal });
        if (r.status < 200 || r.status > 299) {
          r.body?.cancel?.().catch?.(() => {});
          continue;
        }
        const car = await bodyOf(r, most, signal);
        return await fileFromCar(car, cid, path);
      } catch {
        /* the next door */
      }
    }
    return null;
  }

  async function siteFace(cid, doors) {
    const had = kept.get(cid);
    if (had && typeof had === 'object') return had;
    const page = await fileFrom(doors, cid, 'index.html', PAGE_ARCHIVE_MOST);
    if (!page) return {};
    const html = new TextDecoder().decode(page.subarray(0, PAGE_SEARCHED));
    const face = {};
    const title = titleOf(html);
    if (title) face.title = title;
    for (const c of iconCandidates(html)) {
      const at = iconPath(c);
      if (!at) continue;
      const bytes = await fileFrom(doors, cid, at.path, ICON_ARCHIVE_MOST);
      if (!bytes || !bytes.length || bytes.length > ICON_MOST) continue;
      face.icon = `data:${at.type};base64,${base64(bytes)}`;
      break;
    }
    if (face.icon) kept.put(cid, face);
    return face;
  }

  return { siteFace };
}

export const siteFace = (cid, doors, opts = {}) => faceReader(opts).siteFace(cid, doors);
