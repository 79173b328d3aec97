// The order to the market: its EIP-712 typed data, the USDC permit, and the order object that
// carries them with the proof that the buyer controls the ZEL address the maker pays.
import { getAddress, hashTypedData } from 'viem';
import { concat, hexBytes, to0x } from '../net/base/bytes.js';
import { parseHeader, targetOf } from '../net/node/light.js';
import { finalizeObject, MARKET_NAMESPACE } from './market.js';
import { NetError, refusal } from '../net/base/errors.js';

export const AUTHORIZATION_TYPE = 'zel_usdc_release';
export const MIN_CONFIRMATIONS = 20n;
export const ORDER_LIFE_S = 10_800;
export const ORDER_EARLY_S = 120;
export const PERMIT_LIFE_S = 300;

export const ORDER_TYPES = {
  ZelUsdcAuthorization: [
    { name: 'buyer', type: 'address' },
    { name: 'sellerUsdcRecipient', type: 'address' },
    { name: 'sellerZelScriptHash', type: 'bytes32' },
    { name: 'zelGenesisHash', type: 'bytes32' },
    { name: 'tradeIntentHash', type: 'bytes32' },
    { name: 'zelAmount', type: 'uint256' },
    { name: 'usdc', type: 'address' },
    { name: 'usdcAmount', type: 'uint256' },
    { name: 'minConfirmations', type: 'uint256' },
    { name: 'zelMaxTarget', type: 'uint256' },
    { name: 'executorFeeAmount', type: 'uint256' },
    { name: 'validAfter', type: 'uint64' },
    { name: 'validBefore', type: 'uint64' },
    { name: 'nonce', type: 'bytes32' },
  ],
};

export const PERMIT_TYPES = {
  Permit: [
    { name: 'owner', type: 'address' },
    { name: 'spender', type: 'address' },
    { name: 'value', type: 'uint256' },
    { name: 'nonce', type: 'uint256' },
    { name: 'deadline', type: 'uint256' },
  ],
};

export const orderDomain = (settlement, chainId = 1) => ({
  name: 'PEXA ZEL/USDC',
  version: '4',
  chainId,
  verifyingContract: getAddress(settlement),
});

// Where the maker pays: the 20-byte ZEL address and 12 zero bytes.
export const zelScriptHash = (zelAddress) => to0x(concat(hexBytes(zelAddress), new Uint8Array(12)));

// The target of compact bits, times 4 / 3: the least work the maker's payment may carry.
export function maxTargetOf(bits) {
  const t = targetOf(bits);
  if (t === 0n) throw refusal('BAD_HEADER', 'bits');
  return (t * 4n) / 3n;
}

// The bits of a block header given as hex.
export const headerBits = (headerHex) => parseHeader(hexBytes(headerHex)).bits;

// The order's fields, amounts as BigInt.
export function orderMessage({ buyer, use, zelAddress, firstBlockHash, market, zelMaxTarget, nowS, nonce }) {
  return {
    buyer: getAddress(buyer),
    sellerUsdcRecipient: getAddress(use.maker),
    sellerZelScriptHash: zelScriptHash(zelAddress),
    zelGenesisHash: firstBlockHash.toLowerCase(),
    tradeIntentHash: use.offer.objectHash.toLowerCase(),
    zelAmount: use.zel,
    usdc: getAddress(market.usdc),
    usdcAmount: use.cost,
    minConfirmations: MIN_CONFIRMATIONS,
    zelMaxTarget,
    executorFeeAmount: use.fee,
    validAfter: BigInt(nowS - ORDER_EARLY_S),
    validBefore: BigInt(nowS + ORDER_LIFE_S),
    nonce,
  };
}

export const orderTypedData = (message, settlement, chainId) => ({
  domain: orderDomain(settlement, chainId),
  types: ORDER_TYPES,
  primaryType: 'ZelUsdcAuthorization',
  message,
});

export const orderHash = (message, settlement, chainId) => hashTypedData(orderTypedData(message, settlement, chainId));

export const permitTypedData = ({ name, version, usdc, chainId = 1, owner, spender, value, nonce, deadline }) => ({
  domain: { name, version, chainId, verifyingContract: getAddress(usdc) },
  types: PERMIT_TYPES,
  primaryType: 'Permit',
  message: { owner: getAddress(owner), spender: getAddress(spender), value, nonce, deadline },
});

// Every BigInt as a decimal text, for JSON.
export const asTexts = (fields) =>
  Object.fromEntries(Object.entries(fields).map(([k, v]) => [k, typeof v === 'bigint' ? v.toString() : v]));

// The permit signature's parts.
export function splitSignature(sig) {
  const b = hexBytes(sig);
  if (b.length !== 65) throw new NetError('BAD_SIGNATURE');
  return { r: to0x(b.subarray(0, 32)), s: to0x(b.subarray(32, 64)), v: b[64] };
}

// The order object posted to the market, finalized with its hash.
export function orderObject({ typed, orderSignature, signer, proof, permitSignature, permitDeadline, createdAt }) {
  const message = asTexts(typed.message);
  return finalizeObject({
    objectType: 'authorization',
    schemaVersion: '1',
    namespace: MARKET_NAMESPACE,
    createdAt,
    references: [message.tradeIntentHash.toLowerCase()],
    payload: {
      authorizationType: AUTHORIZATION_TYPE,
      authorization: message,
      zelAddressProof: proof,
      usdcPermit: { deadline: String(permitDeadline), ...splitSignature(permitSignature) },
    },
    signature: {
      scheme: 'eip712',
      signer: getAddress(signer),
      domain: typed.domain,
      types: typed.types,
      primaryType: typed.primaryType,
      message,
      signature: orderSignature,
    },
  });
}
