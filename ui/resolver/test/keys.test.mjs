// Signature digests, scriptSigs, addresses and key material against independent answers;
// the readers of signatures on malformed input; post-quantum signing; backups; the signer
// choice; and the key-record reading rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { hex, toHex, concat } from '../src/bytes.js';
import { parseTx, encodeTx, txid } from '../src/tx.js';
import { profiles } from '../src/settings.js';
import * as K from '../src/keys.js';

const V = JSON.parse(readFileSync(new URL('./vectors.json', import.meta.url), 'utf8'));
const NET = profiles.test;
const fromVector = (tx) => ({
  ...tx,
  inputs: tx.inputs.map((i) => ({ ...i, scriptSig: hex(i.scriptSig) })),
  outputs: tx.outputs.map((o) => ({ ...o, value: BigInt(o.value) })),
  app: tx.app.kind === 'propose' ? { ...tx.app, payloadHash: hex(tx.app.payloadHash), expiresEpoch: BigInt(tx.app.expiresEpoch) } : tx.app,
});

test('the vectors were made with the test profile\'s network identifier', () => {
  assert.equal(V.network, NET.networkId);
});

test('digest, 99-byte scriptSig and address match the known answers', () => {
  const s = K.classicSigner(V.key);
  assert.equal(toHex(s.pub33), V.pub33);
  assert.equal(s.address, V.address);
  for (const v of V.txs) {
    const tx = fromVector(v.tx);
    assert.equal(toHex(K.sigHash(tx, NET)), v.sigHash, v.name);
    const signed = K.signTx(tx, s, NET);
    for (const i of signed.inputs) assert.equal(toHex(i.scriptSig), v.scriptSig, `${v.name}: every input the same`);
    assert.equal(toHex(encodeTx(signed)), v.signed);
    assert.equal(K.classicAuthor(signed, NET), V.address);
    assert.equal(K.signer(parseTx(hex(v.signed)), NET), V.address);
    // The digest carries the network: under the other profile nobody signed it.
    assert.equal(K.classicAuthor(signed, profiles.release), null);
  }
});

test('HKDF seed, RFC 5869 vectors, key commitment and post-quantum address', () => {
  assert.equal(toHex(K.signingSeed(V.hkdf.secret)), V.hkdf.seed);
  for (const r of V.rfc5869) assert.equal(toHex(hkdf(sha256, hex(r.ikm), hex(r.salt), hex(r.info), r.length)), r.okm);
  const pub = hex(V.keys.pqPublicKey);
  assert.equal(toHex(K.keyCommitment(pub)), V.keys.commitment);
  assert.equal(K.newAddress(pub), V.keys.newAddress);
  assert.throws(() => K.newAddress(new Uint8Array(33)), /^Error: bad key$/);
});

test('malformed scriptSigs give none and never throw', () => {
  const v = V.txs[0];
  const good = hex(v.scriptSig);
  const tx = fromVector(v.tx);
  const highS = (() => {
    const sig = secp256k1.Signature.fromBytes(good.subarray(1, 65), 'compact');
    const flipped = new secp256k1.Signature(sig.r, secp256k1.Point.CURVE().n - sig.s).toBytes('compact');
    return concat(Uint8Array.of(64), flipped, good.subarray(65));
  })();
  const bad = [
    ['empty', new Uint8Array(0)],
    ['98 bytes', good.subarray(0, 98)],
    ['first byte not 64', Uint8Array.of(63, ...good.subarray(1))],
    ['byte 65 not 33', (() => { const b = good.slice(); b[65] = 32; return b; })()],
    ['not a point', (() => { const b = good.slice(); b[66] = 7; return b; })()],
    ['zero signature', concat(Uint8Array.of(64), new Uint8Array(64), good.subarray(65))],
    ['high S', highS],
    ['wrong key', concat(good.subarray(0, 66), secp256k1.getPublicKey(hex('02'.repeat(32)), true))],
    ['a post-quantum script that is too short', Uint8Array.of(1, ...new Uint8Array(100))],
  ];
  for (const [name, script] of bad) {
    const t = { ...tx, inputs: tx.inputs.map((i) => ({ ...i, scriptSig: script })) };
    assert.equal(K.classicAuthor(t, NET), null, name);
    assert.equal(K.signer(parseTx(encodeTx(t)), NET), null, name);
    assert.equal(K.pqAuthorKey(t, NET), null, name);
  }
  assert.equal(K.classicAuthor({ inputs: [] }, NET), null);
  assert.equal(K.classicAuthor(null, NET), null);
  assert.equal(K.signer(undefined, NET), null);
});

test('a post-quantum signature over 3 inputs is 7,889/1/1 bytes and needs its context', () => {
  const secret = V.hkdf.secret;
  const s = K.pqSigner(secret, V.address);
  const base = fromVector(V.txs[0].tx);
  const tx = { ...base, inputs: [...base.inputs, { ...base.inputs[0], vout: 9 }] };
  const signed = K.signTx(tx, s, NET);
  assert.deepEqual(signed.inputs.map((i) => i.scriptSig.length), [7889, 1, 1]);
  assert.deepEqual([...signed.inputs[1].scriptSig], [2]);
  assert.equal(toHex(K.pqAuthorKey(signed, NET)), toHex(s.publicKey));
  assert.equal(K.classicAuthor(signed, NET), null);
  const script = signed.inputs[0].scriptSig;
  const digest = K.sigHash(tx, NET);
  assert.equal(slh_dsa_sha2_128s.verify(script.subarray(33), digest, s.publicKey), false, 'no context');
  assert.equal(slh_dsa_sha2_128s.verify(script.subarray(33), digest, s.publicKey, { context: new TextEncoder().encode('zel/tx/v1') }), true);
  assert.equal(K.pqAuthorKey(signed, profiles.release), null);
  assert.equal(K.signingKeyWorks(secret), true);
  assert.equal(K.signingKeyWorks('0x12'), false);
  assert.equal(K.signingKey(secret.toUpperCase().replace('0X', '0x')), K.signingKey(secret.toLowerCase()), 'kept per secret');
});

test('backups, addresses of backups and the command-line key', () => {
  const w = { key: V.key, address: V.address, secret: V.hkdf.secret };
  const b = K.backupOf(w);
  assert.equal(b.length, 128);
  assert.deepEqual(K.readBackup(` 0X${b.slice(0, 60).toUpperCase()}\n${b.slice(60)} `), w);
  assert.deepEqual(K.readBackup(b.slice(0, 64)), { key: V.key, address: V.address, secret: null });
  assert.equal(K.backupOf({ key: V.key }), b.slice(0, 64));
  assert.equal(K.addressOf(b), V.address);
  for (const t of [b.slice(0, 65), b.slice(0, 63), b + 'a', 'z'.repeat(64), '']) {
    assert.throws(() => K.readBackup(t), /^Error: That isn't a key backup: it's 128 hex characters/);
  }
  const line = K.commandLineKey(V.hkdf.secret, V.address.toUpperCase().replace('0X', '0x'));
  assert.equal(line, `0x${V.hkdf.seed}@${V.address}`);
  assert.match(line, /^0x[0-9a-f]{96}@0x[0-9a-f]{40}$/);
  const n = K.newKey();
  assert.equal(K.classicSigner(n.key).address, n.address);
  assert.match(n.secret, /^0x[0-9a-f]{64}$/);
  assert.match(K.newSalt(), /^[0-9a-f]{64}$/);
});

test('key-record asks commit to the secret\'s key and expire 10,000,000 epochs on', () => {
  const ask = K.keyRecordAsk(V.hkdf.secret, 3000);
  assert.equal(ask.app.domain, K.KEY_TOPIC);
  assert.equal(ask.app.uri, K.KEY_TEXT);
  assert.equal(ask.app.expiresEpoch, 10_000_100n);
  assert.equal(ask.fee, 25_000_000n);
  assert.equal(ask.burn, 0n);
  assert.equal('0x' + toHex(ask.app.payloadHash), K.commitmentOf(V.hkdf.secret));
});

// A fake node api for the signer choice: just the calls it makes.
const fakeApi = (rules, keyState) => ({ rules: async () => rules, keyState: async () => keyState });

test('signerFor: old rules and no record sign classic; a record needs the right secret', async () => {
  const secret = V.hkdf.secret;
  const mine = K.commitmentOf(secret);
  const newRules = { newRules: true };
  const cases = [
    ['old rules', null, null, null, 'classic'],
    ['no record', newRules, { key: null, waiting: null }, secret, 'classic'],
    ['being registered', newRules, { key: null, waiting: { commitment: mine, txid: '0xab' } }, secret, /being registered/],
    ['record, no secret', newRules, { key: { commitment: mine } }, null, /holds only the old one/],
    ['record of another wallet', newRules, { key: { commitment: '0x' + '00'.repeat(32) } }, secret, /registered by another wallet/],
    ['record of ours', newRules, { key: { commitment: mine } }, secret, 'pq'],
  ];
  for (const [name, rules, state, sec, want] of cases) {
    const p = K.signerFor(fakeApi(rules, state), V.key, sec);
    if (want instanceof RegExp) await assert.rejects(p, want, name);
    else {
      const r = await p;
      assert.equal(r.signer.kind, want, name);
      assert.equal(r.signer.address, V.address, name);
    }
  }
});

test('the key-record reading rule', () => {
  const NETX = NET;
  const alice = K.classicSigner('0x' + '11'.repeat(32));
  const bob = K.classicSigner('0x' + '22'.repeat(32));
  const pq = K.pqSigner(V.hkdf.secret, alice.address);
  const commit = (pub) => K.keyCommitment(pub);
  const record = (s, payloadHash, extra = {}) =>
    K.signTx(
      {
        version: 1,
        inputs: [{ txid: '0x' + '33'.repeat(32), vout: extra.vout ?? 0, scriptSig: new Uint8Array(0) }],
        outputs: [{ value: 0n, addr20: s.address }],
        locktime: 0,
        app: { kind: 'propose', domain: extra.domain ?? K.KEY_TOPIC, uri: extra.uri ?? K.KEY_TEXT, payloadHash, expiresEpoch: extra.expires ?? 5n },
      },
      s,
      NETX,
    );
  const at = (height, pos, author) => ({ height, pos, author });
  const first = commit(pq.publicKey);
  const second = commit(new Uint8Array(32).fill(9));

  // Before the switch (at 100), only the first record of an address counts.
  const rule = K.keyRule(100, 10, NETX);
  const table = [
    ['below keyRecordsFrom', record(alice, first), at(5, 0, alice.address), false],
    ['wrong uri', record(alice, first, { uri: 'x' }), at(20, 0, alice.address), false],
    ['expiry above u32', record(alice, first, { expires: 2n ** 32n }), at(20, 0, alice.address), false],
    ['node names another author', record(alice, first), at(20, 0, bob.address), false],
    ['first record', record(alice, first), at(20, 1, alice.address), true],
    ['second before the switch', record(alice, second, { vout: 1 }), at(30, 0, alice.address), false],
  ];
  for (const [name, tx, pos, want] of table) assert.equal(rule.keyRecord(tx, pos), want, name);
  assert.equal(rule.keyAt(alice.address, at(20, 1)), null, 'strictly before');
  assert.equal(rule.keyAt(alice.address, at(20, 2)), toHex(first));

  // After the switch: a classic signature of an address with a record gives no author; one
  // without a record still does; the post-quantum key named by the record does.
  const plain = (s) => record(s, first, { domain: 'zel.keep' });
  assert.equal(rule.of(plain(alice), at(150, 0, alice.address)), null);
  assert.equal(rule.of(plain(alice), at(50, 0, alice.address)), alice.address, 'before the switch');
  assert.equal(rule.of(plain(bob), at(150, 0, bob.address)), bob.address);
  const pqTx = K.signTx(plain(alice), pq, NETX);
  assert.equal(rule.of(pqTx, at(150, 0, alice.address)), alice.address);
  assert.equal(rule.of(pqTx, at(50, 0, alice.address)), null, 'post-quantum only under the new rules');
  assert.equal(rule.of(pqTx, at(150, 0, null)), null, 'needs a named author');
  assert.equal(rule.of(pqTx, at(150, 0, bob.address)), null, 'bob has no record and the key is not his');
  const own = K.newAddress(pq.publicKey);
  assert.equal(rule.of(pqTx, at(150, 0, own)), own, 'an address of the key itself');

  // After the switch, a later record takes over from its position on.
  const pq2 = K.pqSigner('0x' + '77'.repeat(32), alice.address);
  assert.equal(rule.keyRecord(K.signTx(record(alice, commit(pq2.publicKey), { vout: 2 }), pq, NETX), at(200, 3, alice.address)), true);
  assert.equal(rule.keyAt(alice.address, at(200, 4)), toHex(commit(pq2.publicKey)));
  assert.equal(rule.keyAt(alice.address, at(200, 3)), toHex(first));
  assert.equal(rule.of(K.signTx(plain(alice), pq2, NETX), at(201, 0, alice.address)), alice.address);
  assert.equal(rule.of(pqTx, at(201, 0, alice.address)), null, 'the old key no longer answers');
  assert.ok(txid(pqTx));
});

test('key standing from the activity: none, ours or another wallet\'s, and sent', () => {
  const secret = V.hkdf.secret;
  const mine = K.commitmentOf(secret);
  const entry = (txid, height, payload_hash, extra = {}) => ({
    kind: 'proposal', domain: K.KEY_TOPIC, uri: K.KEY_TEXT, txid, height, payload_hash, value_delta: 0, ...extra,
  });
  const act = [
    entry('0x03', 30, '0x' + '00'.repeat(32)),
    entry('0x02', 20, mine.toUpperCase().replace('0X', '0x')),
    entry('0x01', 5, mine), // below `from`
    entry('0x04', 25, mine, { uri: 'other' }),
    { kind: 'transfer', txid: '0x09', height: 40, value_delta: -5 },
  ];
  assert.deepEqual(K.keyStandingFrom(act, ['0x02', '0x03', '0x01'], secret, 10), { state: 'ours', sent: true, txid: '0x02', height: 20 });
  assert.deepEqual(K.keyStandingFrom(act, ['03'], secret, 10), { state: 'other', sent: true, txid: '0x03', height: 30 });
  assert.deepEqual(K.keyStandingFrom(act.slice(0, 4), [], secret, 10), { state: 'none', sent: false });
});

test('keyRuleFor reads key-record events in pages from the scan start up to the tip', async () => {
  const alice = K.classicSigner('0x' + '11'.repeat(32));
  const pq = K.pqSigner(V.hkdf.secret, alice.address);
  const rec = K.signTx(
    {
      version: 1,
      inputs: [{ txid: '0x' + '33'.repeat(32), vout: 0, scriptSig: new Uint8Array(0) }],
      outputs: [{ value: 0n, addr20: alice.address }],
      locktime: 0,
      app: { kind: 'propose', domain: K.KEY_TOPIC, uri: K.KEY_TEXT, payloadHash: K.keyCommitment(pq.publicKey), expiresEpoch: 9n },
    },
    alice,
    NET,
  );
  const asked = [];
  let tip = 150_000;
  const api = {
    rules: async () => ({ switchOnHeight: 160_000, keyRecordsFrom: 100 }),
    tip: async () => tip,
    events: async (domain, from, limit) => {
      asked.push([domain, from, limit]);
      if (from === 156_000) return { to: 158_000, tip, events: [{ tx_raw: '0x' + toHex(encodeTx(rec)), height: 157_000, pos: 2, author: alice.address }, { tx_raw: 'zz', height: 157_001 }] };
      return { to: tip, tip, events: [] };
    },
  };
  let r = await K.keyRuleFor(api, { network: NET });
  assert.equal(r.readTo, 159_999, 'below the switch nothing is read yet');
  assert.deepEqual(asked, []);
  tip = 161_000;
  r = await K.keyRuleFor(api, { network: NET });
  assert.deepEqual(asked, [[K.KEY_TOPIC, 156_000, 2000], [K.KEY_TOPIC, 158_001, 2000]]);
  assert.equal(r.readTo, 161_000);
  assert.equal(r.keyAt(alice.address, { height: 157_000, pos: 3 }), toHex(K.keyCommitment(pq.publicKey)));
  await K.keyRuleFor(api, { network: NET });
  assert.equal(asked.length, 2, 'read once, then only from where it stopped');
});
