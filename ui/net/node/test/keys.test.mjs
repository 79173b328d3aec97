// The signer choice and the key-record rule read from a node, against fake node clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toHex } from '../../base/bytes.js';
import { encodeTx } from '../../chain/tx.js';
import * as signatures from '../../chain/signatures.js';
import * as records from '../../chain/key-records.js';
import * as keys from '../keys.js';
import { V, NET } from '../../test/vectors.mjs';

const K = { ...signatures, ...records, ...keys };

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
  const read = K.keyRuleReader(api, { network: NET });
  let r = await read();
  assert.equal(r.readTo, 159_999, 'below the switch nothing is read yet');
  assert.deepEqual(asked, []);
  tip = 161_000;
  const [a, b] = await Promise.all([read(), read()]);
  assert.deepEqual(asked, [[K.KEY_TOPIC, 156_000, 2000], [K.KEY_TOPIC, 158_001, 2000]], 'readings at once share one');
  assert.equal(a.readTo, 161_000);
  assert.equal(b.keyAt(alice.address, { height: 157_000, pos: 3 }), toHex(K.keyCommitment(pq.publicKey)));
  await read();
  assert.equal(asked.length, 2, 'read once, then only from where it stopped');

  // keyRuleFor keeps nothing between calls: each reads from the start.
  asked.length = 0;
  r = await K.keyRuleFor(api, { network: NET });
  assert.equal(r.keyAt(alice.address, { height: 157_000, pos: 3 }), toHex(K.keyCommitment(pq.publicKey)));
  assert.equal(asked[0][1], 156_000);
});

test('keyStanding: records the node names as ours, and the fallback when the activity is cut short', async () => {
  const secret = V.hkdf.secret;
  const mine = K.commitmentOf(secret);
  const addr = V.address;
  const proposalEntry = { kind: 'proposal', domain: K.KEY_TOPIC, uri: K.KEY_TEXT, txid: '0x0a', height: 20, payload_hash: mine, value_delta: 0 };
  const api = (activity, proposer, list = []) => ({
    rules: async () => ({ keyRecordsFrom: 10, nextHeight: 30 }),
    activity: async () => activity,
    proposal: async () => ({ proposer }),
    proposalsIn: async () => list,
  });
  assert.deepEqual(await K.keyStanding(api([proposalEntry], addr), addr, secret), { state: 'ours', sent: false, txid: '0x0a', height: 20, open: true });
  assert.deepEqual(await K.keyStanding(api([proposalEntry], '0x' + '00'.repeat(20)), addr, secret), { state: 'none', sent: false, open: true }, 'proposed by someone else');
  const full = Array.from({ length: 500 }, () => ({ kind: 'transfer', txid: '0x01', height: 12, value_delta: -1 }));
  const listed = [{ uri: K.KEY_TEXT, height: 25, proposer: addr.toUpperCase().replace('0X', '0x'), payload_hash: mine.slice(2), proposal_id: '0x0b' }];
  assert.deepEqual(await K.keyStanding(api(full, addr, listed), addr, secret), { state: 'ours', sent: true, txid: '0x0b', height: 25, open: true });
  assert.deepEqual(await K.keyStanding(api(full, addr, listed), addr, null), { state: 'none', sent: true, open: true }, 'no secret, no claim');
});
