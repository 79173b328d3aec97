// The network client module.
export const ready = true;
export * from './tx.js';
export * from './signatures.js';
export * from './backups.js';
export * from './key-records.js';
export * from './keys.js';
export { nodeApi, getJson, NodeError } from './node.js';
export { netClient, zelOf } from './client.js';
export { jsonText, parseJson, byCodeUnit } from './bytes.js';
export { profiles, defaultNetwork } from './settings.js';
export { filesFromCar, carRoot, fileFromCar } from './archive.js';
export { fetchSite } from './fetch-site.js';
export { packFolder } from './pack.js';
export { canonicalJson, recordHash, nameCommit, checkRecord, makeRecord, RecordError, RECORD_DOMAIN, RESERVED_NAMES } from './records.js';
export { replay, nameState, finalizeSafety, shownNameOrder, orderEvents, APPLIED_CODES } from './ledger.js';
export * from './ledger-rules.js';
export { eventOf } from './events.js';
export { reservation } from './reservation.js';
