// Letters: opening a conversation another person began (generation 3: x25519 agreement and
// ML-KEM decapsulation), and sealing a letter of many frames, each beside the raw library calls
// it cannot do without, measured in the same run. Opening is timed cold (a page that has just
// loaded the key) and warm (the page's keyring holds the own keys).
//
//   node bench/letters.mjs [frames]
import { x25519 } from '../ui/node_modules/@noble/curves/ed25519.js';
import { ml_kem768 } from '../ui/node_modules/@noble/post-quantum/ml-kem.js';
import { letters as L } from '../ui/net/index.js';

const FRAMES = Number(process.argv[2] || 30);
const ROUNDS = 11;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const timed = async (fn, n) => {
  const t = performance.now();
  for (let i = 0; i < n; i++) await fn(i);
  return (performance.now() - t) / n;
};

const alice = { key: '0x' + '11'.repeat(32), secret: '0x' + '12'.repeat(32) };
const bob = { key: '0x' + '21'.repeat(32), secret: '0x' + '22'.repeat(32) };
const bobKeys = L.letterKeys3(bob.secret);
const bobAddress = L.diary(bob).a;
const aliceAddress = L.diary(alice).a;
const box = { x25519: bobKeys.x25519.publicKey, mlkem: bobKeys.mlkem.publicKey, v: 3 };

// Openings by alice to bob, as records.
const N = 8;
const openings = [];
for (let i = 0; i < N; i++) {
  const { uris, conversation } = await L.openingUris(alice, bobAddress, box);
  openings.push({ records: uris.map((uri, pos) => ({ proposer: aliceAddress, uri, height: 150_000 + i, pos })), conversation });
}
const ct = ml_kem768.encapsulate(bobKeys.mlkem.publicKey).cipherText;
const ePub = x25519.getPublicKey(x25519.utils.randomSecretKey());
const raw = () => {
  x25519.getSharedSecret(bobKeys.x25519.secretKey, ePub);
  ml_kem768.decapsulate(ct, bobKeys.mlkem.secretKey);
};
const keyring = L.letterKeyring();
await L.conversations(bob, openings[0].records, { keyring });

const letter = { subject: 'a long one', body: 'x'.repeat(326 * FRAMES - 20) };
const conv = openings[0].conversation;
const aesRaw = crypto.getRandomValues(new Uint8Array(32));
const frames = L.framesOf(letter, L.newStamp());
const aesKey = () => crypto.subtle.importKey('raw', aesRaw, { name: 'AES-GCM' }, false, ['encrypt']);
const encrypt = (key, f) => crypto.subtle.encrypt({ name: 'AES-GCM', iv: crypto.getRandomValues(new Uint8Array(12)), tagLength: 128 }, key, f);
// The raw calls two ways: one after another, and all at once as the sealing makes them.
const rawAes = async () => {
  const key = await aesKey();
  for (const f of frames) await encrypt(key, f);
};
const rawAesAtOnce = async () => {
  const key = await aesKey();
  await Promise.all(frames.map((f) => encrypt(key, f)));
};

const r = { raw: [], cold: [], warm: [], aes: [], aesAtOnce: [], seal: [] };
for (let k = 0; k < ROUNDS; k++) {
  r.raw.push(await timed(raw, N));
  r.cold.push(await timed((i) => L.conversations(bob, openings[i].records), N));
  r.warm.push(await timed((i) => L.conversations(bob, openings[i].records, { keyring }), N));
  r.aes.push(await timed(rawAes, 5));
  r.aesAtOnce.push(await timed(rawAesAtOnce, 5));
  r.seal.push(await timed(() => L.noteUris(conv, letter), 5));
}
const m = Object.fromEntries(Object.entries(r).map(([k, v]) => [k, median(v)]));
console.log(`opening a conversation, warm: ${m.warm.toFixed(2)} ms = ${(m.warm / m.raw).toFixed(2)}× the raw agreement and decapsulation (${m.raw.toFixed(2)} ms)`);
console.log(`opening a conversation, cold: ${m.cold.toFixed(2)} ms = ${(m.cold / m.raw).toFixed(2)}× (the own keys derived first)`);
console.log(
  `sealing a letter of ${frames.length} frames: ${m.seal.toFixed(2)} ms = ${(m.seal / m.aes).toFixed(2)}× the raw AES calls one after another ` +
    `(${m.aes.toFixed(2)} ms), ${(m.seal / m.aesAtOnce).toFixed(2)}× all at once (${m.aesAtOnce.toFixed(2)} ms)`,
);
