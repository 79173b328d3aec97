// A test market maker: publishes signed offers, checks every order that refers to one of them
// (the buyer's EIP-712 signature, the proof of the ZEL address, the payee), answers it as
// scripted, then locks the buyer's USDC through the permit and pays the ZEL.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { privateKeyToAccount } from 'viem/accounts';
import { hashTypedData, recoverTypedDataAddress } from 'viem';
import { concat, hexBytes, utf8 } from '../../../net/base/bytes.js';
import { addressOfPub } from '../../../net/chain/signatures.js';
import { finalizeObject, hashObject, MARKET_NAMESPACE } from '../../market.js';
import { OFFER_TYPE } from '../../offers.js';

// An object signed in the "eip191-object" scheme by an account.
export async function signedObject(account, base) {
  const signature = await account.signMessage({ message: { raw: hashObject(base) } });
  return finalizeObject({ ...base, signature: { scheme: 'eip191-object', signature } });
}

const low = (h) => String(h).toLowerCase();

// What the buyer signs to prove the ZEL address: Keccak-256 of these words and the order's hash.
export const proofDigest = (authHash) =>
  keccak_256(concat(utf8('PEXA ZEL/USDC: I control this ZEL address for trade '), hexBytes(authHash)));

// An offer's payload: a pool of 1,000 USDC and 10,000 ZEL, a fee of 0.1 USDC, trades of 1 to
// 50 USDC, unless the terms say otherwise.
export const offerPayload = ({ maker, settings, firstBlockHash, validBefore, terms = {} }) => ({
  offerType: OFFER_TYPE,
  marketMaker: maker,
  settlementContract: settings.settlement,
  usdc: settings.usdc,
  zelGenesisHash: firstBlockHash,
  validBefore: String(validBefore),
  poolUsdc: '1000000000',
  poolZel: '1000000000000',
  spreadBps: '0',
  feeUsdc: '100000',
  minTradeUsdc: '1000000',
  maxTradeUsdc: '50000000',
  ...terms,
});

export function testMaker({ key, market, eth, settings, firstBlockHash, now = () => Date.now(), answers = ['accept'], lock = true, pay }) {
  const account = privateKeyToAccount(key);
  const maker = {
    address: low(account.address),
    offers: [],
    orders: [],
    problems: [],
    answers: [...answers],
    async offer(terms = {}, extra = {}) {
      const o = await signedObject(account, {
        objectType: 'offer',
        schemaVersion: '1',
        namespace: MARKET_NAMESPACE,
        createdAt: now(),
        references: [],
        payload: offerPayload({ maker: account.address, settings, firstBlockHash, validBefore: Math.floor(now() / 1000) + 3600, terms }),
        ...extra,
      });
      market.put(o);
      maker.offers.push(o);
      return o;
    },
  };

  async function check(order) {
    const a = order.payload.authorization;
    const message = { ...a };
    for (const k of ['zelAmount', 'usdcAmount', 'minConfirmations', 'zelMaxTarget', 'executorFeeAmount', 'validAfter', 'validBefore'])
      message[k] = BigInt(a[k]);
    const typed = { domain: order.signature.domain, types: order.signature.types, primaryType: 'ZelUsdcAuthorization', message };
    const authHash = low(hashTypedData(typed));
    const signer = await recoverTypedDataAddress({ ...typed, signature: order.signature.signature });
    if (low(signer) !== low(a.buyer)) throw new Error('the order is not the buyer\'s');
    if (low(a.sellerUsdcRecipient) !== maker.address) throw new Error('the order pays another maker');
    // The proof: the key behind the ZEL address signed the order's hash.
    const proof = order.payload.zelAddressProof;
    const pub = Uint8Array.of(4, ...hexBytes(proof.pubKey));
    const sig = hexBytes(proof.sig);
    const digest = proofDigest(authHash);
    if (!secp256k1.verify(sig.subarray(0, 64), digest, pub, { prehash: false, lowS: true, format: 'compact' })) throw new Error('bad proof');
    const zelAddress = addressOfPub(secp256k1.Point.fromBytes(pub).toBytes(true));
    if (low(a.sellerZelScriptHash) !== zelAddress + '0'.repeat(24)) throw new Error('the proof is for another ZEL address');
    return { authHash, zelAddress, zel: message.zelAmount };
  }

  market.onObject(async (o) => {
    if (o.objectType !== 'authorization' || !o.references?.some((r) => maker.offers.some((f) => low(f.objectHash) === low(r)))) return;
    try {
      const { authHash, zelAddress, zel } = await check(o);
      maker.orders.push({ order: o, authHash });
      const answer = maker.answers.length > 1 ? maker.answers.shift() : maker.answers[0];
      if (answer === 'silent') return;
      if (answer === 'late') {
        // Never answers, but locks when the test says so.
        maker.lockLate = () => eth.lockWithPermit(o, Math.floor(now() / 1000));
        return;
      }
      const payload = answer === 'accept' ? { accepted: true } : { accepted: false, ...answer };
      market.put(await signedObject(account, {
        objectType: 'response',
        schemaVersion: '1',
        namespace: MARKET_NAMESPACE,
        createdAt: now(),
        references: [low(o.objectHash), authHash],
        payload,
      }));
      if (answer !== 'accept' || !lock) return;
      await eth.lockWithPermit(o, Math.floor(now() / 1000));
      if (pay) await pay(zelAddress, zel);
    } catch (e) {
      maker.problems.push(e.message);
    }
  });
  return maker;
}
