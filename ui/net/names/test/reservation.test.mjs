// Events from a node's listing and the reservation read from them, against a small scripted
// node on 127.0.0.1: pages read up to the tip, broken entries dropped, failures named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { encodeTx, parseTx, txid } from '../../chain/tx.js';
import { classicSigner, signTx, pqSigner, signingKey, newAddress } from '../../chain/signatures.js';
import { toHex } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';
import { makeRecord, nameCommit, RECORD_DOMAIN } from '../records.js';
import { eventOf } from '../events.js';
import { reservation } from '../reservation.js';

const NET = profiles.test;
const alice = classicSigner('0x' + '11'.repeat(32));
const SALT = '00112233445566778899aabbccddeeff';
const ZEL = 100_000_000n;
let coin = 0;

// A signed transaction carrying `app`, paying each of `pay` ([address, value]).
function signed(app, pay = [], by = alice) {
  const tx = {
    version: 1,
    inputs: [{ txid: '0x' + (++coin).toString(16).padStart(64, '0'), vout: 0, scriptSig: new Uint8Array(0) }],
    outputs: pay.map(([addr20, value]) => ({ value, addr20 })),
    locktime: 0,
    app,
  };
  return signTx(tx, by, NET);
}
const record = (fields) => {
  const { uri, payloadHash } = makeRecord(fields);
  return { kind: 'propose', domain: RECORD_DOMAIN, payloadHash, uri, expiresEpoch: 10_000_000n };
};
const listed = (tx, height, pos = 1) => ({ txid: txid(tx), tx_raw: toHex(encodeTx(tx)), height, pos, author: alice.address });

test('eventOf: author, payments and the id check', () => {
  const tx = signed(record({ t: 'nrenew', name: 'alice' }), [[NET.treasury, 3n * ZEL], [NET.treasury, 1n], [alice.address, 2n ** 60n]]);
  const e = eventOf(txid(tx).toUpperCase().replace('0X', ''), parseTx(encodeTx(tx)), 50_000, 2, NET);
  assert.deepEqual(e, {
    kind: 'propose', id: txid(tx), proposer: alice.address, uri: '{"name":"alice","t":"nrenew","v":1}',
    payloadHash: tx.app.payloadHash, expiresEpoch: 10_000_000, height: 50_000, pos: 2,
    paidTo: { [NET.treasury]: String(3n * ZEL + 1n) }, // 2^60 is past a safe integer: left out
  });
  const a = signed({ kind: 'attest', proposalId: txid(tx), score: 100, confidence: 7 });
  assert.deepEqual(eventOf(txid(a), parseTx(encodeTx(a)), 9, 0, NET), {
    kind: 'attest', txid: txid(a), proposalId: txid(tx), attester: alice.address, score: 100, confidence: 7, height: 9, pos: 0, paidTo: {},
  });
  assert.throws(() => eventOf(txid(a), parseTx(encodeTx(tx)), 9, 0, NET), { message: "A record didn't match its id." });
  const unsigned = { ...tx, inputs: tx.inputs.map((i) => ({ ...i, scriptSig: new Uint8Array(0) })) };
  assert.equal(eventOf(txid(tx), parseTx(encodeTx(unsigned)), 1, 0, NET).proposer, '0x' + '0'.repeat(40));
  const none = signed({ kind: 'none' });
  assert.equal(eventOf(txid(none), parseTx(encodeTx(none)), 1, 0, NET), null);
});

// A node whose /events answers from `pages` by start height; records every request.
async function node(t, answer) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    const [status, body] = answer(req.url);
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}/`, seen };
}

test('reservation reads pages from 10 before the commit to the tip and replays them', async (t) => {
  const commit = signed(record({ t: 'ncommit', commit: nameCommit('alice', SALT, alice.address) }));
  const reveal = signed(record({ t: 'name', name: 'alice', salt: SALT }));
  const noise = signed(record({ t: 'nrenew', name: 'bob' }));
  const pages = {
    49_990: { ok: true, to: 50_000, tip_height: 50_003, events: [listed(commit, 50_000), { txid: '0x01', tx_raw: 'zz', height: 50_000, pos: 2 }] },
    // overlapping the page before, and one listed under the wrong id
    50_001: { ok: true, to: 50_003, tip_height: 50_003, events: [listed(commit, 50_000), listed(reveal, 50_003), { ...listed(noise, 50_003), txid: txid(reveal) }] },
  };
  const { base, seen } = await node(t, (url) => {
    const m = url.match(/^\/events\/ostrelx%3Av1\/(\d+)\/2000$/);
    return m && pages[m[1]] ? [200, pages[m[1]]] : [404, {}];
  });
  const entry = await reservation(base, 'alice', 50_000, 50_003, { network: NET });
  assert.deepEqual(seen.filter((u) => u.startsWith('/events')), ['/events/ostrelx%3Av1/49990/2000', '/events/ostrelx%3Av1/50001/2000']);
  assert.deepEqual(entry, {
    name: 'alice', owner: alice.address, claimId: txid(reveal), height: 50_003, effectiveHeight: 50_000, locked: false,
    pending: true, finalizeBy: 50_028,
  });
  assert.equal(await reservation(base, 'bob', 50_000, 50_003, { network: NET }), null);
});

test('a node that can\'t list events is NODE_EVENTS_UNAVAILABLE', async (t) => {
  for (const [status, body] of [[404, {}], [500, {}], [200, { to: 5, events: [] }], [200, 'not json']]) {
    const { base } = await node(t, () => [status, body]);
    await assert.rejects(reservation(base, 'alice', 5, 10, { network: NET }), { message: 'NODE_EVENTS_UNAVAILABLE' }, `${status} ${JSON.stringify(body)}`);
  }
  await assert.rejects(reservation('http://127.0.0.1:1', 'alice', 5, 10, { network: NET }), { message: 'NODE_EVENTS_UNAVAILABLE' });
});

test('a node whose pages stop moving is read once, not forever', async (t) => {
  const { base, seen } = await node(t, () => [200, { ok: true, to: 3, tip_height: 3, events: [] }]);
  assert.equal(await reservation(base, 'alice', 100, 5_000, { network: NET }), null);
  assert.deepEqual(seen.filter((u) => u.startsWith('/events')), ['/events/ostrelx%3Av1/90/2000']);
});

test('authors by the key-record rule: after the switch a post-quantum record is its key\'s address', async (t) => {
  const secret = '0x' + '33'.repeat(32);
  const pqAddress = newAddress(signingKey(secret).publicKey);
  const commit = signed(record({ t: 'ncommit', commit: nameCommit('quill', SALT, pqAddress) }));
  const reveal = signed(record({ t: 'name', name: 'quill', salt: SALT }), [], pqSigner(secret, pqAddress));
  // A classic record the node names another author for is nobody's.
  const commit2 = signed(record({ t: 'ncommit', commit: nameCommit('other', SALT, alice.address) }));
  const reveal2 = signed(record({ t: 'name', name: 'other', salt: SALT }));
  const events = [
    listed(commit, 160_000), { ...listed(reveal, 160_002), author: pqAddress },
    listed(commit2, 160_000, 2), { ...listed(reveal2, 160_002, 2), author: addr('9') },
  ];
  const { base } = await node(t, (url) => {
    if (url === '/rules') return [200, { next_height: 160_003, new_rules: true, switch_on_height: 160_000, key_records_from: 150_000, min_fee: { per_tx: 1, per_byte: 0 } }];
    if (url === '/tip') return [200, { height: 160_002 }];
    if (url.startsWith('/events/zel.key/')) return [200, { ok: true, to: 160_002, tip_height: 160_002, events: [] }];
    if (url.startsWith('/events/ostrelx')) return [200, { ok: true, to: 160_002, tip_height: 160_002, events }];
    return [404, {}];
  });
  const entry = await reservation(base, 'quill', 160_000, 160_002, { network: NET });
  assert.equal(entry.owner, pqAddress);
  // its reveal counts as the zero address's, whose commit it isn't
  assert.equal(await reservation(base, 'other', 160_000, 160_002, { network: NET }), null);
});
const addr = (c) => '0x' + c.repeat(40);
