// The transaction format: encoding, the two readers, the stripped form, the txid and the JSON
// form a node's submit endpoint takes. All integers little-endian; no byte order is reversed.
import { sha256 } from '@noble/hashes/sha2.js';
import { asBytes, concat, fromUtf8, hex, hexBytes, to0x, toHex, u64, utf8 } from '../base/bytes.js';
import { NetError, refusal } from '../base/errors.js';

export { hex };

export const LIMITS = Object.freeze({ inputs: 10000, scriptSig: 10000, outputs: 10000, domain: 128, uri: 512 });
export const APP_KINDS = ['none', 'propose', 'attest'];
const U32_MAX = 0xffffffff;

class Writer {
  constructor() {
    this.parts = [];
  }
  bytes(b) {
    this.parts.push(b);
  }
  u32(v, code = 'BAD_VALUE') {
    if (!Number.isInteger(v) || v < 0 || v > U32_MAX) throw new NetError(code);
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, v, true);
    this.parts.push(b);
  }
  u64(v) {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, u64(v), true);
    this.parts.push(b);
  }
  text(s) {
    const b = utf8(s);
    this.u64(b.length);
    this.parts.push(b);
  }
  done() {
    return concat(...this.parts);
  }
}

function fixed(value, n, code) {
  let b;
  try {
    b = asBytes(value);
  } catch (e) {
    if (e?.code === 'BAD_HEX') throw e;
    throw new NetError(code);
  }
  if (b.length !== n) throw new NetError(code);
  return b;
}

export function encodeTx(tx, stripped = false) {
  const w = new Writer();
  w.u32(tx.version);
  w.u64(tx.inputs.length);
  for (const i of tx.inputs) {
    w.bytes(fixed(i.txid, 32, 'BAD_TXID'));
    w.u32(i.vout);
    const s = stripped ? new Uint8Array(0) : asBytes(i.scriptSig ?? new Uint8Array(0));
    w.u64(s.length);
    w.bytes(s);
  }
  w.u64(tx.outputs.length);
  for (const o of tx.outputs) {
    w.u64(o.value);
    w.bytes(fixed(o.addr20, 20, 'BAD_ADDR20'));
  }
  w.u32(tx.locktime ?? 0);
  const app = tx.app ?? { kind: 'none' };
  const kind = APP_KINDS.indexOf(app.kind);
  if (kind < 0) throw new NetError('BAD_APP');
  w.u32(kind);
  if (app.kind === 'propose') {
    w.text(app.domain);
    w.bytes(fixed(app.payloadHash, 32, 'BAD_PAYLOAD_HASH'));
    w.text(app.uri);
    w.u64(app.expiresEpoch);
  } else if (app.kind === 'attest') {
    w.bytes(fixed(app.proposalId, 32, 'BAD_PROPOSAL_ID'));
    w.u32(app.score);
    w.u32(app.confidence ?? 1);
  }
  return w.done();
}

export const strippedTx = (tx) => encodeTx(tx, true);

const dsha256 = (b) => sha256(sha256(b));
export const txidOfStripped = (stripped) => to0x(dsha256(stripped));
export const txid = (tx) => txidOfStripped(strippedTx(tx));

// One walk over the bytes serves both readers, so they accept and refuse exactly the same
// inputs. Each failure is a short reason; the readers word it their own way.
class Fail extends Error {}

function walk(bytes) {
  if (!(bytes instanceof Uint8Array)) throw new Fail('short');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  const need = (n) => {
    if (bytes.length - at < n) throw new Fail('short');
  };
  const take = (n) => {
    need(n);
    at += n;
    return bytes.subarray(at - n, at);
  };
  const u32 = () => {
    need(4);
    at += 4;
    return view.getUint32(at - 4, true);
  };
  const u64 = () => {
    need(8);
    at += 8;
    return view.getBigUint64(at - 8, true);
  };
  const count = (limit) => {
    const n = u64();
    if (n > BigInt(limit)) throw new Fail('length');
    return Number(n);
  };
  const text = (limit) => fromUtf8(take(count(limit)));

  const version = u32();
  const inputs = [];
  const strippedParts = [bytes.subarray(0, at)];
  const nIn = count(LIMITS.inputs);
  strippedParts.push(bytes.subarray(at - 8, at));
  for (let k = 0; k < nIn; k++) {
    const outpoint = take(36);
    strippedParts.push(outpoint, new Uint8Array(8));
    const scriptSig = take(count(LIMITS.scriptSig));
    inputs.push({ outpoint, scriptSig });
  }
  const tailFrom = at;
  const outputs = [];
  const nOut = count(LIMITS.outputs);
  for (let k = 0; k < nOut; k++) {
    const value = u64();
    outputs.push({ value, addr20: take(20) });
  }
  const locktime = u32();
  const kind = u32();
  if (kind > 2) throw new Fail('app kind');
  let app = { kind: APP_KINDS[kind] };
  if (kind === 1) {
    const domain = text(LIMITS.domain);
    const payloadHash = take(32);
    const uri = text(LIMITS.uri);
    app = { kind: 'propose', domain, payloadHash: new Uint8Array(payloadHash), uri, expiresEpoch: u64() };
  } else if (kind === 2) {
    app = { kind: 'attest', proposalId: take(32), score: u32(), confidence: u32() };
  }
  if (at !== bytes.length) throw new Fail('trailing bytes');
  strippedParts.push(bytes.subarray(tailFrom));
  return { version, inputs, outputs, locktime, app, stripped: () => concat(...strippedParts) };
}

// The strict reader: the in-memory transaction, or "BAD_TX: <reason>".
export function decodeTx(bytes) {
  let w;
  try {
    w = walk(bytes);
  } catch (e) {
    if (e instanceof Fail) throw refusal('BAD_TX', `${e.message}`);
    throw e;
  }
  return {
    version: w.version,
    inputs: w.inputs.map((i) => ({
      txid: to0x(i.outpoint.subarray(0, 32)),
      vout: new DataView(i.outpoint.buffer, i.outpoint.byteOffset + 32, 4).getUint32(0, true),
      scriptSig: new Uint8Array(i.scriptSig),
    })),
    outputs: w.outputs.map((o) => ({ value: o.value, addr20: to0x(o.addr20) })),
    locktime: w.locktime,
    app: w.app.kind === 'attest' ? { ...w.app, proposalId: to0x(w.app.proposalId) } : w.app,
  };
}

// The lighter reader of event lists: same limits, one refusal text.
export function parseTx(bytes) {
  let w;
  try {
    w = walk(bytes);
  } catch (e) {
    if (e instanceof Fail) throw new NetError('BAD_TX', 'bad transaction');
    throw e;
  }
  const app = { ...w.app };
  if (app.kind === 'propose') {
    app.payloadHash = to0x(app.payloadHash);
    app.expiresEpoch = Number(app.expiresEpoch);
  }
  if (app.kind === 'attest') app.proposalId = to0x(app.proposalId);
  return {
    raw: bytes,
    stripped: w.stripped(),
    script0: w.inputs.length ? new Uint8Array(w.inputs[0].scriptSig) : new Uint8Array(0),
    outputs: w.outputs.map((o) => ({ addr: to0x(o.addr20), value: o.value })),
    app,
  };
}

const arr = (b) => Array.from(b);

// The submit form. Amounts stay BigInt; write it with `jsonText` so they go out as bare digits.
export function txJson(tx) {
  const app = tx.app ?? { kind: 'none' };
  let appJson = 'None';
  if (app.kind === 'propose') {
    appJson = {
      Propose: {
        domain: app.domain,
        payload_hash: arr(fixed(app.payloadHash, 32, 'BAD_PAYLOAD_HASH')),
        uri: app.uri,
        expires_epoch: u64(app.expiresEpoch),
      },
    };
  } else if (app.kind === 'attest') {
    appJson = {
      Attest: {
        proposal_id: arr(fixed(app.proposalId, 32, 'BAD_PROPOSAL_ID')),
        score: app.score,
        confidence: app.confidence ?? 1,
      },
    };
  }
  return {
    version: tx.version,
    inputs: tx.inputs.map((i) => ({
      prevout: { txid: arr(fixed(i.txid, 32, 'BAD_TXID')), vout: i.vout },
      script_sig: arr(asBytes(i.scriptSig ?? new Uint8Array(0))),
    })),
    outputs: tx.outputs.map((o) => ({ value: u64(o.value), script_pubkey: arr(fixed(o.addr20, 20, 'BAD_ADDR20')) })),
    locktime: tx.locktime ?? 0,
    app: appJson,
  };
}

export { toHex, hexBytes };
