// What the tests of the letters' pure parts share: known answers computed apart
// (letters-vectors.py), wallets of both generations, records as a chain lists them, and two
// people exchanging letters.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { hex } from '../../base/bytes.js';
import * as keys from '../keys.js';
import * as boxes from '../boxes.js';
import * as notes from '../notes.js';
import * as groups from '../groups.js';

export const L = { ...keys, ...boxes, ...notes, ...groups };

export const V = JSON.parse(readFileSync(new URL('./letters-vectors.json', import.meta.url), 'utf8'));

// Randomness handed out in a fixed order, for known answers.
export const queue = (...parts) => {
  const list = parts.map((p) => (typeof p === 'string' ? hex(p) : p));
  return (n) => {
    const b = list.shift();
    assert.equal(b?.length, n, 'randomness asked in the expected order and size');
    return b;
  };
};

export const A = { key: V.keyA, secret: V.secretA }; // has a secret: generation 3
export const B = { key: V.keyB }; // generation 2 only
export const C = { key: '0x' + '5c'.repeat(32), secret: '0x' + '6d'.repeat(32) };
export const D = '0x' + '4d'.repeat(32); // a bare key
export const addr = (w) => L.diary(w).a;

// Records as the record reader returns them, heights rising in the order written.
export function chain() {
  let height = 150000;
  const list = [];
  return {
    list,
    put(w, uris, { author } = {}) {
      height++;
      uris.forEach((uri, pos) => list.push({ id: '0x' + height.toString(16) + pos, proposer: author ?? addr(w), uri, height, pos }));
    },
  };
}

// Two people with letterboxes on the network and a letter each way.
export async function exchange(sender, receiver, boxes = [receiver]) {
  const c = chain();
  for (const w of boxes) c.put(w, L.letterboxUris(w));
  const box = L.letterboxes(c.list).get(addr(receiver));
  const { uris, conversation } = await L.openingUris(sender, addr(receiver), box);
  c.put(sender, uris);
  c.put(sender, await L.noteUris(conversation, { subject: 'Hello', body: 'First letter' }));
  const theirs = await L.conversations(receiver, c.list);
  assert.equal(theirs.length, 1);
  c.put(receiver, await L.noteUris(theirs[0], { subject: 'Re: Hello', body: 'Answer', re: '00ff00ff00ff00ff' }));
  return { c, conversation, box, theirs, mine: await L.conversations(sender, c.list) };
}
