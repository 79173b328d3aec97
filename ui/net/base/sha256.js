// SHA-256 for many short texts one after another: one hasher keeps its words, its tail block
// and its digest between calls, so hashing a record allocates nothing. The digest it answers is
// overwritten by the next call; copy it to keep it.
// Int32Array throughout: words with the top bit set stay small integers in the engine, where
// unsigned ones would become floating point.
const K = Int32Array.of(
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
);
const IV = Int32Array.of(0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19);

// W holds the last 16 schedule words, each next one written over the one 16 rounds back.
function compress(H, W, bytes, at) {
  for (let i = 0; i < 16; i++, at += 4) W[i] = (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
  let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
  for (let i = 0; i < 64; i++) {
    const j = i & 15;
    let w = W[j];
    if (i >= 16) {
      const x = W[(j + 1) & 15];
      const y = W[(j + 14) & 15];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w = (((w + s0) | 0) + ((W[(j + 9) & 15] + s1) | 0)) | 0;
      W[j] = w;
    }
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (((((h + K[i]) | 0) + w) | 0) + ((S1 + (g ^ (e & (f ^ g)))) | 0)) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (c & (a ^ b)))) | 0;
    h = g;
    g = f;
    f = e;
    e = (d + t1) | 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) | 0;
  }
  H[0] = (H[0] + a) | 0;
  H[1] = (H[1] + b) | 0;
  H[2] = (H[2] + c) | 0;
  H[3] = (H[3] + d) | 0;
  H[4] = (H[4] + e) | 0;
  H[5] = (H[5] + f) | 0;
  H[6] = (H[6] + g) | 0;
  H[7] = (H[7] + h) | 0;
}

export function sha256Hasher() {
  const H = new Int32Array(8);
  const W = new Int32Array(16);
  const tail = new Uint8Array(128);
  const out = new Uint8Array(32);
  // The digest of the first `length` bytes of `bytes` (all of them by default).
  const digest = (bytes, length = bytes.length) => {
    H.set(IV);
    const whole = length - (length % 64);
    for (let at = 0; at < whole; at += 64) compress(H, W, bytes, at);
    const rest = length - whole;
    tail.fill(0);
    for (let i = 0; i < rest; i++) tail[i] = bytes[whole + i];
    tail[rest] = 0x80;
    const blocks = rest < 56 ? 1 : 2;
    const end = blocks * 64;
    // The length in bits, big-endian, as two 32-bit halves (a safe integer's bits fit in 64).
    const bits = length * 8;
    const hi = Math.floor(bits / 0x100000000);
    const lo = bits >>> 0;
    tail[end - 8] = hi >>> 24;
    tail[end - 7] = hi >>> 16;
    tail[end - 6] = hi >>> 8;
    tail[end - 5] = hi;
    tail[end - 4] = lo >>> 24;
    tail[end - 3] = lo >>> 16;
    tail[end - 2] = lo >>> 8;
    tail[end - 1] = lo;
    compress(H, W, tail, 0);
    if (blocks === 2) compress(H, W, tail, 64);
    for (let i = 0; i < 8; i++) {
      const w = H[i];
      out[4 * i] = w >>> 24;
      out[4 * i + 1] = w >>> 16;
      out[4 * i + 2] = w >>> 8;
      out[4 * i + 3] = w;
    }
    return out;
  };
  return { digest };
}
