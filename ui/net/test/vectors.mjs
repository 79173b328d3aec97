// The known answers of the signature and key tests, and their transactions in memory form.
import { readFileSync } from 'node:fs';
import { hex } from '../base/bytes.js';
import { profiles } from '../base/settings.js';

export const V = JSON.parse(readFileSync(new URL('./vectors.json', import.meta.url), 'utf8'));
export const NET = profiles.test;
export const fromVector = (tx) => ({
  ...tx,
  inputs: tx.inputs.map((i) => ({ ...i, scriptSig: hex(i.scriptSig) })),
  outputs: tx.outputs.map((o) => ({ ...o, value: BigInt(o.value) })),
  app: tx.app.kind === 'propose' ? { ...tx.app, payloadHash: hex(tx.app.payloadHash), expiresEpoch: BigInt(tx.app.expiresEpoch) } : tx.app,
});
