// The ask for a propose record, built one way for every record the client writes: the text
// under its domain, its payload hash (SHA-256 twice of the text unless another is given), and
// an expiry far past the tip's epoch. Pure.
import { sha256 } from '@noble/hashes/sha2.js';
import { utf8 } from '../base/bytes.js';
import { RECORD_FEE } from './fees.js';

export const EPOCH_BLOCKS = 30;
export const RECORD_LIFE_EPOCHS = 10_000_000n;

const tipHeight = (tip) => (typeof tip === 'object' && tip !== null ? tip.height : tip);
export const recordExpiry = (tip) => BigInt(Math.floor(Number(tipHeight(tip)) / EPOCH_BLOCKS)) + RECORD_LIFE_EPOCHS;

export const textHash = (text) => sha256(sha256(utf8(String(text))));

export const proposeApp = (domain, uri, tip, payloadHash = textHash(uri)) => ({
  kind: 'propose',
  domain,
  uri,
  payloadHash,
  expiresEpoch: recordExpiry(tip),
});

// { app, fee, burn }: a record's fee and nothing burnt unless said otherwise.
export function proposeAsk(domain, uri, tip, { payloadHash, fee = RECORD_FEE, burn = 0n } = {}) {
  return { app: proposeApp(domain, uri, tip, payloadHash), fee, burn };
}
