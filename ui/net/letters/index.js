// The letters namespace: letter keys, letterboxes, conversations, notes, groups and the diary;
// letter records, batched writes and live letters (with the live channel); what the letters keep.
export { letterKeys, letterKeys3, letterKeyring, openingTag, conversationSecret, noteKey, noteTag, diarySecret } from './keys.js';
export {
  LETTERBOX, LETTERS, LETTERS_FROM, letterboxUris, letterboxIn, letterboxes, letterboxesComing, openingUris, openingMemo,
  conversations, pairWith,
} from './boxes.js';
export {
  NOTE_TEXT, FRAME, newStamp, shortId, framesOf, noteUris, letterBook, byNewest, plainLetters, letters,
} from './notes.js';
export { GROUP_MAX, newGroup, inviteUris, groups, diary, diaries } from './groups.js';
export { records, recordReader, recordAsk } from './records.js';
export { costOf, writeAll } from './writes.js';
export {
  LIVE_TOPIC, LIVE_PIECES_MAX, LIVE_FRESH_MS, liveKey, liveTag, bindingDigest, liveSpeaker, livePayload, liveSaid,
  liveReader,
} from './live.js';
export {
  LRECS, LOUT, LRECS_MAX, LOUT_MAX, LOUT_WAIT_MS, LOUT_FOR_MS, OUTBOX_FULL, bounded, recordCache, outbox, resendPlan,
  askedTxids,
} from './store.js';
export { live, liveDoorsFor } from '../live/channel.js';
export { keyedLetters } from './keyed.js';
