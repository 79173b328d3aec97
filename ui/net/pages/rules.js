// Page and talk records: the page key that names a web address, the private-address test, and
// the asks for a page record (a kept copy of a page) and a talk record (a post beside one).
// Pure: the readers of these records are in page-records.js.
import { sha256 } from '@noble/hashes/sha2.js';
import { byCodeUnit, utf8 } from '../base/bytes.js';
import { recordExpiry } from '../chain/key-records.js';
import { RECORD_FEE } from '../chain/fees.js';
import { CID_RULE } from '../wallet/asks.js';
import { NetError } from '../base/errors.js';

export const PAGES = 'zel.pages';
export const PAGES_FROM = 150_800;
export const TALK = 'zel.talk';
export const TALK_FROM = 150_900;
export const TALK_MAX = 512;

const TRACKING = new Set(['fbclid', 'gclid', 'dclid', 'msclkid', 'mc_cid', 'mc_eid', 'igshid', 'ref_src', '_hsenc', '_hsmi']);
const isTracking = (name) => {
  const n = name.toLowerCase();
  return /^utm_[a-z]+$/.test(n) || TRACKING.has(n);
};
const CLAIM_RULE = /^[a-z0-9-]{1,32}$/;
const bytesOf = (s) => utf8(s).length;

// The query of a page key, in one encoding that every client writes alike whatever the address
// held: each name and value read as a form would (percent-escapes decoded, "+" a blank), then
// written with encodeURIComponent (UTF-8, a blank as %20), joined as name=value with "&", names
// in code-unit order (a stable sort: repeated names keep their order). A name without a value
// is written "name=".
function queryOf(url) {
  const params = [...url.searchParams].filter(([name]) => !isTracking(name));
  params.sort((a, b) => byCodeUnit(a[0], b[0]));
  return params.map(([n, v]) => `${encodeURIComponent(n)}=${encodeURIComponent(v)}`).join('&');
}

function parse(address) {
  try {
    return new URL(String(address).trim());
  } catch {
    throw new NetError('NOT_A_URL', "That isn't a web address.");
  }
}

// Scheme, host (port only when not the default) in lower case, the path without trailing
// slashes, and the query without tracking parameters; no user, password or fragment.
export function pageKey(address) {
  const url = parse(address);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new NetError('NOT_A_WEB_PAGE', 'Only web pages (http and https) can be kept.');
  const path = url.pathname.replace(/\/+$/, '') || '/';
  const query = queryOf(url);
  return `${url.protocol}//${url.host.toLowerCase()}${path}${query ? '?' + query : ''}`;
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
const v4 = (m) => ((+m[1] << 24) | (+m[2] << 16) | (+m[3] << 8) | +m[4]) >>> 0;
const PRIVATE_V4 = ['10.0.0.0/8', '127.0.0.0/8', '0.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12', '192.168.0.0/16', '100.64.0.0/10'].map(
  (net) => {
    const [addr, bits] = net.split('/');
    return { base: v4(IPV4.exec(addr)), shift: 32 - Number(bits) };
  },
);
const privateV4 = (m) => PRIVATE_V4.some(({ base, shift }) => v4(m) >>> shift === base >>> shift);

// True for an address on this computer or a private network (and for text that isn't one).
export function isPrivate(address) {
  let host;
  try {
    host = new URL(String(address).trim()).hostname.toLowerCase().replace(/^\[|\]$/g, '');
  } catch {
    return true;
  }
  if (host === 'localhost' || /\.(localhost|local|internal)$/.test(host)) return true;
  if (!host.includes('.') && !host.includes(':')) return true;
  const dotted = IPV4.exec(host);
  if (dotted) return privateV4(dotted);
  // The IPv6 prefixes apply to IPv6 literals only: a name such as fdroid.org is public.
  if (!host.includes(':')) return false;
  // An IPv4 address written as IPv6 (::ffff:7f00:1) is that IPv4 address.
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
  if (mapped) {
    const [hi, lo] = [parseInt(mapped[1], 16), parseInt(mapped[2], 16)];
    return privateV4([null, hi >> 8, hi & 255, lo >> 8, lo & 255]);
  }
  return host === '::1' || host.startsWith('fc') || host.startsWith('fd') || host.startsWith('fe80');
}

const recordHash = (domain, address) => sha256(sha256(utf8(`${domain} ${pageKey(address)}`)));
export const pageHash = (address) => recordHash(PAGES, address);
export const talkHash = (address) => recordHash(TALK, address);

const askOf = (domain, uri, payloadHash, tip) => ({
  app: { kind: 'propose', domain, uri, payloadHash, expiresEpoch: recordExpiry(tip) },
  fee: RECORD_FEE,
  burn: 0n,
});

// The first characters of `text` that fit in `room` bytes, never splitting a character.
function fit(text, room) {
  let used = 0;
  let out = '';
  for (const ch of text) {
    const n = bytesOf(ch);
    if (used + n > room) break;
    used += n;
    out += ch;
  }
  return out;
}

export function pageAsk(cid, address, tip, title = '') {
  if (typeof cid !== 'string' || !CID_RULE.test(cid)) throw new NetError('BAD_CID', "That isn't a site's address.");
  const key = pageKey(address);
  const head = `${cid} ${key}`;
  let t = String(title ?? '').replace(/\s+/g, ' ').trim();
  // The title gives way first, character by character; then, if the key alone is too long, the end.
  if (t && bytesOf(`${head} ${t}`) > TALK_MAX) t = fit(t, TALK_MAX - bytesOf(head) - 1);
  const text = fit(t ? `${head} ${t}` : head, TALK_MAX);
  return askOf(PAGES, text, pageHash(address), tip);
}

const claimOf = (name) => (typeof name === 'string' && CLAIM_RULE.test(name) ? name : '-');

export function talkAsk(address, cid, name, text, tip) {
  if (typeof cid !== 'string' || !CID_RULE.test(cid)) throw new NetError('BAD_CID', "That isn't a kept copy's address.");
  const post = String(text ?? '').replace(/\r\n?/g, '\n').trim();
  if (!post) throw new NetError('NOTHING_TO_POST', "There's nothing to post.");
  const record = `${cid} ${claimOf(name)} ${post}`;
  if (bytesOf(record) > TALK_MAX) throw new NetError('POST_TOO_LONG', "That's too long for one post. Make it a little shorter.");
  return askOf(TALK, record, talkHash(address), tip);
}

export const talkRoom = (cid, name = '') => TALK_MAX - bytesOf(`${cid} ${claimOf(name)} `);
