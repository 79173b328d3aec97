// Page and talk records: the page key that names a web address, the private-address test, and
// the asks for a page record (a kept copy of a page) and a talk record (a post beside one).
// Pure: the readers of these records are in page-records.js.
import { sha256 } from '@noble/hashes/sha2.js';
import { utf8 } from '../base/bytes.js';
import { proposeAsk } from '../chain/propose.js';
import { isCid } from '../sites/cid.js';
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

// The query of a page key, written as every client writes it whatever the address held: the
// URL standard's query list without tracking parameters, sorted as it sorts (stable, by code
// unit: repeated names keep their order) and in its form serialization ("+" for a blank,
// "~" and "!'()" escaped). A name without a value is written "name=".
function queryOf(url) {
  const params = new URLSearchParams([...url.searchParams].filter(([name]) => !isTracking(name)));
  params.sort();
  return params.toString();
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

// The pages namespace's private-address test: the kept page's rule of the host rules.
export { isPrivatePageAddress as isPrivate } from '../sites/hosts.js';

const recordHash = (domain, address) => sha256(sha256(utf8(`${domain} ${pageKey(address)}`)));
export const pageHash = (address) => recordHash(PAGES, address);
export const talkHash = (address) => recordHash(TALK, address);

const askOf = (domain, uri, payloadHash, tip) => proposeAsk(domain, uri, tip, { payloadHash });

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
  if (!isCid(cid)) throw new NetError('BAD_CID', "That isn't a site's address.");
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
  if (!isCid(cid)) throw new NetError('BAD_CID', "That isn't a kept copy's address.");
  const post = String(text ?? '').replace(/\r\n?/g, '\n').trim();
  if (!post) throw new NetError('NOTHING_TO_POST', "There's nothing to post.");
  const record = `${cid} ${claimOf(name)} ${post}`;
  if (bytesOf(record) > TALK_MAX) throw new NetError('POST_TOO_LONG', "That's too long for one post. Make it a little shorter.");
  return askOf(TALK, record, talkHash(address), tip);
}

export const talkRoom = (cid, name = '') => TALK_MAX - bytesOf(`${cid} ${claimOf(name)} `);
