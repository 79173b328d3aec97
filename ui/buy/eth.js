// Ethereum reads: JSON-RPC over a list of endpoints tried one after another, each endpoint
// first checked to be on the expected chain, and the contract calls the buying module makes.
import { decodeFunctionResult, encodeFunctionData, parseAbi } from 'viem';
import { readJson } from '../net/base/http.js';
import { NetError } from '../net/base/errors.js';

export const CHAIN_ID = 1;
const RPC_TIMEOUT_MS = 15_000;
// A contract read or a receipt is small; an endpoint sending more is cut off and passed over.
const RPC_ANSWER_LIMIT = 4_000_000;
// Codes of overloaded or broken endpoints: another endpoint may answer.
const PASS_ON = new Set([-32005, -32603]);

export const SETTLEMENT_ABI = parseAbi([
  'function usdcLocked(bytes32 authHash) view returns (bool)',
  'function lockedUntil(bytes32 authHash) view returns (uint256)',
  'function finalizedAuthorization(bytes32 authHash) view returns (bool)',
  'function totalLocked() view returns (uint256)',
  'function maxTotalLocked() view returns (uint256)',
  'function openLockForZelAddress(bytes32 zelScriptHash) view returns (bytes32)',
  'struct ZelUsdcAuthorization { address buyer; address sellerUsdcRecipient; bytes32 sellerZelScriptHash; bytes32 zelGenesisHash; bytes32 tradeIntentHash; uint256 zelAmount; address usdc; uint256 usdcAmount; uint256 minConfirmations; uint256 zelMaxTarget; uint256 executorFeeAmount; uint64 validAfter; uint64 validBefore; bytes32 nonce; }',
  'function refundExpiredLock(ZelUsdcAuthorization auth)',
]);

export const USDC_ABI = parseAbi([
  'function balanceOf(address owner) view returns (uint256)',
  'function name() view returns (string)',
  'function version() view returns (string)',
  'function nonces(address owner) view returns (uint256)',
]);

// An endpoint's refusal: its own message, the code ETH_RPC_<its number> (or the message when
// that is a code already), the endpoint's number kept as `rpcCode`.
export class RpcError extends NetError {
  constructor(message, rpcCode) {
    super(/^[A-Z][A-Z0-9_]*$/.test(message) || rpcCode === undefined ? message : `ETH_RPC_${rpcCode}`, message, rpcCode === undefined ? undefined : { rpcCode });
    this.name = 'RpcError';
    if (rpcCode !== undefined) this.rpcCode = rpcCode;
  }
}

// One endpoint's answer: a result, or a thrown error marked `passOn` when the next endpoint
// should be tried.
async function ask(fetchFn, url, body) {
  let r;
  try {
    r = await readJson(fetchFn, url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
      timeout: RPC_TIMEOUT_MS,
      limit: RPC_ANSWER_LIMIT,
      parse: JSON.parse,
    });
  } catch (e) {
    throw Object.assign(e instanceof Error ? e : new Error(String(e)), { passOn: true });
  }
  const j = r.json ?? null;
  const ok = r.status >= 200 && r.status < 300;
  if (j && typeof j === 'object' && j.error) {
    const e = new RpcError(String(j.error.message ?? `ETH_RPC_${j.error.code}`), j.error.code);
    e.passOn = !ok || PASS_ON.has(j.error.code);
    throw e;
  }
  if (!ok || !j || typeof j !== 'object' || !('result' in j)) {
    throw Object.assign(new RpcError(ok ? 'ETH_RPC_BAD_ANSWER' : `ETH_RPC_${r.status}`), { passOn: true });
  }
  return j.result;
}

// `request(method, params)` over the endpoints in order. An endpoint on another chain counts
// as failed, so nothing is ever read from (or signed for) the wrong chain.
export function ethRpc(endpoints, opts = {}) {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const chainId = opts.chainId ?? CHAIN_ID;
  let id = 0;
  // Each endpoint's chain is asked once per client.
  const checked = new Set();
  const wrong = new Map();

  async function onChain(url) {
    if (checked.has(url)) return;
    if (wrong.has(url)) throw Object.assign(new RpcError(wrong.get(url)), { passOn: true });
    const got = await ask(fetchFn, url, { jsonrpc: '2.0', id: ++id, method: 'eth_chainId', params: [] });
    let n = null;
    try {
      n = BigInt(got);
    } catch {
      n = null;
    }
    if (n !== BigInt(chainId)) {
      wrong.set(url, `ETH_WRONG_CHAIN: ${got}`);
      throw Object.assign(new RpcError(wrong.get(url)), { passOn: true });
    }
    checked.add(url);
  }

  async function request(method, params = []) {
    let last = null;
    for (const url of endpoints ?? []) {
      try {
        await onChain(url);
        return await ask(fetchFn, url, { jsonrpc: '2.0', id: ++id, method, params });
      } catch (e) {
        if (!e.passOn) throw e;
        last = e;
      }
    }
    if (last) {
      delete last.passOn;
      throw last;
    }
    throw new RpcError('ETH_RPC_UNREACHABLE');
  }

  // A view call of a contract, decoded by its declared ABI.
  async function read(address, abi, functionName, args = []) {
    const data = encodeFunctionData({ abi, functionName, args });
    const out = await request('eth_call', [{ to: address, data }, 'latest']);
    return decodeFunctionResult({ abi, functionName, data: out });
  }

  return { request, read, chainId };
}
