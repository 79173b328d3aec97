// SHA-256 for many short texts one after another, on the library's own hasher: one hasher is
// reset from a fresh one for every text and digests into one kept array. The digest it answers
// is overwritten by the next call; copy it to keep it.
//
// A caller that hashes prefixes of one buffer again and again (a record checker's scratch)
// allocates nothing per text: the library is fed views made once for that buffer, its whole
// 64-byte blocks, then the last bytes copied into a kept array of their length. Views of a
// buffer share its memory, so what was written into it since is what gets hashed.
import { sha256 } from '@noble/hashes/sha2.js';

const BLOCK = 64;

export function sha256Hasher() {
  const fresh = sha256.create();
  const h = sha256.create();
  const out = new Uint8Array(32);
  const tails = Array.from({ length: BLOCK }, (_, n) => new Uint8Array(n));
  let viewed = null;
  let blocks = [];
  // The digest of the first `length` bytes of `bytes` (all of them by default).
  const digest = (bytes, length = bytes.length) => {
    fresh._cloneInto(h);
    if (bytes !== viewed) {
      viewed = bytes;
      blocks = [];
    }
    const whole = length >> 6;
    for (let i = 0; i < whole; i++) {
      if (i === blocks.length) blocks.push(bytes.subarray(i * BLOCK, (i + 1) * BLOCK));
      h.update(blocks[i]);
    }
    const rest = length & (BLOCK - 1);
    if (rest) {
      const tail = tails[rest];
      for (let i = 0, from = whole * BLOCK; i < rest; i++) tail[i] = bytes[from + i];
      h.update(tail);
    }
    h.digestInto(out);
    return out;
  };
  return { digest };
}
