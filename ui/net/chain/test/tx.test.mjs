// The transaction format against independently computed answers, the readers' limits and
// refusals, and a fuzz pass over mutated and truncated transactions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { decodeTx, encodeTx, parseTx, txid, txJson, strippedTx } from '../tx.js';
import { hex, jsonText, toHex } from '../../base/bytes.js';

const V = JSON.parse(readFileSync(new URL('../../test/vectors.json', import.meta.url), 'utf8'));

// The vectors write amounts as digit texts; in memory they are BigInt.
function fromVector(tx) {
  const app = { ...tx.app };
  if (app.kind === 'propose') Object.assign(app, { expiresEpoch: BigInt(app.expiresEpoch), payloadHash: hex(app.payloadHash) });
  return {
    ...tx,
    inputs: tx.inputs.map((i) => ({ ...i, scriptSig: hex(i.scriptSig) })),
    outputs: tx.outputs.map((o) => ({ ...o, value: BigInt(o.value) })),
    app,
  };
}

const base = () => fromVector(V.txs[1].tx);
const errOf = (fn) => {
  try {
    fn();
    return 'ok';
  } catch (e) {
    return e.message;
  }
};

test('encoding, stripped form and txid match the known answers', () => {
  for (const v of V.txs) {
    const tx = fromVector(v.tx);
    assert.equal(toHex(strippedTx(tx)), v.stripped, v.name);
    assert.equal(txid(tx), v.txid, v.name);
    const signed = { ...tx, inputs: tx.inputs.map((i) => ({ ...i, scriptSig: hex(v.scriptSig) })) };
    assert.equal(toHex(encodeTx(signed)), v.signed, v.name);
    assert.deepEqual(decodeTx(hex(v.signed)), signed, v.name);
    assert.equal(txid(signed), v.txid, 'the txid ignores scriptSigs');
  }
});

test('a transaction without an app ends in four zero bytes', () => {
  const b = encodeTx(fromVector(V.txs[0].tx));
  assert.deepEqual([...b.subarray(-8)], [0, 0, 0, 0, 0, 0, 0, 0]); // locktime 0, kind 0
});

test('changing any byte but a scriptSig changes the txid', () => {
  const tx = base();
  const id = txid(tx);
  const raw = encodeTx(tx);
  for (let at = 0; at < raw.length; at++) {
    const m = raw.slice();
    m[at] ^= 1;
    let t;
    try {
      t = decodeTx(m);
    } catch {
      continue; // a flipped length or kind no longer reads
    }
    assert.notEqual(txid(t), id, `byte ${at}`);
  }
});

test('amounts above 2^53 and up to 2^64-1 round-trip exactly; out of range is refused', () => {
  const tx = fromVector(V.txs[0].tx);
  const back = decodeTx(encodeTx(tx));
  assert.equal(back.outputs[0].value, 2n ** 64n - 1n);
  assert.equal(back.outputs[1].value, 2n ** 53n + 1n);
  assert.match(jsonText({ tx: txJson(tx) }), /"value":18446744073709551615,/);
  assert.match(jsonText({ tx: txJson(tx) }), /"value":9007199254740993,/);
  for (const value of [-1n, 2n ** 64n, 1.5, -1, 2 ** 53 + 2, '12x', null]) {
    const bad = { ...tx, outputs: [{ ...tx.outputs[0], value }] };
    assert.equal(errOf(() => encodeTx(bad)), 'BAD_VALUE', String(value));
  }
});

test('encoding refusals name the field', () => {
  const t = base();
  const cases = [
    [{ ...t, app: { ...t.app, payloadHash: new Uint8Array(31) } }, 'BAD_PAYLOAD_HASH'],
    [{ ...t, app: { kind: 'attest', proposalId: '0x' + 'ab'.repeat(33), score: 1, confidence: 1 } }, 'BAD_PROPOSAL_ID'],
    [{ ...t, outputs: [{ value: 1n, addr20: '0x' + '11'.repeat(19) }] }, 'BAD_ADDR20'],
    [{ ...t, outputs: [{ value: 1n, addr20: '0x' + '1g'.repeat(20) }] }, 'BAD_HEX'],
    [{ ...t, outputs: [{ value: 1n, addr20: '0x' + '1'.repeat(39) }] }, 'BAD_HEX'],
    [{ ...t, outputs: [{ value: 1n, addr20: 'AB'.repeat(20) }] }, 'ok'],
  ];
  for (const [tx, want] of cases) assert.equal(errOf(() => encodeTx(tx)), want);
});

// A transaction with `n` inputs/outputs and texts of given sizes, built straight in bytes so
// the limits can be passed without the encoder's help.
function withSizes({ inputs = 1, scriptSig = 0, outputs = 1, domain = 8, uri = 8 }) {
  const tx = {
    version: 1,
    inputs: Array.from({ length: inputs }, (_, k) => ({ txid: '0x' + '00'.repeat(31) + (k % 256).toString(16).padStart(2, '0'), vout: k, scriptSig: new Uint8Array(scriptSig) })),
    outputs: Array.from({ length: outputs }, () => ({ value: 5n, addr20: '0x' + '22'.repeat(20) })),
    locktime: 0,
    app: { kind: 'propose', domain: 'd'.repeat(domain), payloadHash: new Uint8Array(32), uri: 'u'.repeat(uri), expiresEpoch: 1n },
  };
  return encodeTx(tx);
}

test('read limits: at the limit reads, one over is "length", both readers alike', () => {
  const cases = [
    [{ domain: 128 }, 'ok'],
    [{ domain: 129 }, 'BAD_TX: length'],
    [{ uri: 512 }, 'ok'],
    [{ uri: 513 }, 'BAD_TX: length'],
    [{ inputs: 10000 }, 'ok'],
    [{ inputs: 10001 }, 'BAD_TX: length'],
    [{ outputs: 10000 }, 'ok'],
    [{ outputs: 10001 }, 'BAD_TX: length'],
    [{ scriptSig: 10000 }, 'ok'],
    [{ scriptSig: 10001 }, 'BAD_TX: length'],
  ];
  for (const [sizes, want] of cases) {
    const raw = withSizes(sizes);
    assert.equal(errOf(() => decodeTx(raw)), want, JSON.stringify(sizes));
    assert.equal(errOf(() => parseTx(raw)), want === 'ok' ? 'ok' : 'bad transaction', JSON.stringify(sizes));
  }
});

test('short, trailing, app kind and high-bit counts', () => {
  const raw = encodeTx(base());
  const highCount = raw.slice();
  highCount[4 + 4] = 1; // input count's upper 32 bits: 2^32 + 1 inputs
  const kind3 = encodeTx({ ...base(), app: { kind: 'none' } });
  kind3[kind3.length - 4] = 3;
  const cases = [
    ['one byte short', raw.subarray(0, raw.length - 1), 'BAD_TX: short'],
    ['one byte trailing', Uint8Array.of(...raw, 0), 'BAD_TX: trailing bytes'],
    ['empty', new Uint8Array(0), 'BAD_TX: short'],
    ['count with high bits', highCount, 'BAD_TX: length'],
    ['app kind 3', kind3, 'BAD_TX: app kind'],
  ];
  for (const [name, bytes, want] of cases) {
    assert.equal(errOf(() => decodeTx(bytes)), want, name);
    assert.equal(errOf(() => parseTx(bytes)), 'bad transaction', name);
  }
});

test('text that is not UTF-8 is refused by the strict decoder in both readers', () => {
  const raw = encodeTx({ ...base(), app: { ...base().app, domain: 'ab' } });
  const at = raw.indexOf(0x61, 60); // the domain's first byte
  raw[at] = 0xff;
  for (const read of [decodeTx, parseTx]) {
    const e = errOf(() => read(raw));
    assert.ok(e !== 'ok' && !e.startsWith('BAD_TX') && e !== 'bad transaction', e);
  }
});

test('parseTx gives the stripped form, first scriptSig, hex addresses and plain epochs', () => {
  const v = V.txs[1];
  const p = parseTx(hex(v.signed));
  assert.equal(toHex(p.stripped), v.stripped);
  assert.equal(toHex(p.script0), v.scriptSig);
  assert.equal(p.outputs[0].addr, V.address);
  assert.equal(p.outputs[0].value, 0n);
  assert.equal(p.app.payloadHash, v.tx.app.payloadHash);
  assert.equal(p.app.expiresEpoch, Number(v.tx.app.expiresEpoch));
});

test('the JSON form carries bytes as number arrays and the app by kind', () => {
  const attest = fromVector(V.txs[2].tx);
  const j = txJson(attest);
  assert.deepEqual(j.app.Attest.proposal_id, [...hex(V.txs[2].tx.app.proposalId)]);
  assert.equal(j.app.Attest.proposal_id.length, 32);
  assert.deepEqual(Object.keys(j.inputs[0]), ['prevout', 'script_sig']);
  assert.equal(j.inputs[0].prevout.txid.length, 32);
  assert.equal(j.outputs[0].script_pubkey.length, 20);
  assert.equal(txJson(fromVector(V.txs[0].tx)).app, 'None');
  const prop = txJson(base()).app.Propose;
  assert.deepEqual(Object.keys(prop).sort(), ['domain', 'expires_epoch', 'payload_hash', 'uri']);
});

test('fuzz: mutated and truncated transactions give only the readers\' own errors', () => {
  let seed = 12345;
  const rand = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  const samples = V.txs.map((v) => hex(v.signed));
  const allowed = /^(BAD_TX: (short|length|app kind|trailing bytes)|ok|The encoded data was not valid.*)$/;
  for (let round = 0; round < 3000; round++) {
    const src = samples[rand(samples.length)];
    let m = src.slice();
    const how = rand(4);
    if (how === 0) m = m.subarray(0, rand(m.length));
    else if (how === 1) for (let k = 0; k <= rand(4); k++) m[rand(m.length)] = rand(256);
    else if (how === 2) m = Uint8Array.of(...m, ...Array.from({ length: rand(5) + 1 }, () => rand(256)));
    else {
      const at = rand(m.length - 8);
      m.set([rand(256), rand(256), rand(256), rand(256), rand(256), 0, 0, rand(2) * 128], at);
    }
    const a = errOf(() => decodeTx(m));
    const b = errOf(() => parseTx(m));
    assert.match(a, allowed);
    assert.equal(a === 'ok', b === 'ok', 'both readers agree');
    if (a.startsWith('BAD_TX')) assert.equal(b, 'bad transaction');
  }
});
