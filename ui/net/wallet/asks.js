// Wallet asks: the small description of one write that the wallet prices, describes, costs and
// sends. A site's write ask becomes one only through `readAsk`. Pure: rules and tips are handed in.
import { keccak_256 } from '@noble/hashes/sha3.js';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { concat, hexBytes, to0x, utf8, U64_MAX } from '../base/bytes.js';
import { classicSigner } from '../chain/signatures.js';
import { proposeAsk } from '../chain/propose.js';
import { ATTEST_FEE, MAX_FEE, RECORD_FEE } from '../chain/fees.js';
import { zelOf } from '../base/units.js';
import { makeGrant, TOPIC_RULE } from '../live/sign.js';
import { NAME_YEAR_EPOCHS } from '../names/rules.js';
import { isCid, cidOfIpfs } from '../sites/cid.js';
import { NetError } from '../base/errors.js';

export { NAME_YEAR_EPOCHS };

export const REVEAL_BY = 8;
export const FINALIZE_FROM = 11;
export const FINALIZE_BY = 26;
export const LIVE_HOURS = 24;

export const KEEP = 'zel.keep';
export const SITES = 'zel.sites';
export const YEAR_BURN = 25_000_000n;
export const KEEP_YEARS_MAX = 1000;
export const KEEP_YEAR_BLOCKS = 262_800;
const U32_MAX = 0xffffffffn;
const TRADE_WORDS = utf8('PEXA ZEL/USDC: I control this ZEL address for trade ');

const refuse = (text) => {
  throw new NetError('ASK_REFUSED', text);
};
const byteLength = (s) => utf8(s).length;

// A whole number from a number or a digit text (missing is the default), as BigInt.
function whole(v, missing, bad) {
  if (v === undefined || v === null) return missing;
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isInteger(v)) return BigInt(v);
  if (typeof v === 'string' && /^-?[0-9]+$/.test(v)) return BigInt(v);
  return refuse(bad);
}

const text = (v, bad) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : refuse(bad));

function readPropose(a) {
  const domain = text(a.domain, 'bad record');
  const uri = text(a.uri, 'bad record');
  if (!domain || byteLength(domain) > 128 || !uri || byteLength(uri) > 512) refuse('bad record');
  const d = domain.trim().toLowerCase();
  if (d.startsWith('ostrelx'))
    refuse("Quorvel doesn't sign Ostrel's records (names, tokens) for a site. Manage names in Quorvel itself.");
  if (d.startsWith('zel.key')) refuse("Quorvel doesn't sign a key record for a site.");
  if (typeof a.payloadHash !== 'string') refuse('bad record');
  const payloadHash = hexBytes(a.payloadHash);
  if (payloadHash.length !== 32) refuse('bad record');
  const expiresEpoch = whole(a.expiresEpoch, 0n, 'bad record');
  if (expiresEpoch < 0n || expiresEpoch > U64_MAX) refuse('bad record');
  return { kind: 'propose', domain, uri, payloadHash, expiresEpoch };
}

function readAttest(a) {
  const id = typeof a.proposalId === 'string' ? a.proposalId.toLowerCase() : '';
  if (!/^0x[0-9a-f]{64}$/.test(id)) refuse('bad attestation');
  const score = whole(a.score, -1n, 'bad attestation');
  const confidence = whole(a.confidence, 1n, 'bad attestation');
  for (const n of [score, confidence]) if (n < 0n || n > U32_MAX) refuse('bad attestation');
  return { kind: 'attest', proposalId: id, score: Number(score), confidence: Number(confidence) };
}

// A site's write ask, refused unless it is something a site may make the person sign.
export function readAsk(body) {
  const fee = whole(body?.fee, 0n, 'bad record');
  const burn = whole(body?.burn, 0n, 'bad record');
  const a = body?.app;
  let app;
  if (a?.kind === 'propose') app = readPropose(a);
  else if (a?.kind === 'attest') app = readAttest(a);
  else refuse('Quorvel signs records and attestations only.');
  if (fee < 0n) refuse('bad record');
  if (fee > MAX_FEE) refuse("That costs more than 1 ZEL, which Quorvel doesn't sign for a site.");
  if (burn < 0n) refuse('bad record');
  if (burn > 0n) {
    if (app.kind !== 'propose' || app.domain !== KEEP || cidOfIpfs(app.uri) === null)
      refuse('Quorvel burns ZEL only to keep a site.');
    if (burn % YEAR_BURN !== 0n || burn / YEAR_BURN > BigInt(KEEP_YEARS_MAX)) refuse('bad keep record');
  }
  return { app, fee, burn };
}

export const isKeep = (ask) => ask?.app?.kind === 'propose' && ask.app.domain === KEEP;
const kindFee = (ask) => (ask.app.kind === 'attest' ? ATTEST_FEE : RECORD_FEE);

// The ask as the node's rules want it paid: under the new rules the fee follows the node's
// minimum and a keep's first year is set aside like the others.
export function priced(ask, rules = null) {
  const k = kindFee(ask);
  const keep = isKeep(ask);
  if (!rules?.newRules) {
    if (ask.fee < k) refuse('fee too low');
    if (keep && ask.burn > BigInt(KEEP_YEARS_MAX - 1) * YEAR_BURN) refuse('bad keep record');
    return ask;
  }
  let burn = ask.burn;
  if (keep) {
    if (ask.fee === k) burn += YEAR_BURN;
    if (burn < YEAR_BURN) refuse("Keeping a site takes 0.25 ZEL set aside for each year.");
    // Years past the most a keep record counts would be paid for and never counted.
    if (burn > BigInt(KEEP_YEARS_MAX) * YEAR_BURN) refuse('bad keep record');
  }
  const fee = ask.fee === k || ask.fee < rules.minFeeTx ? rules.minFeeTx : ask.fee;
  return { ...ask, fee, burn };
}

function pricedOrAsIs(ask, rules) {
  try {
    return priced(ask, rules);
  } catch {
    return ask;
  }
}

const unitsOf = (ask) => ask.fee + ask.burn + (ask.pay ? ask.pay.value : 0n);
export const costOfAsk = (ask, rules = null) => zelOf(unitsOf(pricedOrAsIs(ask, rules)));
export const postPrice = (rules = null) => (rules?.newRules ? zelOf(rules.minFeeTx) : 0.25);

// First n characters, never splitting a character in two.
const cut = (s, n) => {
  const chars = Array.from(s);
  return chars.length > n ? chars.slice(0, n).join('') + '…' : s;
};

// One line for the approval window. Plain text: whatever a site or the network wrote stays
// text here, and the window escapes it where it is shown.
export function describe(ask, rules = null) {
  const p = pricedOrAsIs(ask, rules);
  const price = postPrice(rules);
  const posts = price > 0 ? zelOf(unitsOf(p) - (p.pay ? p.pay.value : 0n)) / price : 0;
  const suffix = posts >= 2 ? `, ${Math.round(posts)} posts' worth` : '';
  const app = p.app;
  if (isKeep(p)) {
    const years = (rules?.newRules ? 0n : 1n) + p.burn / YEAR_BURN;
    const c = Array.from(app.uri.startsWith('ipfs://') ? app.uri.slice(7) : app.uri).slice(0, 12).join('');
    return `Keep the site ${c}… up for ${years} more year${years === 1n ? '' : 's'}${suffix}`;
  }
  if (app?.kind === 'propose') return `Write "${cut(app.uri, 140)}"${suffix}`;
  if (app?.kind === 'attest') return `Back a post (${String(app.proposalId).slice(0, 10)}…)${suffix}`;
  return suffix.slice(2);
}

// ---- the main window's own asks ----

export function keepAsk(cid, years, tip, rules = null) {
  if (!isCid(cid)) refuse("That isn't a site's address (a CIDv1, bafy…).");
  const y = Math.floor(Number(years));
  if (!(y >= 1 && y <= KEEP_YEARS_MAX)) refuse(`From 1 to ${KEEP_YEARS_MAX} years at a time.`);
  const uri = 'ipfs://' + cid;
  if (rules?.newRules) return proposeAsk(KEEP, uri, tip, { fee: rules.minFeeTx, burn: BigInt(y) * YEAR_BURN });
  return proposeAsk(KEEP, uri, tip, { burn: BigInt(y - 1) * YEAR_BURN });
}

// The years a keep record counts for: a year per 0.25 ZEL burnt, and before the switch one more
// that its fee paid.
export function keepYears(burnt, height, switchOn) {
  const first = switchOn === null || switchOn === undefined || height < switchOn ? 1n : 0n;
  const y = BigInt(burnt) / YEAR_BURN + first;
  return Number(y > BigInt(KEEP_YEARS_MAX) ? BigInt(KEEP_YEARS_MAX) : y);
}

export function recommendAsk(site, tip) {
  if (site?.listing) {
    const proposalId = to0x(hexBytes(site.listing));
    return { app: { kind: 'attest', proposalId, score: 1, confidence: 1 }, fee: ATTEST_FEE, burn: 0n };
  }
  const key = String(site.key);
  return proposeAsk(SITES, key, tip);
}

// ---- dates ----

export const heightToDate = (height, tip, now = Date.now()) => new Date(now + (height - tip) * 120_000);

export const monthYear = (date, short = false) =>
  date.toLocaleString('en-US', { month: short ? 'short' : 'long', year: 'numeric' });

// ---- the two signed answers that are not transactions ----

// Proof for the market that the key is held: a recoverable signature of a Keccak-256 message.
export function prove(key, authHash) {
  if (typeof authHash !== 'string') refuse('bad trade');
  const h = hexBytes(authHash);
  if (h.length !== 32) refuse('bad trade');
  const sk = classicSigner(key).key;
  const rec = secp256k1.sign(keccak_256(concat(TRADE_WORDS, h)), sk, { prehash: false, lowS: true, format: 'recovered' });
  return {
    pubKey: to0x(secp256k1.getPublicKey(sk, false).subarray(1)),
    sig: to0x(concat(rec.subarray(1), Uint8Array.of(27 + rec[0]))),
  };
}

export function liveGrant(key, topic, pub, now = Date.now(), net = undefined) {
  if (typeof topic !== 'string' || !TOPIC_RULE.test(topic)) refuse("That isn't a topic.");
  const speaker = typeof pub === 'string' ? pub.replace(/^0x/i, '') : '';
  if (!/^0[23][0-9a-fA-F]{64}$/.test(speaker)) refuse("That isn't a key to speak with.");
  const pub33 = hexBytes(speaker);
  try {
    secp256k1.Point.fromBytes(pub33);
  } catch {
    refuse("That isn't a key to speak with.");
  }
  return makeGrant(classicSigner(key).key, topic, pub33, Math.floor(now / 1000) + LIVE_HOURS * 3600, net);
}
