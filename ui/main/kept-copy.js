// A kept copy of a web page, made from what the private window captured: the bundle read with
// care (it came out of a page of the open web), the top bar and the marker tag written into
// the page as escaped text, kept.json, and the words the kept-pages box says about a copy.
import { esc } from './page.js';

export const SHORT_MAX = 90;
export const MB = 1_000_000;
export const LAST_YEAR = 2100;
export const BAR_STYLE =
  "all:initial;display:block;box-sizing:border-box;width:100%;padding:9px 16px;background:#24201c;color:#f2ece4;font:13px/1.45 -apple-system,'Segoe UI',system-ui,sans-serif;position:relative;z-index:2147483647";
export const LINK_STYLE = 'all:initial;color:#7fcbb0;text-decoration:underline;cursor:pointer;font:inherit';

const DAMAGED = 'the saved page came back damaged';
// The only files a capture writes: the page, and its resources by number and kind. Anything
// else (kept.json, a path that climbs out, a folder of its own) is not the capture's to write.
const PATH_RULE = /^(?:index\.html|r\/[0-9]{1,6}\.[a-z0-9]{1,8})$/;
// The page and at most 600 resources: a capture's list of addresses stops at 600, so a
// longer file list is refused before any of it is read.
export const MOST_FILES = 601;

class BundleError extends Error {
  constructor(detail) {
    super(DAMAGED);
    this.code = 'BAD_BUNDLE';
    this.detail = detail;
  }
}

const bytesOf = (data) => (data instanceof Uint8Array ? data : new Uint8Array(data));

// The bundle: a 32-bit little-endian header length, the JSON header, then each file's bytes in
// the header's order. Every length is checked against what is there before it is used.
export function readBundle(data) {
  const bytes = bytesOf(data);
  if (bytes.length < 4) throw new BundleError('shorter than its header length');
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
  if (n > bytes.length - 4) throw new BundleError('header runs past the end');
  let header;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(4, 4 + n)));
  } catch {
    throw new BundleError('header is not JSON');
  }
  if (!header || typeof header !== 'object' || !Array.isArray(header.files)) throw new BundleError('no file list');
  if (header.files.length > MOST_FILES) throw new BundleError(`${header.files.length} files, more than a kept copy holds`);
  let at = 4 + n;
  const seen = new Set();
  const files = [];
  for (const f of header.files) {
    const path = f?.path;
    const size = f?.size;
    if (typeof path !== 'string' || !PATH_RULE.test(path)) throw new BundleError(`path not allowed: ${String(path).slice(0, 80)}`);
    if (seen.has(path)) throw new BundleError(`${path} twice`);
    if (!Number.isSafeInteger(size) || size < 0) throw new BundleError(`bad size for ${path}`);
    if (size > bytes.length - at) throw new BundleError(`${path} runs past the end`);
    seen.add(path);
    files.push({ path, bytes: bytes.subarray(at, at + size) });
    at += size;
  }
  if (at !== bytes.length) throw new BundleError('bytes left over after the files');
  if (files[0]?.path !== 'index.html') throw new BundleError('no page first');
  const missing = Number.isSafeInteger(header.missing) && header.missing > 0 ? header.missing : 0;
  const title = typeof header.title === 'string' ? header.title : '';
  const url = typeof header.url === 'string' ? header.url : '';
  return { files, missing, title, url };
}

// The first n characters (code points), never half of one.
export const cutChars = (text, n) => Array.from(String(text)).slice(0, n).join('');

// Host without "www.", the path unless "/", and the query, cut to 90 characters; an address
// that doesn't parse stays as it is.
export function shortForm(address) {
  let u;
  try {
    u = new URL(String(address));
  } catch {
    return String(address);
  }
  if (!u.host) return String(address);
  const host = u.host.replace(/^www\./i, '');
  const path = u.pathname === '/' ? '' : u.pathname;
  return cutChars(host + path + u.search, SHORT_MAX);
}

// The copy's time as people read it on the bar: "5 March 2026 at 14:03 UTC".
export const barTime = (at) =>
  new Date(at).toLocaleString('en-GB', { dateStyle: 'long', timeStyle: 'short', timeZone: 'UTC' }) + ' UTC';

// Where the bar's link leads: the capture's address when it is a web page's, else the typed one.
function webOnly(address, fallback) {
  try {
    const u = new URL(address);
    if (u.protocol === 'http:' || u.protocol === 'https:') return u.href;
  } catch {
    /* not an address */
  }
  return fallback;
}

// Only a web page's address becomes a link: any other (a typed address of another kind, or
// text that is no address) is said as text, so the bar never leads anywhere but the web.
export function topBar(from, at) {
  const said = esc(shortForm(from));
  const web = webOnly(from, null);
  const where = web ? `<a href="${esc(web)}" style="${esc(LINK_STYLE)}">${said}</a>` : said;
  return (
    `<div style="${esc(BAR_STYLE)}">A kept copy of ${where}` +
    `, as it was on ${esc(barTime(at))}. Nobody can change this copy. The page itself may have changed since.</div>`
  );
}

export const keptMeta = (key, at) => `<meta name="zel-kept" content="${esc(`${key} ${new Date(at).toISOString()}`)}">`;

// After the first opening tag of that name (any letter case), else at the very start.
function afterTag(html, tag, insert) {
  const m = new RegExp(`<${tag}(?:\\s[^>]*)?>`, 'i').exec(html);
  if (!m) return insert + html;
  const end = m.index + m[0].length;
  return html.slice(0, end) + insert + html.slice(end);
}

export function keptPage(html, { key, from, at }) {
  return afterTag(afterTag(html, 'body', topBar(from, at)), 'head', keptMeta(key, at));
}

export const keptJson = ({ key, from, title, at }) =>
  JSON.stringify({ url: key, from, title, at: new Date(at).toISOString() }, null, 1);

// The copy's files from a read bundle: the page with its bar and marker, the resources as they
// came, and kept.json. `typed` is the address asked for, `key` its page key.
export function keptFiles(bundle, { typed, key, at }) {
  const from = webOnly(bundle.url, webOnly(typed, String(typed)));
  const html = new TextDecoder().decode(bundle.files[0].bytes);
  const page = keptPage(html, { key, from, at });
  const enc = new TextEncoder();
  return [
    { path: 'index.html', bytes: enc.encode(page) },
    ...bundle.files.slice(1),
    { path: 'kept.json', bytes: enc.encode(keptJson({ key, from, title: bundle.title, at })) },
  ];
}

// The box's button: a text is a link when the main box makes a web address of it and it
// begins with a scheme or holds a "/".
export function isLink(text, webAddress) {
  const t = String(text).trim();
  if (!t || !webAddress(t)) return false;
  return /^https?:\/\//i.test(t) || t.includes('/');
}

export const buttonWord = (text, webAddress) => (!String(text).trim() || isLink(text, webAddress) ? 'Keep' : 'Search');

// 1, 5 and 25 years and the years left until 2100.
export function yearsChoices(year) {
  const out = [1, 5, 25].map((y) => ({ years: y, label: `${y} year${y === 1 ? '' : 's'}` }));
  const left = LAST_YEAR - year;
  if (left >= 1) out.push({ years: left, label: `Until ${LAST_YEAR}` });
  return out;
}

export function sizeSaid(bytes) {
  const mb = bytes / MB;
  return mb < 0.1 ? 'under 0.1 MB' : `${(Math.round(mb * 10) / 10).toFixed(1)} MB`;
}

export function readySaid({ title, url, bytes, missing }) {
  const n = missing;
  const lacks = n > 0 ? `, with ${n} picture${n === 1 ? '' : 's'} or file${n === 1 ? '' : 's'} it couldn't get` : '';
  return `Ready: ${title || shortForm(url)}, saved as it is now (${sizeSaid(bytes)}${lacks}). `;
}
