// Four Ethereum JSON-RPC endpoints on loopback over one fake chain: the USDC token and the
// settlement contract, their calls decoded by the declared ABI. Each endpoint answers its own
// chain id and can be scripted, answer by answer, to fail (a status, an RPC error, a drop).
// `lockWithPermit` is what the settlement contract does when a maker locks an order's USDC.
import { createServer } from 'node:http';
import { decodeFunctionData, encodeFunctionResult, getAddress, hashTypedData, recoverTypedDataAddress } from 'viem';
import { SETTLEMENT_ABI, USDC_ABI } from '../../eth.js';

const ZERO32 = '0x' + '0'.repeat(64);
const low = (a) => String(a).toLowerCase();

// `ports`: the ports to take, else free ones.
export async function fakeEthereum(t, { market, count = 4, ports = [] } = {}) {
  const chain = {
    name: 'USD Coin',
    version: '2',
    balances: new Map(),
    nonces: new Map(),
    totalLocked: 0n,
    maxTotalLocked: 10n ** 15n,
    locked: new Map(), // authHash -> order fields
    openLock: new Map(), // zel script hash -> authHash
    calls: [],
  };
  const balance = (a) => chain.balances.get(low(a)) ?? 0n;

  function call(to, data) {
    const abi = low(to) === low(market.settlement) ? SETTLEMENT_ABI : low(to) === low(market.usdc) ? USDC_ABI : null;
    if (!abi) throw Object.assign(new Error('execution reverted'), { code: -32000 });
    const { functionName, args = [] } = decodeFunctionData({ abi, data });
    chain.calls.push(functionName);
    const result = {
      balanceOf: () => balance(args[0]),
      name: () => chain.name,
      version: () => chain.version,
      nonces: () => chain.nonces.get(low(args[0])) ?? 0n,
      usdcLocked: () => chain.locked.has(low(args[0])),
      lockedUntil: () => 0n,
      finalizedAuthorization: () => false,
      totalLocked: () => chain.totalLocked,
      maxTotalLocked: () => chain.maxTotalLocked,
      openLockForZelAddress: () => chain.openLock.get(low(args[0])) ?? ZERO32,
    }[functionName];
    if (!result) throw Object.assign(new Error('execution reverted'), { code: -32000 });
    return encodeFunctionResult({ abi, functionName, result: result() });
  }

  // Locks the USDC of an order object through its permit, checking what the contract checks.
  async function lockWithPermit(order, nowS) {
    const a = order.payload.authorization;
    const p = order.payload.usdcPermit;
    const auth = { ...a };
    for (const k of ['zelAmount', 'usdcAmount', 'minConfirmations', 'zelMaxTarget', 'executorFeeAmount', 'validAfter', 'validBefore'])
      auth[k] = BigInt(a[k]);
    const typed = { domain: order.signature.domain, types: order.signature.types, primaryType: 'ZelUsdcAuthorization', message: auth };
    const authHash = low(hashTypedData(typed));
    const buyer = await recoverTypedDataAddress({ ...typed, signature: order.signature.signature });
    if (low(buyer) !== low(a.buyer)) throw new Error('order not signed by the buyer');
    const value = auth.usdcAmount + auth.executorFeeAmount;
    const nonce = chain.nonces.get(low(a.buyer)) ?? 0n;
    const owner = await recoverTypedDataAddress({
      domain: { name: chain.name, version: chain.version, chainId: 1, verifyingContract: getAddress(market.usdc) },
      types: { Permit: [{ name: 'owner', type: 'address' }, { name: 'spender', type: 'address' }, { name: 'value', type: 'uint256' }, { name: 'nonce', type: 'uint256' }, { name: 'deadline', type: 'uint256' }] },
      primaryType: 'Permit',
      message: { owner: getAddress(a.buyer), spender: getAddress(market.settlement), value, nonce, deadline: BigInt(p.deadline) },
      signature: p.r + p.s.slice(2) + p.v.toString(16).padStart(2, '0'),
    });
    if (low(owner) !== low(a.buyer)) throw new Error('bad permit');
    if (BigInt(p.deadline) < BigInt(nowS)) throw new Error('permit expired');
    if (balance(a.buyer) < value) throw new Error('not enough USDC');
    chain.nonces.set(low(a.buyer), nonce + 1n);
    chain.balances.set(low(a.buyer), balance(a.buyer) - value);
    chain.totalLocked += value;
    chain.locked.set(authHash, auth);
    chain.openLock.set(low(a.sellerZelScriptHash), authHash);
    return authHash;
  }

  const endpoints = [];
  for (let i = 0; i < count; i++) {
    const ep = { chainId: 1, script: [], requests: [] };
    ep.server = createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        let j = {};
        try {
          j = JSON.parse(body);
        } catch {
          j = {};
        }
        ep.requests.push(j);
        const send = (status, out) => {
          res.writeHead(status, { 'content-type': 'application/json' });
          res.end(typeof out === 'string' ? out : JSON.stringify(out));
        };
        // A scripted answer applies to the calls it names (all but eth_chainId by default).
        const s = ep.script[0];
        if (s && (s.method ? s.method === j.method : j.method !== 'eth_chainId')) {
          if (!s.always) ep.script.shift();
          if (s.drop) return req.socket.destroy();
          if (s.error) return send(s.status ?? 200, { jsonrpc: '2.0', id: j.id, error: s.error });
          return send(s.status ?? 200, s.body ?? '');
        }
        try {
          if (j.method === 'eth_chainId') return send(200, { jsonrpc: '2.0', id: j.id, result: '0x' + ep.chainId.toString(16) });
          if (j.method === 'eth_call') return send(200, { jsonrpc: '2.0', id: j.id, result: call(j.params[0].to, j.params[0].data) });
          send(200, { jsonrpc: '2.0', id: j.id, error: { code: -32601, message: 'the method does not exist' } });
        } catch (e) {
          send(200, { jsonrpc: '2.0', id: j.id, error: { code: e.code ?? -32603, message: e.message } });
        }
      });
    });
    await new Promise((ok, no) => ep.server.once('error', no).listen(ports[endpoints.length] ?? 0, '127.0.0.1', ok));
    ep.url = `http://127.0.0.1:${ep.server.address().port}`;
    endpoints.push(ep);
  }
  t.after(() => {
    for (const ep of endpoints) {
      ep.server.closeAllConnections();
      ep.server.close();
    }
  });
  return { chain, endpoints, urls: endpoints.map((e) => e.url), lockWithPermit, fund: (a, v) => chain.balances.set(low(a), balance(a) + v), balance };
}
