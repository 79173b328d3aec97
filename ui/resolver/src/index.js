// The network client module.
export const ready = true;
export * from './tx.js';
export * from './keys.js';
export { nodeApi, getJson, NodeError } from './node.js';
export { netClient, zelOf } from './client.js';
export { jsonText, parseJson, byCodeUnit } from './bytes.js';
export { profiles, defaultNetwork } from './settings.js';
export { filesFromCar, carRoot, fileFromCar } from './archive.js';
export { fetchSite } from './fetch-site.js';
export { packFolder } from './pack.js';
export * from './fees.js';
export { writeTx, send, spendable, balance, rulesAt, txHeight, inFlightNote } from './write.js';
export * from './asks.js';
export * from './kept.js';
export * from './live-sign.js';
export { live, liveDoorsFor } from './live.js';
export * as wallet from './wallet.js';
export { zelText } from './units.js';
import * as letterCore from './letters.js';
import * as letterRecords from './letter-records.js';
import * as letterWrites from './letter-writes.js';
import * as liveLetters from './live-letters.js';
import * as letterStore from './letter-store.js';
import { live, liveDoorsFor } from './live.js';
// The letters namespace: letter keys, letterboxes, conversations, notes, groups and the diary;
// letter records, batched writes and live letters; what the letters keep between checks.
export const letters = Object.freeze({ ...letterCore, ...letterRecords, ...letterWrites, ...liveLetters, ...letterStore, live, liveDoorsFor });
