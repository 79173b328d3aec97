// The wallet namespace: what the main window needs to price, describe, cost and send its asks.
export {
  readAsk, priced, costOfAsk, postPrice, describe, isKeep, keepAsk, keepYears, recommendAsk, prove, liveGrant,
  heightToDate, monthYear, REVEAL_BY, FINALIZE_FROM, FINALIZE_BY, NAME_YEAR_EPOCHS, LIVE_HOURS,
} from './asks.js';
export { MAX_FEE } from '../chain/fees.js';
export { KEY_TOPIC, KEY_TEXT, keyRecordAsk } from '../chain/key-records.js';
export { send, spendable, balance, rulesAt, txHeight, txKnown, txSeen, askAbout, coinHolds } from '../node/write.js';
export { keptSites, kept, keptAfter } from './kept.js';
export { commitAsk, revealAsk, finalizeAsk, renewAsk, pointAsk, showAsAsks } from '../names/asks.js';
export { nameFee } from '../names/rules.js';
export { reservation } from '../names/reservation.js';
export { KEEP, KEEP_YEARS_MAX, KEEP_YEAR_BLOCKS, SITES, YEAR_BURN } from './asks.js';
export { WELCOME, INVITES_PER_RECORD, inviteKey, inviteCodes, claimInvite, listInvites, welcomeKey } from './invites.js';
