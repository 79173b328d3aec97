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
