// One transaction out through the coin holds: what each way a submit can end leaves held, noted
// and waited for, with the node client answering from a small server on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { submitHeld, UNKNOWN_TEXT } from '../write.js';
import { coinHolds } from '../holds.js';
import { nodeApi } from '../api.js';
import { buildRecordTx, outpoint } from '../../chain/fees.js';
import { classicSigner } from '../../chain/signatures.js';
import { txid as txidOf } from '../../chain/tx.js';

const me = classicSigner('0x' + '11'.repeat(32));
const ZEL = 100_000_000n;
const app = { kind: 'propose', domain: 'zel.test', uri: 'hi', payloadHash: new Uint8Array(32), expiresEpoch: 10_000_000n };
const coin = { txid: '0x' + '01'.padStart(64, '0'), vout: 0, value: ZEL };
const tx = buildRecordTx([coin], me, app, 25_000_000n, null);
const ID = txidOf(tx).toLowerCase();

// A node on loopback whose submit answers as `answer` says: 'take', 'refuse', 'drop' (the
// connection cut before any answer) or 'stall' (never answered).
async function node(t, answer) {
  const seen = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      seen.push(req.url);
      if (answer === 'take') return res.writeHead(200).end(JSON.stringify({ ok: true, txid: ID }));
      if (answer === 'refuse') return res.writeHead(400).end('{"ok":false,"err":"DOUBLE_SPEND"}');
      if (answer === 'drop') return req.socket.destroy();
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => (server.closeAllConnections(), server.close()));
  // Only the node that never answers is waited for so little: a busy machine answers slowly.
  const submitTimeout = answer === 'stall' ? 300 : 15_000;
  return { api: nodeApi(`http://127.0.0.1:${server.address().port}`, { submitTimeout }), seen };
}

test('each way a submit ends: what is held, noted and waited for after it', async (t) => {
  const boom = () => {
    throw new Error('not kept');
  };
  const cases = [
    // what, the node, before, sent, the outcome, the coin held from a read made before the end
    ['taken', 'take', null, null, ID, true],
    ['refused', 'refuse', null, null, { message: 'DOUBLE_SPEND', status: 400 }, false],
    ['its id not kept', 'take', boom, null, { message: 'not kept' }, false],
    ['its note not made', 'take', null, boom, ID, true],
    ['its connection dropped', 'drop', null, null, { code: 'OUTCOME_UNKNOWN', message: UNKNOWN_TEXT }, true],
    ['never answered', 'stall', null, null, { code: 'OUTCOME_UNKNOWN', message: UNKNOWN_TEXT }, true],
  ];
  for (const [what, answer, before, sent, outcome, held] of cases) {
    const { api, seen } = await node(t, answer);
    const holds = coinHolds();
    const read = await holds.readCoins({ utxos: async () => [coin] }, me.address);
    const notes = [];
    let kept = null;
    const going = submitHeld(api, holds, me.address, tx, {
      before: before ?? ((id) => (kept = id)),
      sent: sent ?? ((n) => notes.push(n)),
    });
    // (a keep that throws at once gives the coins back in the same turn)
    if (before !== boom) assert.equal(holds.busy(), true, `${what}: being submitted`);
    const got = await going.then((id) => id, (e) => e);
    if (typeof outcome === 'string') assert.equal(got, outcome, what);
    else for (const [k, v] of Object.entries(outcome)) assert.equal(got?.[k], v, `${what}: ${k}`);
    assert.equal(holds.busy(), false, `${what}: no longer being submitted`);
    await holds.quiet();
    assert.deepEqual(holds.free(me.address, read).map(outpoint), held ? [] : [outpoint(coin)], `${what}: the coin held`);
    if (outcome?.code === 'OUTCOME_UNKNOWN') {
      assert.equal(got.detail.txid, ID, `${what}: the id to ask about`);
      assert.equal(kept, ID, `${what}: kept before it went`);
      assert.deepEqual(notes.map((n) => n.txid), [ID], `${what}: its change noted, as it may be on its way`);
    }
    if (before === boom) assert.deepEqual(seen, [], `${what}: nothing sent`);
  }
});
