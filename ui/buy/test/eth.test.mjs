// Ethereum JSON-RPC over four fake endpoints: which failures move on to the next endpoint and
// which are final, the chain check of each endpoint, and contract reads by the declared ABI.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ethRpc, SETTLEMENT_ABI, USDC_ABI } from '../eth.js';
import { fakeEthereum } from './fakes/ethereum.mjs';
import { closedPort } from '../../../tests/e2e/lib/fake_provider.mjs';

const market = { settlement: '0x5e77000000000000000000000000000000000001', usdc: '0x05dc000000000000000000000000000000000002' };
const buyer = '0x00000000000000000000000000000000000000b1';

test('which answers move on to the next endpoint and which are final', async (t) => {
  const eth = await fakeEthereum(t, { market });
  eth.fund(buyer, 7_000_000n);
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const cases = [
    ['429 moves on', [{ status: 429 }], 1],
    ['a 500 with an RPC error moves on', [{ status: 500, error: { code: -32000, message: 'boom' } }], 1],
    ['-32005 (limit) moves on', [{ error: { code: -32005, message: 'limit exceeded' } }], 1],
    ['-32603 (internal) moves on', [{ error: { code: -32603, message: 'internal' } }], 1],
    ['a dropped connection moves on', [{ drop: true }], 1],
    ['a 200 without a result moves on', [{ body: '{"jsonrpc":"2.0","id":1}' }], 1],
    ['another chain moves on', 'chain', 1],
    ['200 with -32000 is final', [{ error: { code: -32000, message: 'execution reverted' } }], 'execution reverted'],
    ['200 with -32602 is final', [{ error: { code: -32602, message: 'invalid params' } }], 'invalid params'],
  ];
  for (const [name, script, want] of cases) {
    for (const ep of eth.endpoints) {
      ep.script = [];
      ep.chainId = 1;
      ep.requests = [];
    }
    if (script === 'chain') eth.endpoints[0].chainId = 5;
    else eth.endpoints[0].script = script;
    const rpc = ethRpc(eth.urls);
    if (typeof want === 'string') {
      await assert.rejects(rpc.read(market.usdc, USDC_ABI, 'balanceOf', [buyer]), (e) => e.message === want, name);
      assert.equal(eth.endpoints[1].requests.length, 0, `${name}: the next endpoint is not asked`);
    } else {
      assert.equal(await rpc.read(market.usdc, USDC_ABI, 'balanceOf', [buyer]), 7_000_000n, name);
      assert.ok(eth.endpoints[1].requests.length > 0, `${name}: the next endpoint answered`);
    }
  }

  // Every endpoint failing: the last error, or unreachable when there was none to try.
  for (const ep of eth.endpoints) ep.script = [{ status: 429 }];
  eth.endpoints[3].script = [{ status: 503 }];
  await assert.rejects(ethRpc([...eth.urls, dead]).request('eth_blockNumber'), (e) => e.message.startsWith('fetch failed') || /ECONNREFUSED/.test(e.message));
  for (const ep of eth.endpoints) ep.script = [{ status: 429 }];
  eth.endpoints[3].script = [{ status: 503 }];
  await assert.rejects(ethRpc(eth.urls).request('eth_blockNumber'), /ETH_RPC_503/);
  await assert.rejects(ethRpc([]).request('eth_blockNumber'), /ETH_RPC_UNREACHABLE/);
  for (const ep of eth.endpoints) ep.chainId = 137;
  await assert.rejects(ethRpc(eth.urls).request('eth_blockNumber'), /ETH_WRONG_CHAIN/);
});

test('requests are JSON-RPC 2.0 with a counter id; an endpoint\'s chain is asked once', async (t) => {
  const eth = await fakeEthereum(t, { market });
  const rpc = ethRpc(eth.urls.slice(0, 1));
  await rpc.request('eth_chainId');
  await rpc.read(market.settlement, SETTLEMENT_ABI, 'totalLocked');
  await rpc.read(market.settlement, SETTLEMENT_ABI, 'maxTotalLocked');
  const seen = eth.endpoints[0].requests;
  assert.deepEqual(seen.map((r) => [r.jsonrpc, r.id, r.method]), [
    ['2.0', 1, 'eth_chainId'],
    ['2.0', 2, 'eth_chainId'],
    ['2.0', 3, 'eth_call'],
    ['2.0', 4, 'eth_call'],
  ]);
  assert.deepEqual(seen[0].params, []);
  assert.deepEqual(seen[2].params[1], 'latest');
  assert.equal(seen[2].params[0].to, market.settlement);
});

test('contract reads decode by the declared ABI, amounts beyond 2^53 exact', async (t) => {
  const eth = await fakeEthereum(t, { market });
  eth.fund(buyer, 2n ** 70n + 1n);
  eth.chain.openLock.set('0x' + 'ab'.repeat(20) + '00'.repeat(12), '0x' + 'cd'.repeat(32));
  const rpc = ethRpc(eth.urls);
  assert.equal(await rpc.read(market.usdc, USDC_ABI, 'balanceOf', [buyer]), 2n ** 70n + 1n);
  assert.equal(await rpc.read(market.usdc, USDC_ABI, 'name'), 'USD Coin');
  assert.equal(await rpc.read(market.usdc, USDC_ABI, 'nonces', [buyer]), 0n);
  assert.equal(await rpc.read(market.settlement, SETTLEMENT_ABI, 'usdcLocked', ['0x' + '00'.repeat(32)]), false);
  assert.equal(await rpc.read(market.settlement, SETTLEMENT_ABI, 'openLockForZelAddress', ['0x' + 'ab'.repeat(20) + '00'.repeat(12)]), '0x' + 'cd'.repeat(32));
  await assert.rejects(rpc.read('0x' + '99'.repeat(20), USDC_ABI, 'name'), /execution reverted/);
});
