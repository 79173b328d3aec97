// Asking the node about a transaction whose answer was lost: what its pool and the address's
// activity say, and what a read that fails leaves unknown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { txSeen, txKnown, askAbout } from '../write.js';

const ID = 'ab'.repeat(32);
const ME = '0x' + '11'.repeat(20);
const down = async () => {
  throw new TypeError('Load failed');
};
// a node client, as the real one answers these two reads
const node = (pool, activity) => ({ base: 'http://node.test', rules: async () => null, mempoolTxids: pool, activity });

test('the node holds a transaction when either lists it, lacks it only when both answered', async () => {
  const listed = async () => ['0x' + ID];
  const none = async () => [];
  const acted = async () => [{ txid: ID.toUpperCase() }];
  for (const [what, api, seen] of [
    ['in the pool', node(listed, none), true],
    ['in the activity', node(none, acted), true],
    ['in neither', node(none, none), false],
    ['the pool down, in the activity', node(down, acted), true],
    ['the pool down, not in the activity', node(down, none), null],
    ['the activity down, not in the pool', node(none, down), null],
    ['both down', node(down, down), null],
  ]) {
    assert.equal(await txSeen(api, ME, ID), seen, what);
    if (seen === null) await assert.rejects(txKnown(api, ME, ID), { code: 'NODE_UNREACHABLE' }, what);
    else assert.equal(await txKnown(api, ME, ID), seen, what);
  }
});

test('askAbout asks until the node holds it, a bounded number of times', async () => {
  let asks = 0;
  const later = node(async () => (++asks >= 2 ? [ID] : []), async () => []);
  const slept = [];
  const sleep = async (ms) => slept.push(ms);
  assert.equal(await askAbout(later, ME, ID, { tries: 3, every: 5000, sleep }), true);
  assert.deepEqual(slept, [5000]);
  assert.equal(await askAbout(node(async () => [], async () => []), ME, ID, { tries: 3, every: 5000, sleep }), false);
  assert.equal(await askAbout(node(down, down), ME, ID, { tries: 2, every: 5000, sleep }), null);
});
