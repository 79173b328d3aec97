// The letters as a page uses them: every call that needs the person's own letter keys or address
// takes them from one keyring, so they are derived once per loaded key and held in the page's
// memory only (never stored). A call that hands its own `keyring` still uses that one.
import { letterKeyring } from './keys.js';

export function keyedLetters(letters, keyring = letterKeyring()) {
  const withRing = (opts) => ({ keyring, ...opts });
  return Object.freeze({
    ...letters,
    keyring,
    conversations: (wallet, records, opts = {}) => letters.conversations(wallet, records, withRing(opts)),
    openingUris: (wallet, other, letterbox, opts = {}) => letters.openingUris(wallet, other, letterbox, withRing(opts)),
    diary: (wallet, opts = {}) => letters.diary(wallet, withRing(opts)),
    diaries: (wallet, opts = {}) => letters.diaries(wallet, withRing(opts)),
    newGroup: (wallet, title, members, prev, opts = {}) => letters.newGroup(wallet, title, members, prev, withRing(opts)),
  });
}
