// Integer pricing of a maker's pool, and which offers count: signed by their maker, for this
// market and network, alive, the newest per maker, and able to price the spend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { privateKeyToAccount } from 'viem/accounts';
import { costOf, zelFor, keptOffers, usableOffers } from '../offers.js';
import { MARKET_NAMESPACE, finalizeObject } from '../market.js';
import { offerPayload, signedObject } from './fakes/maker.mjs';

const pool = (spreadBps) => ({ poolUsdc: 1_000_000_000n, poolZel: 1_000_000_000_000n, spreadBps });

test('a 10 USDC budget from a pool of 1,000 USDC and 10,000 ZEL', () => {
  for (const [spread, zel] of [
    [0n, 9_900_990_099n],
    [100n, 9_803_921_471n],
  ]) {
    const n = zelFor(10_000_000n, pool(spread));
    assert.equal(n, zel, `spread ${spread}`);
    assert.equal(costOf(n, pool(spread)), 10_000_000n, 'rounded up to exactly the budget');
    assert.ok(costOf(n + 1n, pool(spread)) > 10_000_000n, 'one unit more costs more than the budget');
  }
});

test('pricing is exact far beyond what a double holds, and refuses sizes outside the pool', () => {
  const huge = { poolUsdc: 2n ** 63n, poolZel: 2n ** 63n + 1n, spreadBps: 30n };
  const n = zelFor(10n ** 15n, huge);
  assert.ok(costOf(n, huge) <= 10n ** 15n && costOf(n + 1n, huge) > 10n ** 15n);
  for (const t of [0n, -1n, 500_000_000_001n]) assert.throws(() => costOf(t, pool(0n)), /SIZE/);
  assert.equal(costOf(500_000_000_000n, pool(0n)), 1_000_000_000n, 'half the pool is the most');
  assert.equal(zelFor(10n ** 18n, pool(0n)), 500_000_000_000n, 'a budget beyond the pool buys at most half of it');
  assert.equal(zelFor(0n, pool(0n)), 0n);
  assert.equal(zelFor(1n, { poolUsdc: 10n ** 12n, poolZel: 1000n, spreadBps: 0n }), 0n, 'a budget too small for one unit buys nothing');
});

const NOW = 1_766_000_000_000;
const market = { settlement: '0x5e77000000000000000000000000000000000001', usdc: '0x05dc000000000000000000000000000000000002' };
const FIRST = '0x' + '77'.repeat(32);
const alice = privateKeyToAccount('0x' + 'a1'.repeat(32));
const bob = privateKeyToAccount('0x' + 'b0'.repeat(32));

function offer(by, { payload = {}, ...top } = {}) {
  return signedObject(by, {
    objectType: 'offer',
    schemaVersion: '1',
    namespace: MARKET_NAMESPACE,
    createdAt: NOW - 1000,
    references: [],
    payload: offerPayload({
      maker: by.address,
      settings: { ...market, settlement: market.settlement.toUpperCase().replace('0X', '0x') },
      firstBlockHash: FIRST,
      validBefore: NOW / 1000 + 600,
      terms: payload,
    }),
    ...top,
  });
}

const keep = (objects, without) => keptOffers(objects, { market, firstBlockHash: FIRST, now: NOW, without });

test('which offers count', async () => {
  const good = await offer(alice);
  const tampered = { ...good, payload: { ...good.payload, poolZel: '2000000000000' } };
  const rehashed = finalizeObject(tampered);
  const cases = [
    ['a good offer', good, true],
    ['another object type', await offer(alice, { objectType: 'reserve' }), false],
    ['another offer type', await offer(alice, { payload: { offerType: 'zel_usdc_buy_zel' } }), false],
    ['signed by someone else than its maker', await offer(bob, { payload: { marketMaker: alice.address } }), false],
    ['content changed after signing', tampered, false],
    ['content changed and hashed again', rehashed, false],
    ['another settlement contract', await offer(alice, { payload: { settlementContract: '0x' + '11'.repeat(20) } }), false],
    ['another token', await offer(alice, { payload: { usdc: '0x' + '22'.repeat(20) } }), false],
    ["another network's first block", await offer(alice, { payload: { zelGenesisHash: '0x' + '78'.repeat(32) } }), false],
    ['expired', await offer(alice, { payload: { validBefore: String(NOW / 1000) } }), false],
    ['created 3 minutes in the future', await offer(alice, { createdAt: NOW + 180_000 }), false],
    ['created 2 minutes in the future', await offer(alice, { createdAt: NOW + 120_000 }), true],
    ['a pool amount as a float', await offer(alice, { payload: { poolUsdc: '1000.5' } }), false],
    ['a negative fee', await offer(alice, { payload: { feeUsdc: '-1' } }), false],
    ['no signature', { ...good, signature: undefined }, false],
    ['another signature scheme', finalizeObject({ ...good, signature: { ...good.signature, scheme: 'eip712' } }), false],
  ];
  for (const [name, o, kept] of cases) assert.equal((await keep([o])).length, kept ? 1 : 0, name);
});

test('one offer per maker: the newest valid one; a left-out maker counts for nothing', async () => {
  const older = await offer(alice, { createdAt: NOW - 5000 });
  const newer = await offer(alice, { createdAt: NOW - 2000, payload: { spreadBps: '50' } });
  const future = await offer(alice, { createdAt: NOW + 180_000 });
  const other = await offer(bob);
  const kept = await keep([newer, future, older, other]);
  assert.deepEqual(kept.map((k) => k.offer.objectHash).sort(), [newer.objectHash, other.objectHash].sort());
  assert.deepEqual((await keep([older, newer, other], new Set([bob.address.toLowerCase()]))).map((k) => k.offer), [newer]);
});

test('usable offers for a spend: fee, limits and order by ZEL', async () => {
  const cheap = await offer(alice, { payload: { spreadBps: '0', feeUsdc: '100000' } });
  const dear = await offer(bob, { payload: { spreadBps: '300', feeUsdc: '100000' } });
  const kept = await keep([cheap, dear]);
  const uses = usableOffers(kept, 10_100_000n);
  assert.deepEqual(uses.map((u) => u.maker), [alice.address.toLowerCase(), bob.address.toLowerCase()]);
  const [best] = uses;
  assert.equal(best.zel, 9_900_990_099n);
  assert.equal(best.cost, 10_000_000n);
  assert.equal(best.fee, 100_000n);
  assert.equal(best.total, 10_100_000n);

  for (const [name, payload, spend] of [
    ['a spend equal to the fee', {}, 100_000n],
    ['a cost under the minimum trade', { minTradeUsdc: '20000000' }, 10_100_000n],
    ['cost and fee over the maximum trade', { maxTradeUsdc: '10099999' }, 10_100_000n],
    ['a spend that buys nothing', { poolZel: '1' }, 10_100_000n],
  ]) {
    const k = await keep([await offer(alice, { payload })]);
    assert.equal(k.length, 1, name);
    assert.deepEqual(usableOffers(k, spend), [], name);
  }
  assert.equal(usableOffers(await keep([await offer(alice, { payload: { maxTradeUsdc: '10100000' } })]), 10_100_000n).length, 1,
    'the maximum includes the fee');
});
