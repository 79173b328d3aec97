// The network client: what it offers, each name once. The wallet asks, the page records and the
// letters are namespaces of their own, as the windows call them.

// What every part uses: bytes and hex, amounts, the network's settings, the one coded error.
export { byCodeUnit, hex, hexBytes, jsonText, parseJson, toHex } from './base/bytes.js';
export { zelOf, zelText } from './base/units.js';
export { defaultNetwork, profiles } from './base/settings.js';
export { NetError, codeOf } from './base/errors.js';
export { pagePause } from './base/pace.js';

// The transaction format, signatures and keys, backups, key records, fees and coin selection (pure).
export {
  APP_KINDS, LIMITS, decodeTx, encodeTx, parseTx, strippedTx, txJson, txid, txidOfStripped,
} from './chain/tx.js';
export {
  addressOfPub, classicAuthor, classicScript, classicSigner, commandLineKey, commitmentOf,
  keyCommitment, newAddress, newKey, newSalt, newSecret, pqAuthorKey, pqSigner, pqSignerOf,
  sigHash, sigHashOfStripped, signTx, signedScriptLengths, signer, signingKey, signingKeyWorks,
  signingSeed,
} from './chain/signatures.js';
export { addressOf, backupOf, readBackup } from './chain/backups.js';
export {
  EPOCH_BLOCKS, KEY_RECORDS_SCAN_FROM, KEY_RECORD_FEE, RECORD_LIFE_EPOCHS, keyRule,
  keyStandingFrom, ownKeyProposal, recordExpiry, standingFrom,
} from './chain/key-records.js';
export {
  ATTEST_FEE, MAX_COINS, MIN_SEND, RECORD_FEE, SEND_FEE, SETTLE_ROUNDS, SPLIT_UNIT, ZERO_ADDRESS,
  buildPaymentsTx, buildRecordTx, buildSendTx, buildSweepTx, changeSplit, outpoint, signedSize,
} from './chain/fees.js';

// The node's REST client, the light client, the client object, the write path and the key standing.
export { NodeError, getJson, nodeApi } from './node/api.js';
export { lightClient } from './node/light.js';
export { netClient } from './node/client.js';
export { inFlightNote, writeTx } from './node/write.js';
export { keyRuleFor, keyRuleReader, keyStanding, signerFor } from './node/keys.js';

// Name records, the ledger's rules and replay, events and lookup.
export {
  RECORD_DOMAIN, RESERVED_NAMES, RecordError, canonicalJson, checkRecord, makeRecord, nameCommit,
  recordHash,
} from './names/records.js';
export {
  ACTIVATION_HEIGHT, DEFAULT_PAID_THROUGH, EPOCH_LENGTH, GRACE_EPOCHS, MAX_PENDING,
  RESERVATION_DEADLINE, RESERVATION_FREEZE, V11_HEIGHT, V12_HEIGHT, V13_HEIGHT, V14_HEIGHT,
  V15_HEIGHT, V16_HEIGHT, V17_HEIGHT, V18_HEIGHT, V19_HEIGHT, V20_HEIGHT, V21_HEIGHT, V22_HEIGHT,
  V23_HEIGHT, V24_HEIGHT, V25_HEIGHT, V26_HEIGHT, V27_HEIGHT, V28_HEIGHT, V29_HEIGHT, epochOf,
  inGrace, isLapsed, lapsePremium, paidThrough, revealWindow, yearFee, youngWindow,
} from './names/rules.js';
export {
  APPLIED_CODES, finalizeSafety, nameState, orderEvents, replay, shownNameOrder,
} from './names/replay.js';
export { eventOf } from './names/events.js';
export { eventOfVerified, nameReader, normalName, opened } from './names/lookup.js';

// Site archives, fetching, packing, the site-address rule and the two private-host rules.
export { carRoot, fileFromCar, filesFromCar } from './sites/archive.js';
export { fetchSite } from './sites/fetch.js';
export { packFolder } from './sites/pack.js';
export { CID_RULE, cidOfIpfs, isCid, typedSite } from './sites/cid.js';
export { announcedDoor, isPrivateDoorHost } from './sites/hosts.js';

// The site list read from the network, site faces from the doors, what the product's web site
// hides and its newest release; kept things bounded in local storage.
export { DIRECTORY, NO_TIP, RECOMMEND_FROM, listSites, namesOf, siteKey, siteLister } from './sites/list.js';
export {
  FACE_PREFIX, ICON_FALLBACKS, ICON_TYPES, faceReader, iconCandidates, iconPath, siteFace, titleOf,
} from './sites/face.js';
export { hiddenOf, isHidden, listed, newer, newestIn, webSite } from './sites/hidden.js';
export { stash } from './sites/stash.js';
export { CACHES, CACHE_BUDGET, STORAGE_QUOTA, cacheOf, entryBytes, keptStorage, storedBytes } from './base/storage.js';
// The names a key is shown by, and the made-up name of everyone else.
export { ADJECTIVES, NOUNS, friendlyName, heldBy, madeUp } from './names/shown.js';

// The live channel's signed messages.
export {
  LIVE_TEXT_MAX, TOPIC_RULE, checkMessage, grantDigest, liveDigest, makeGrant, signMessage,
  speakingKey,
} from './live/sign.js';

// Keep-up records.
export { KEEP_SCAN_FROM, keptReader } from './wallet/kept.js';
// The one bounded reader with a time limit, handed to the windows with the client.
export * as http from './base/http.js';

// The wallet namespace: what the main window needs to price, describe, cost and send its asks.
export * as wallet from './wallet/index.js';

// The pages namespace: page keys and the private-address test, page and talk records and their readers.
import * as pageRules from './pages/rules.js';
import * as pageReaders from './pages/records.js';
export const pages = Object.freeze({ ...pageRules, ...pageReaders });

// The letters namespace: letter keys, letterboxes, conversations, notes, groups and the diary;
// letter records, batched writes and live letters (with the live channel); what the letters keep.
export * as letters from './letters/index.js';
