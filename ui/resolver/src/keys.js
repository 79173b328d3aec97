// Signatures, keys and addresses: the signature digest, classic and post-quantum scriptSigs,
// addresses, the wallet's key material and backups, key records and the key-reading rule.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ripemd160 } from '@noble/hashes/legacy.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { concat, equalBytes, hexBytes, strip0x, to0x, toHex, utf8 } from './bytes.js';
import { strippedTx, decodeTx } from './tx.js';
import { networkId, defaultNetwork } from './settings.js';
import { apiFor } from './node.js';

export const KEY_TOPIC = 'zel.key';
export const KEY_TEXT = 'slh-dsa-sha2-128s';
export const KEY_RECORD_FEE = 25_000_000n;
export const EPOCH_BLOCKS = 30;
export const RECORD_LIFE_EPOCHS = 10_000_000n;
export const KEY_RECORDS_SCAN_FROM = 156000;
const SIG_CONTEXT = utf8('zel/tx/v1');
const CLASSIC_LEN = 99;
const PQ_PUB = 32;
const PQ_SIG = 7856;
const PQ_LEN = 1 + PQ_PUB + PQ_SIG;

const SIG_TAG = sha256(utf8('ZEL_SIG_V1'));
const KEY_TAG = sha256(utf8('ZEL/key/v1'));

// ---- digest ----

export function sigHashOfStripped(stripped, net = defaultNetwork) {
  const t = sha256(concat(SIG_TAG, SIG_TAG, stripped, networkId(net)));
  return sha256(sha256(t));
}
export const sigHash = (tx, net = defaultNetwork) => sigHashOfStripped(strippedTx(tx), net);

// ---- addresses ----

const hash160 = (b) => ripemd160(sha256(b));
export const addressOfPub = (pub33) => to0x(hash160(pub33));
export function newAddress(pub) {
  if (!(pub instanceof Uint8Array) || pub.length !== PQ_PUB) throw new Error('bad key');
  return to0x(hash160(concat(Uint8Array.of(1), pub)));
}

// ---- signers ----

export function classicSigner(key) {
  const secret = hexBytes(key);
  if (secret.length !== 32 || !secp256k1.utils.isValidSecretKey(secret)) throw new Error('bad key');
  const pub33 = secp256k1.getPublicKey(secret, true);
  return { kind: 'classic', key: secret, pub33, address: addressOfPub(pub33) };
}

export function signingSeed(secret) {
  const ikm = hexBytes(secret);
  if (ikm.length !== 32) throw new Error('bad key');
  return hkdf(sha256, ikm, utf8('zel.sign'), utf8('zel.sign/v1 slh-dsa-sha2-128s'), 48);
}

const pqKeys = new Map();
export function signingKey(secret) {
  const k = String(secret).toLowerCase();
  let pair = pqKeys.get(k);
  if (!pair) {
    pair = slh_dsa_sha2_128s.keygen(signingSeed(secret));
    pqKeys.set(k, pair);
  }
  return pair;
}

// A post-quantum signer answers for the classic key's address.
export function pqSigner(secret, address) {
  const { publicKey, secretKey } = signingKey(secret);
  return { kind: 'pq', publicKey, secretKey, address: address.toLowerCase() };
}

export function keyCommitment(pub) {
  return sha256(concat(KEY_TAG, KEY_TAG, Uint8Array.of(1), pub));
}

// ---- signing ----

export function classicScript(digest, signer) {
  // noble-curves 2.x would hash the digest again unless told not to.
  const sig = secp256k1.sign(digest, signer.key, { prehash: false, lowS: true, format: 'compact' });
  return concat(Uint8Array.of(64), sig, Uint8Array.of(33), signer.pub33);
}

export function signTx(tx, signer, net = defaultNetwork) {
  const digest = sigHash(tx, net);
  let scripts;
  if (signer.publicKey instanceof Uint8Array && signer.publicKey.length === PQ_PUB) {
    const sig = slh_dsa_sha2_128s.sign(digest, signer.secretKey, { context: SIG_CONTEXT });
    const first = concat(Uint8Array.of(1), signer.publicKey, sig);
    scripts = tx.inputs.map((_, i) => (i === 0 ? first : Uint8Array.of(2)));
  } else {
    const s = classicScript(digest, signer);
    scripts = tx.inputs.map(() => s);
  }
  return { ...tx, inputs: tx.inputs.map((inp, i) => ({ ...inp, scriptSig: scripts[i] })) };
}

// The encoded length once signed, without signing: for fee estimates.
export const signedScriptLengths = (signer, n) =>
  Array.from({ length: n }, (_, i) => (signer.kind === 'pq' ? (i === 0 ? PQ_LEN : 1) : CLASSIC_LEN));

// ---- reading signatures (never throw) ----

function classicFrom(script0, stripped, net) {
  try {
    if (!(script0 instanceof Uint8Array) || script0.length < CLASSIC_LEN) return null;
    if (script0[0] !== 64 || script0[65] !== 33) return null;
    const sig = script0.subarray(1, 65);
    const pub = script0.subarray(66, 99);
    const digest = sigHashOfStripped(stripped, net);
    if (!secp256k1.verify(sig, digest, pub, { prehash: false, lowS: true, format: 'compact' })) return null;
    return addressOfPub(pub);
  } catch {
    return null;
  }
}

export function classicAuthor(tx, net = defaultNetwork) {
  try {
    return classicFrom(tx.inputs[0]?.scriptSig, strippedTx(tx), net);
  } catch {
    return null;
  }
}

// The same, on the output of `parseTx`.
export const signer = (parsed, net = defaultNetwork) => classicFrom(parsed?.script0, parsed?.stripped, net);

export function pqAuthorKey(tx, net = defaultNetwork) {
  try {
    const s = tx.inputs[0]?.scriptSig;
    if (!(s instanceof Uint8Array) || s.length !== PQ_LEN || s[0] !== 1) return null;
    const pub = s.slice(1, 1 + PQ_PUB);
    const sig = s.subarray(1 + PQ_PUB);
    const digest = sigHash(tx, net);
    return slh_dsa_sha2_128s.verify(sig, digest, pub, { context: SIG_CONTEXT }) ? pub : null;
  } catch {
    return null;
  }
}

// ---- key material ----

export const newSecret = () => to0x(randomBytes(32));
export const newSalt = () => toHex(randomBytes(32));
export function newKey() {
  const key = to0x(secp256k1.utils.randomSecretKey());
  return { key, address: classicSigner(key).address, secret: newSecret() };
}

export function signingKeyWorks(secret) {
  try {
    const a = slh_dsa_sha2_128s.keygen(signingSeed(secret));
    const b = slh_dsa_sha2_128s.keygen(signingSeed(secret));
    if (a.publicKey.length !== PQ_PUB || !equalBytes(a.publicKey, b.publicKey)) return false;
    const msg = randomBytes(32);
    const sig = slh_dsa_sha2_128s.sign(msg, a.secretKey, { context: SIG_CONTEXT });
    if (sig.length !== PQ_SIG) return false;
    if (!slh_dsa_sha2_128s.verify(sig, msg, a.publicKey, { context: SIG_CONTEXT })) return false;
    return !slh_dsa_sha2_128s.verify(sig, msg, a.publicKey);
  } catch {
    return false;
  }
}

export const commitmentOf = (secret) => to0x(keyCommitment(signingKey(secret).publicKey));

const tipHeight = (tip) => (typeof tip === 'object' && tip !== null ? tip.height : tip);
export const recordExpiry = (tip) => BigInt(Math.floor(Number(tipHeight(tip)) / EPOCH_BLOCKS)) + RECORD_LIFE_EPOCHS;

export function keyRecordAsk(secret, tip) {
  return {
    app: {
      kind: 'propose',
      domain: KEY_TOPIC,
      uri: KEY_TEXT,
      payloadHash: keyCommitment(signingKey(secret).publicKey),
      expiresEpoch: recordExpiry(tip),
    },
    fee: KEY_RECORD_FEE,
    burn: 0n,
  };
}

// ---- backups ----

const BACKUP_REFUSAL =
  "That isn't a key backup: it's 128 hex characters, or 64 if it was copied before letters got their new lock.";

export function backupOf(wallet) {
  const key = strip0x(wallet.key).toLowerCase();
  return wallet.secret ? key + strip0x(wallet.secret).toLowerCase() : key;
}

export function readBackup(text) {
  let t = String(text).replace(/\s+/g, '');
  if (t.startsWith('0x') || t.startsWith('0X')) t = t.slice(2);
  t = t.toLowerCase();
  if (!/^[0-9a-f]+$/.test(t) || (t.length !== 64 && t.length !== 128)) throw new Error(BACKUP_REFUSAL);
  const key = '0x' + t.slice(0, 64);
  let address;
  try {
    address = classicSigner(key).address;
  } catch {
    throw new Error(BACKUP_REFUSAL);
  }
  return { key, address, secret: t.length === 128 ? '0x' + t.slice(64) : null };
}

export const addressOf = (text) => readBackup(text).address;

export function commandLineKey(secret, address) {
  return to0x(signingSeed(secret)) + '@' + String(address).toLowerCase();
}

// ---- choosing the signer ----

export async function signerFor(node, key, secret, opts = {}) {
  const api = apiFor(node, opts);
  const classic = classicSigner(key);
  let rules = null;
  try {
    rules = await api.rules();
  } catch {
    rules = null;
  }
  if (!rules || !rules.newRules) return { signer: classic, rules };
  const state = await api.keyState(classic.address);
  const rec = state?.key ?? null;
  if (!rec) {
    if (state?.waiting)
      throw new Error(
        "Your new lock is being registered, which takes a couple of minutes. Try again when it's done.",
      );
    return { signer: classic, rules };
  }
  if (!secret)
    throw new Error(
      'This key has a new lock, and this copy of Quorvel holds only the old one. Restore your key from the backup that has both halves (128 characters).',
    );
  if (commitmentOf(secret) !== rec.commitment)
    throw new Error(
      "This key's new lock was registered by another wallet, so Quorvel can't sign with it. Use the wallet that registered it.",
    );
  return { signer: pqSigner(secret, classic.address), rules };
}

// ---- the key-record reading rule ----

const before = (a, b) => a.height < b.height || (a.height === b.height && a.pos < b.pos);

export function keyRule(switchOn, keysFrom, net = defaultNetwork) {
  const records = new Map(); // address -> [{height, pos, commitment}]
  const newRulesAt = (h) => switchOn != null && h >= switchOn;
  const keyAt = (address, position) => {
    const list = records.get(String(address).toLowerCase());
    let found = null;
    if (list) for (const r of list) if (before(r, position)) found = r.commitment;
    return found;
  };
  const of = (tx, position) => {
    const named = position.author ? String(position.author).toLowerCase() : null;
    const classic = classicAuthor(tx, net);
    if (classic) {
      if (named && named !== classic) return null;
      if (newRulesAt(position.height) && keyAt(classic, position)) return null;
      return classic;
    }
    if (!newRulesAt(position.height) || !named) return null;
    const pub = pqAuthorKey(tx, net);
    if (!pub) return null;
    const recorded = keyAt(named, position);
    if (recorded) return recorded === toHex(keyCommitment(pub)) ? named : null;
    return newAddress(pub) === named ? named : null;
  };
  const keyRecord = (tx, position) => {
    const app = tx.app;
    if (!app || app.kind !== 'propose' || app.domain !== KEY_TOPIC || app.uri !== KEY_TEXT) return false;
    if (BigInt(app.expiresEpoch) > 0xffffffffn) return false;
    if (keysFrom == null || position.height < keysFrom) return false;
    const who = of(tx, position);
    if (!who) return false;
    const list = records.get(who) ?? [];
    if (list.length && !newRulesAt(position.height)) return false;
    list.push({ height: position.height, pos: position.pos ?? 0, commitment: toHex(app.payloadHash) });
    records.set(who, list);
    return true;
  };
  return { of, keyRecord, keyAt, switchOn, keysFrom };
}

const ruleStates = new WeakMap();

export async function keyRuleFor(node, opts = {}) {
  const api = apiFor(node, opts);
  const net = opts.network ?? defaultNetwork;
  let st = ruleStates.get(api);
  if (!st) {
    st = { switchOn: undefined, keysFrom: undefined, rule: null, next: 0, readTo: Infinity, running: null };
    ruleStates.set(api, st);
  }
  if (st.running) await st.running.catch(() => {});
  const work = (async () => {
    try {
      const r = await api.rules();
      if (r) {
        st.switchOn = r.switchOnHeight ?? null;
        st.keysFrom = r.keyRecordsFrom ?? null;
      }
    } catch {
      /* keep the values we had */
    }
    const switchOn = st.switchOn ?? null;
    const keysFrom = st.keysFrom ?? null;
    if (!st.rule || st.rule.switchOn !== switchOn || st.rule.keysFrom !== keysFrom) {
      st.rule = keyRule(switchOn, keysFrom, net);
      st.next = Math.max(KEY_RECORDS_SCAN_FROM, keysFrom ?? 0);
      st.readTo = switchOn == null ? Infinity : 0;
    }
    if (switchOn == null) {
      st.readTo = Infinity;
      return;
    }
    const tip = await api.tip();
    if (tip < switchOn) {
      st.readTo = switchOn - 1;
      return;
    }
    while (st.next <= tip) {
      const page = await api.events(KEY_TOPIC, st.next, 2000);
      if (!page) break;
      for (const ev of page.events) {
        let tx;
        try {
          tx = decodeTx(hexBytes(ev.tx_raw));
        } catch {
          continue;
        }
        st.rule.keyRecord(tx, { height: ev.height, pos: ev.pos ?? 0, author: ev.author });
      }
      const to = Number(page.to);
      if (!Number.isFinite(to) || to < st.next) break;
      st.readTo = to;
      st.next = to + 1;
    }
  })();
  st.running = work;
  try {
    await work;
  } finally {
    if (st.running === work) st.running = null;
  }
  const { of, keyRecord, keyAt } = st.rule;
  return { of, keyRecord, keyAt, readTo: st.readTo };
}

// ---- key standing ----

export function keyStandingFrom(activity, txids, secret, from) {
  const sent = activity.some((a) => a.value_delta < 0);
  const ids = new Set([...txids].map((t) => strip0x(String(t)).toLowerCase()));
  const candidates = activity
    .filter(
      (a) =>
        a.kind === 'proposal' &&
        a.domain === KEY_TOPIC &&
        a.uri === KEY_TEXT &&
        Number(a.height) >= from &&
        ids.has(strip0x(String(a.txid)).toLowerCase()),
    )
    .sort((a, b) => Number(a.height) - Number(b.height));
  if (!candidates.length) return { state: 'none', sent };
  const first = candidates[0];
  const mine = secret ? commitmentOf(secret) : null;
  const state = mine && '0x' + strip0x(String(first.payload_hash)).toLowerCase() === mine ? 'ours' : 'other';
  return { state, sent, txid: first.txid, height: first.height };
}

export async function keyStanding(node, address, secret, opts = {}) {
  const api = apiFor(node, opts);
  const addr = String(address).toLowerCase();
  const activity = await api.activity(addr, 500);
  let rules = null;
  try {
    rules = await api.rules();
  } catch {
    rules = null;
  }
  const sent = activity.some((a) => a.value_delta < 0);
  if (!rules || rules.keyRecordsFrom == null) return { state: 'none', sent, open: false };
  const from = rules.keyRecordsFrom;
  const open = rules.nextHeight >= from;
  const ids = [];
  for (const a of activity) {
    if (a.kind !== 'proposal' || a.domain !== KEY_TOPIC) continue;
    const p = await api.proposal(a.txid).catch(() => null);
    if (p && String(p.proposer).toLowerCase() === addr) ids.push(a.txid);
  }
  let standing = keyStandingFrom(activity, ids, secret, from);
  if (standing.state === 'none' && activity.length >= 500 && secret) {
    const mine = commitmentOf(secret);
    const list = await api.proposalsIn(KEY_TOPIC, 500);
    const hit = list.find(
      (p) =>
        p.uri === KEY_TEXT &&
        Number(p.height) >= from &&
        String(p.proposer).toLowerCase() === addr &&
        ('0x' + strip0x(String(p.payload_hash)).toLowerCase()) === mine,
    );
    if (hit) standing = { state: 'ours', sent, txid: hit.proposal_id, height: hit.height };
  }
  return { ...standing, open };
}
