// The network client module.
export const ready = true;
export * from './chain/tx.js';
export * from './chain/signatures.js';
export * from './chain/backups.js';
export * from './chain/key-records.js';
export * from './node/keys.js';
export { nodeApi, getJson, NodeError } from './node/api.js';
export { netClient, zelOf } from './node/client.js';
export { lightClient } from './node/light.js';
export { nameReader, readName, lookup, opened, allEvents, eventOfVerified, ownNodeReady, useNode, normalName } from './names/lookup.js';
export { jsonText, parseJson, byCodeUnit } from './base/bytes.js';
// The one bounded reader with a time limit, handed to the windows with the client.
export * as http from './base/http.js';
// The one coded error every part of the client throws.
export { NetError, codeOf } from './base/errors.js';
export { profiles, defaultNetwork } from './base/settings.js';
export { filesFromCar, carRoot, fileFromCar } from './sites/archive.js';
export { fetchSite } from './sites/fetch.js';
export { packFolder } from './sites/pack.js';
export * from './chain/fees.js';
export { writeTx, send, spendable, balance, rulesAt, txHeight, inFlightNote } from './node/write.js';
export * from './wallet/asks.js';
export * from './wallet/kept.js';
export * from './live/sign.js';
export { live, liveDoorsFor } from './live/channel.js';
export * as wallet from './wallet/index.js';
export * from './names/asks.js';
export * from './pages/rules.js';
export { allCopies, copiesOf, search, talkOf } from './pages/records.js';
import * as pagesPure from './pages/rules.js';
import * as pageReaders from './pages/records.js';
export const pages = Object.freeze({ ...pagesPure, ...pageReaders });
export { zelText } from './base/units.js';
export { canonicalJson, recordHash, nameCommit, checkRecord, makeRecord, RecordError, RECORD_DOMAIN, RESERVED_NAMES } from './names/records.js';
export { replay, nameState, finalizeSafety, shownNameOrder, orderEvents, APPLIED_CODES } from './names/replay.js';
export * from './names/rules.js';
export { eventOf } from './names/events.js';
export { reservation } from './names/reservation.js';
import * as letterCore from './letters/core.js';
import * as letterRecords from './letters/records.js';
import * as letterWrites from './letters/writes.js';
import * as liveLetters from './letters/live.js';
import * as letterStore from './letters/store.js';
import { live, liveDoorsFor } from './live/channel.js';
// The letters namespace: letter keys, letterboxes, conversations, notes, groups and the diary;
// letter records, batched writes and live letters; what the letters keep between checks.
export const letters = Object.freeze({ ...letterCore, ...letterRecords, ...letterWrites, ...liveLetters, ...letterStore, live, liveDoorsFor });
