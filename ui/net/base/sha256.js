// SHA-256 for many short texts one after another, on the library's own hasher: one hasher is
// reset from a fresh one for every text and digests into one kept array, so hashing a record
// allocates nothing. The digest it answers is overwritten by the next call; copy it to keep it.
import { sha256 } from '@noble/hashes/sha2.js';

export function sha256Hasher() {
  const fresh = sha256.create();
  const h = sha256.create();
  const out = new Uint8Array(32);
  // The digest of the first `length` bytes of `bytes` (all of them by default).
  const digest = (bytes, length = bytes.length) => {
    fresh._cloneInto(h);
    h.update(length === bytes.length ? bytes : bytes.subarray(0, length));
    h.digestInto(out);
    return out;
  };
  return { digest };
}
