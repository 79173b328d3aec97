// The key-record ask, the key-record reading rule and a key's standing from the activity.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toHex } from '../../base/bytes.js';
import { txid } from '../tx.js';
import * as signatures from '../signatures.js';
import * as records from '../key-records.js';
import { V, NET } from '../../test/vectors.mjs';

const K = { ...signatures, ...records };

test('key-record asks commit to the secret\'s key and expire 10,000,000 epochs on', () => {
  const ask = K.keyRecordAsk(V.hkdf.secret, 3000);
  assert.equal(ask.app.domain, K.KEY_TOPIC);
  assert.equal(ask.app.uri, K.KEY_TEXT);
  assert.equal(ask.app.expiresEpoch, 10_000_100n);
  assert.equal(ask.fee, 25_000_000n);
  assert.equal(ask.burn, 0n);
  assert.equal('0x' + toHex(ask.app.payloadHash), K.commitmentOf(V.hkdf.secret));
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
