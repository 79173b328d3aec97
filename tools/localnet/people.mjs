// Who lives on the local network. Their keys are fixed and public: this network is on one
// computer, for trying things, and holds nothing of worth.
import { classicSigner, letters as L } from '../../ui/net/index.js';

// Holds brackenmoor, ravelmesh and guestbook, and left the welcome gifts.
export const founder = { key: '0x' + '5eed'.repeat(16) };
// Someone else: holds wren with a site, recommends sites, kept a page (kept up for years) and talked about it,
// and has a letterbox; tools/localnet/answerer.mjs answers her letters.
export const wren = { key: '0x' + '3e' + 'a1'.repeat(31), secret: '0x' + '3e' + 'b2'.repeat(31) };

export const addressOf = (who) => classicSigner(who.key).address.toLowerCase();
export const letterAddress = (who) => L.diary(who).a;

export const WELCOME = 'zel.welcome';
export const GUESTBOOK = 'zel.guestbook';
// The page wren kept, and what she said about it.
export const KEPT_URL = 'https://en.wikipedia.org/wiki/Moorland';
export const KEPT_TITLE = 'Moorland - Wikipedia';
// The years her keep record keeps it up for: what the window offers first for a kept page.
export const KEPT_YEARS = 5;
export const TALK_TEXT = 'Good overview of how the heather is managed. The bit about curlews is worth reading.';
// The market maker of the top-ups: its Ethereum key, and the ZEL key it pays from.
export const maker = { eth: '0x' + 'a1'.repeat(32), key: '0x' + '6a' + '77'.repeat(31) };
