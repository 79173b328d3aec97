// The name asks: canonical records under the name ledger's domain, the finalize safety check,
// the yearly fee paid to the treasury, and which names to point or clear to show as one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commitAsk, revealAsk, finalizeAsk, renewAsk, pointAsk, showAsAsks } from '../asks.js';
import { checkRecord, nameCommit } from '../records.js';
import { describe, priced } from '../../wallet/asks.js';
import { to0x } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';

const NET = profiles.test;
const ME = '0x' + 'ab'.repeat(20);
const SALT = '00112233445566778899aabbccddeeff';
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const ZERO = '0x' + '00'.repeat(20);

const record = (ask) => {
  assert.equal(ask.app.domain, 'ostrelx:v1');
  const r = checkRecord(ask.app.uri, to0x(ask.app.payloadHash));
  assert.equal(typeof r, 'object', `checks: ${r}`);
  return r;
};

test('commit, reveal, renew and point records', () => {
  const c = commitAsk('alice', SALT, ME.toUpperCase().replace('0X', '0x'), 60_000);
  assert.deepEqual(record(c), { v: 1, t: 'ncommit', commit: nameCommit('alice', SALT, ME) });
  assert.deepEqual([c.fee, c.burn, c.pay, c.app.expiresEpoch], [25_000_000n, 0n, undefined, 10_002_000n]);
  assert.deepEqual(record(revealAsk('alice', SALT, 60_000)), { v: 1, t: 'name', name: 'alice', salt: SALT });
  assert.throws(() => revealAsk('zel', SALT, 0), { code: 'RECORD_NAME_RESERVED' });

  const r = renewAsk('alice', 60_000, NET);
  assert.deepEqual(record(r), { v: 1, t: 'nrenew', name: 'alice' });
  assert.deepEqual(r.pay, { to: NET.treasury.toLowerCase(), value: 500_000_000n });
  assert.equal(describe(r), 'Write "{"name":"alice","t":"nrenew","v":1}"', 'the payment is not counted in posts');
  assert.throws(() => renewAsk('alice', 0, { ...NET, treasury: null }), /doesn't know where the name service takes its fees/);

  const p = pointAsk('alice', { avatar: 'x', contenthash: 'ipfs://old' }, CID, 0);
  assert.deepEqual(record(p).p, { avatar: 'x', contenthash: 'ipfs://' + CID });
  assert.throws(() => pointAsk('alice', {}, 'Qm' + 'a'.repeat(50), 0), { message: "That isn't a site's address." });
});

test('finalize only when the reservation is safe to finalize, paying the year at tip + 30', () => {
  const entry = { owner: ME, pending: true, effectiveHeight: 50_000 };
  const ask = finalizeAsk('abcd', SALT, entry, ME, 50_000, 50_011, NET);
  assert.deepEqual(record(ask), { v: 1, t: 'nfinalize', name: 'abcd', salt: SALT });
  assert.deepEqual(ask.pay, { to: NET.treasury.toLowerCase(), value: 1_000_000_000n });
  assert.equal(priced(ask, null).pay.value, 1_000_000_000n);
  for (const [tip, reason] of [[50_010, /^FINALIZE_UNSAFE: too early/], [50_027, /^FINALIZE_UNSAFE: this reservation's finalize window has closed/]])
    assert.throws(() => finalizeAsk('abcd', SALT, entry, ME, 50_000, tip, NET), { message: reason });
  assert.throws(() => finalizeAsk('abcd', SALT, null, ME, 50_000, 50_011, NET), { message: /^FINALIZE_UNSAFE: no reservation on-chain/ });
});

test('showing as a name: point it, clear the own names before it', () => {
  const names = [{ name: 'first', own: true }, { name: 'second', own: false }, { name: 'third', own: true }, { name: 'fourth', own: false }];
  const sets = (asks) => asks.map((a) => [record(a).name, record(a).addr]);
  assert.deepEqual(showAsAsks('first', ME, names, 0), [], 'already the first own name');
  assert.deepEqual(sets(showAsAsks('fourth', ME.toUpperCase().replace('0X', '0x'), names, 0)), [['fourth', ME], ['first', ZERO], ['third', ZERO]]);
  assert.deepEqual(sets(showAsAsks('third', ME, names, 0)), [['first', ZERO]]);
  assert.throws(() => showAsAsks('nobody', ME, names, 0), { message: "That isn't a name this key holds." });
});
