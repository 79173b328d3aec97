// A name's reservation read back from the stand-in node program (build/zel, in its test mode):
// records are signed, submitted and mined past the rule changes, and `reservation` replays the
// node's listed events into the name's entry, through commit, reveal, finalize and a sale offer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import {
  nodeApi, classicSigner, signTx, profiles, makeRecord, nameCommit, wallet, finalizeSafety, yearFee, nameState,
  RECORD_DOMAIN,
} from '../../ui/net/index.js';

const NET = profiles.test;
const alice = classicSigner('0x' + '11'.repeat(32));
const SALT = '00112233445566778899aabbccddeeff';
const RECORD_FEE = 25_000_000n;

test('reservation replays the records the node mined: commit, reveal, finalize, offer and cancel', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  // Past the rule changes, so names go by commit, reveal and finalize.
  for (let i = 0; i < 5; i++) await control('mine', { count: 10_000 });
  await control('fund', { address: alice.address, value: String(1_000n * 100_000_000n) });
  await control('mine');

  // One mined transaction from alice's single coin: the app, payments, and the change back.
  const write = async (app, pay = []) => {
    const [coin] = await api.utxos(alice.address);
    const paid = pay.reduce((s, [, v]) => s + v, 0n);
    const tx = signTx({
      version: 1,
      inputs: [{ txid: coin.txid, vout: coin.vout, scriptSig: new Uint8Array(0) }],
      outputs: [...pay.map(([addr20, value]) => ({ addr20, value })), { addr20: alice.address, value: coin.value - RECORD_FEE - paid }],
      locktime: 0,
      app,
    }, alice, NET);
    const id = await api.submit(tx);
    const { height } = await control('mine');
    return { id, height };
  };
  const record = (fields, expiresEpoch = 10_000_000n) => {
    const { uri, payloadHash } = makeRecord(fields);
    return { kind: 'propose', domain: RECORD_DOMAIN, payloadHash, uri, expiresEpoch };
  };
  const entry = async (commitHeight) => wallet.reservation(base, 'alice', commitHeight, await api.tip(), { network: NET });

  const commit = await write(record({ t: 'ncommit', commit: nameCommit('alice', SALT, alice.address) }));
  assert.equal(await entry(commit.height), null, 'a commit alone reserves nothing');
  const reveal = await write(record({ t: 'name', name: 'alice', salt: SALT }));
  let e = await entry(commit.height);
  assert.deepEqual(e, {
    name: 'alice', owner: alice.address, claimId: reveal.id, height: reveal.height, effectiveHeight: commit.height,
    locked: false, pending: true, finalizeBy: commit.height + 28,
  });
  assert.match(finalizeSafety(e, alice.address, commit.height, await api.tip()).reason, /^too early/);
  await control('mine', { count: commit.height + 11 - (await api.tip()) });
  const tip = await api.tip();
  assert.deepEqual(finalizeSafety(e, alice.address, commit.height, tip), { safe: true, reason: 'ok' });

  const fin = await write(record({ t: 'nfinalize', name: 'alice', salt: SALT }), [[NET.treasury, yearFee('alice', tip + 1)]]);
  e = await entry(commit.height);
  assert.equal(e.pending, undefined);
  assert.equal(e.paidThroughEpoch, Math.floor(fin.height / 30) + 8_760);
  assert.equal(nameState({ alice: e }, 'alice').state, 'held');

  // An attestation is listed with the records it names: the cancel unlocks the name again.
  // An offer may not outlast the name's lease.
  const offer = await write(record({ t: 'offer', give: { name: 'alice' }, want: { value: '100000000' } }, BigInt(e.paidThroughEpoch)));
  assert.equal((await entry(commit.height)).locked, true);
  await write({ kind: 'attest', proposalId: offer.id, score: 0, confidence: 1 });
  assert.equal((await entry(commit.height)).locked, false);
  const listed = await api.events(RECORD_DOMAIN, commit.height);
  assert.equal(listed.events.length, 5);
  assert.equal(listed.to, await api.tip());
});
