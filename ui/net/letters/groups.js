// Groups, made by invitations sent as notes in each member's conversation, and the diary, a
// conversation of the person with themself.
import { equalBytes } from '../base/bytes.js';
import { b64u, fromB64u, randomBytes } from './seal.js';
import { addressOfWallet, diarySecret, lower, walletOf } from './keys.js';

// The own address from the page's keyring when one is handed in.
const ownAddress = (w, keyring) => (keyring ? keyring.addressOf(w) : addressOfWallet(w));
import { newStamp, noteUris, readNotes } from './notes.js';
import { NetError } from '../base/errors.js';

export const GROUP_MAX = 12;

const ID_RE = /^[A-Za-z0-9_-]{11}$/;
const INVITE_RE =
  /^G1\|([A-Za-z0-9_-]{11})\|([A-Za-z0-9_-]{43})\|([^|]*)\|((?:0x[0-9a-f]{40},?)+)(?:\|([A-Za-z0-9_-]{11}))?$/;

// ---- groups ----

export function newGroup(wallet, title, members, prev, { random = randomBytes, keyring } = {}) {
  const me = ownAddress(walletOf(wallet), keyring);
  const list = [me];
  for (const m of members ?? []) {
    const a = lower(m);
    if (!list.includes(a)) list.push(a);
  }
  if (list.length < 2) throw new NetError('GROUP_EMPTY', 'A group needs someone besides you.');
  if (list.length > GROUP_MAX) throw new NetError('GROUP_TOO_BIG', 'A group holds up to 12 people.');
  const t = Array.from(String(title ?? '').replace(/[\x00-\x1f|]/g, ' ').trim()).slice(0, 60).join('');
  const group = { title: t, members: list, by: me };
  if (typeof prev === 'string' && ID_RE.test(prev)) group.prev = prev;
  return { id: b64u(random(8)), a: me, b: me, secret: random(32), height: 0, group };
}

export async function inviteUris(pair, group, name, opts = {}) {
  const g = group.group;
  let body = `G1|${group.id}|${b64u(group.secret)}|${g.title}|${g.members.join(',')}`;
  if (g.prev) body += `|${g.prev}`;
  return noteUris(pair, { subject: '', body, name, invite: true }, opts.stamp ?? newStamp(opts), opts);
}

export async function groups(pairs, records) {
  const invites = (await readNotes(pairs, records))
    .filter((l) => l.invite)
    .map((l, i) => [l, i])
    .sort(([x, i], [y, j]) => x.height - y.height || x.at - y.at || i - j)
    .map(([l]) => l);
  const found = new Map();
  for (const l of invites) {
    const m = INVITE_RE.exec(l.body);
    if (!m) continue;
    let secret;
    try {
      secret = fromB64u(m[2]);
    } catch {
      continue;
    }
    if (secret.length !== 32) continue;
    const members = m[4].split(',').filter(Boolean);
    if (!members.includes(l.from)) continue;
    const had = found.get(m[1]);
    if (!had) {
      const group = { title: m[3], members: [...new Set(members)].slice(0, GROUP_MAX), by: l.from };
      if (m[5]) group.prev = m[5];
      found.set(m[1], { id: m[1], a: l.from, b: l.from, secret, height: l.height, group });
      continue;
    }
    if (had.group.by !== l.from || !equalBytes(had.secret, secret)) continue;
    for (const a of members) if (had.group.members.length < GROUP_MAX && !had.group.members.includes(a)) had.group.members.push(a);
    if (m[3]) had.group.title = m[3];
  }
  return [...found.values()];
}

// ---- the diary ----

function diaryOf(me, ikm, v) {
  const c = { id: 'diary', a: me, b: me, secret: diarySecret(ikm, v), height: 0 };
  if (v === 3) c.v = 3;
  return c;
}

export function diary(wallet, { keyring } = {}) {
  const w = walletOf(wallet);
  const me = ownAddress(w, keyring);
  return w.secret ? diaryOf(me, w.secret, 3) : diaryOf(me, w.key, 2);
}

// Entries written before the wallet had a secret are still read.
export function diaries(wallet, { keyring } = {}) {
  const w = walletOf(wallet);
  const me = ownAddress(w, keyring);
  return w.secret ? [diaryOf(me, w.secret, 3), diaryOf(me, w.key, 2)] : [diaryOf(me, w.key, 2)];
}
