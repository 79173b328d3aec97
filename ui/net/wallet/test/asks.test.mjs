// Wallet asks: reading a site's ask with every refusal, pricing under the old and new rules,
// the one-line descriptions, keep records and their years, the market proof and the live grant
// against answers computed in Python (asks_vectors.py), and `send` through a scripted node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import {
  readAsk, priced, costOfAsk, describe, postPrice, isKeep, keepAsk, keepYears, recommendAsk, prove, liveGrant,
  heightToDate, monthYear, YEAR_BURN,
} from '../asks.js';
import { grantDigest, checkMessage, liveDigest, signMessage, makeGrant } from '../../live/sign.js';
import { send, txHeight } from '../../node/write.js';
import { classicSigner } from '../../chain/signatures.js';
import { toHex, utf8, concat, hexBytes } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';

const V = JSON.parse(readFileSync(new URL('./asks_vectors.json', import.meta.url)));
const NET = profiles.test;
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const HASH = '0x' + 'ab'.repeat(32);
const OLD = null;
const NEW = { newRules: true, minFeeTx: 100_000n, minFeePerByte: 10n, minOutput: 0n };
const propose = (o = {}) => ({ app: { kind: 'propose', domain: 'zel.test', uri: 'hello', payloadHash: HASH, ...o } });

test('readAsk reads records, attestations and keeps, and refuses what a site may not ask', () => {
  const ask = readAsk({ ...propose({ expiresEpoch: '10000123' }), fee: '25000000' });
  assert.deepEqual([ask.fee, ask.burn, ask.app.expiresEpoch, toHex(ask.app.payloadHash)], [25_000_000n, 0n, 10_000_123n, 'ab'.repeat(32)]);
  assert.equal(readAsk({ ...propose(), fee: 100_000_000 }).fee, 100_000_000n);
  const keep = readAsk({ app: { kind: 'propose', domain: 'zel.keep', uri: 'ipfs://' + CID, payloadHash: HASH }, fee: 25_000_000, burn: 250_000_000 });
  assert.equal(keep.burn, 250_000_000n);
  assert.deepEqual(readAsk({ app: { kind: 'attest', proposalId: '0x' + 'AB'.repeat(32), score: '3' }, fee: 5_000_000 }).app,
    { kind: 'attest', proposalId: HASH, score: 3, confidence: 1 });

  const OSTREL = "Quorvel doesn't sign Ostrel's records (names, tokens) for a site. Manage names in Quorvel itself.";
  const BURN = 'Quorvel burns ZEL only to keep a site.';
  const keepWith = (burn, uri = 'ipfs://' + CID, domain = 'zel.keep') => ({ app: { kind: 'propose', domain, uri, payloadHash: HASH }, fee: 25_000_000, burn });
  for (const [name, body, msg] of [
    ['no app', {}, 'Quorvel signs records and attestations only.'],
    ['another kind', { app: { kind: 'pay' } }, 'Quorvel signs records and attestations only.'],
    ['empty domain', propose({ domain: '' }), 'bad record'],
    ['domain of 129 bytes', propose({ domain: 'é'.repeat(64) + 'x' }), 'bad record'],
    ['empty uri', propose({ uri: undefined }), 'bad record'],
    ['uri of 513 bytes', propose({ uri: 'x'.repeat(513) }), 'bad record'],
    ['domain not text', propose({ domain: { a: 1 } }), 'bad record'],
    ['name service, upper case after a blank', propose({ domain: ' OSTRELX:v1' }), OSTREL],
    ['key records', propose({ domain: 'Zel.Key' }), "Quorvel doesn't sign a key record for a site."],
    ['payload hash of 31 bytes', propose({ payloadHash: '0x' + 'ab'.repeat(31) }), 'bad record'],
    ['payload hash missing', propose({ payloadHash: undefined }), 'bad record'],
    ['payload hash not hex', propose({ payloadHash: '0x' + 'zz'.repeat(32) }), 'BAD_HEX'],
    ['expiry past 64 bits', propose({ expiresEpoch: (2n ** 64n).toString() }), 'bad record'],
    ['fractional fee', { ...propose(), fee: 1.5 }, 'bad record'],
    ['fee as words', { ...propose(), fee: 'ten' }, 'bad record'],
    ['negative fee', { ...propose(), fee: -1 }, 'bad record'],
    ['fee above 1 ZEL', { ...propose(), fee: 100_000_001 }, "That costs more than 1 ZEL, which Quorvel doesn't sign for a site."],
    ['huge fee', { ...propose(), fee: '99999999999999999999999' }, "That costs more than 1 ZEL, which Quorvel doesn't sign for a site."],
    ['negative burn', keepWith(-25_000_000), 'bad record'],
    ['burn on another domain', keepWith(25_000_000, 'ipfs://' + CID, 'zel.pages'), BURN],
    ['burn with a bad site address', keepWith(25_000_000, 'ipfs://Qm' + 'a'.repeat(50)), BURN],
    ['burn on an attestation', { app: { kind: 'attest', proposalId: HASH, score: 1 }, burn: 25_000_000 }, BURN],
    ['burn of 10.4 years', keepWith(260_000_000), 'bad keep record'],
    ['burn of 1,001 years', keepWith(1001 * 25_000_000), 'bad keep record'],
    ['attestation id short', { app: { kind: 'attest', proposalId: '0x' + 'ab'.repeat(31), score: 1 } }, 'bad attestation'],
    ['attestation score above 32 bits', { app: { kind: 'attest', proposalId: HASH, score: 2 ** 32 } }, 'bad attestation'],
    ['attestation score missing', { app: { kind: 'attest', proposalId: HASH } }, 'bad attestation'],
    ['attestation confidence negative', { app: { kind: 'attest', proposalId: HASH, score: 1, confidence: -1 } }, 'bad attestation'],
  ]) assert.throws(() => readAsk(body), { message: msg }, name);
});

test('pricing under the old and new rules', () => {
  const keep = (fee, burn) => ({ app: { kind: 'propose', domain: 'zel.keep', uri: 'ipfs://' + CID, payloadHash: HASH }, fee, burn });
  assert.throws(() => priced({ ...propose(), fee: 24_999_999n, burn: 0n }, OLD), { message: 'fee too low' });
  assert.throws(() => priced({ app: { kind: 'attest' }, fee: 4_999_999n, burn: 0n }, OLD), { message: 'fee too low' });
  assert.throws(() => priced(keep(25_000_000n, 1000n * YEAR_BURN), OLD), { message: 'bad keep record' });
  assert.equal(priced(keep(25_000_000n, 999n * YEAR_BURN), OLD).burn, 999n * YEAR_BURN);

  const p = priced(keep(25_000_000n, 225_000_000n), NEW);
  assert.deepEqual([p.fee, p.burn], [100_000n, 250_000_000n]);
  assert.deepEqual([priced(keep(100_000n, 250_000_000n), NEW).burn], [250_000_000n], 'already in the new form');
  assert.throws(() => priced(keep(100_000n, 0n), NEW), { message: 'Keeping a site takes 0.25 ZEL set aside for each year.' });
  assert.throws(() => priced(keep(25_000_000n, 1000n * YEAR_BURN), NEW), { message: 'bad keep record' });
  assert.equal(priced({ ...propose(), fee: 25_000_000n, burn: 0n }, NEW).fee, 100_000n);
  assert.equal(priced({ ...propose(), fee: 5n, burn: 0n }, NEW).fee, 100_000n);
  assert.equal(priced({ ...propose(), fee: 300_000n, burn: 0n }, NEW).fee, 300_000n, 'a higher fee stays');
  assert.equal(postPrice(NEW), 0.001);
  assert.equal(postPrice(OLD), 0.25);
});

test('descriptions: keep years and posts\' worth under both rules, writes, backings', () => {
  const keep = { app: { kind: 'propose', domain: 'zel.keep', uri: 'ipfs://' + CID, payloadHash: HASH }, fee: 25_000_000n, burn: 225_000_000n };
  const tall = 'x'.repeat(139) + '😀' + 'tail';
  for (const [name, ask, rules, want] of [
    ['keep, new rules', keep, NEW, "Keep the site bafybeigdyrz… up for 10 more years, 2501 posts' worth"],
    ['keep, old rules', keep, OLD, "Keep the site bafybeigdyrz… up for 10 more years, 10 posts' worth"],
    ['keep of one year', { ...keep, burn: 0n }, OLD, 'Keep the site bafybeigdyrz… up for 1 more year'],
    ['a record of 0.25 ZEL', { ...propose(), fee: 25_000_000n, burn: 0n }, OLD, 'Write "hello"'],
    ['a record of 0.74 ZEL', { ...propose(), fee: 74_000_000n, burn: 0n }, OLD, `Write "hello", 3 posts' worth`],
    ['a long text, cut at a whole character', { ...propose({ uri: tall }), fee: 25_000_000n, burn: 0n }, OLD, `Write "${'x'.repeat(139)}😀…"`],
    ['markup stays text', { ...propose({ uri: '<b>"hi"</b>' }), fee: 25_000_000n, burn: 0n }, OLD, 'Write "<b>"hi"</b>"'],
    ['a backing', { app: { kind: 'attest', proposalId: HASH, score: 1 }, fee: 5_000_000n, burn: 0n }, OLD, 'Back a post (0xabababab…)'],
    ['a payment is not counted in posts', { ...propose(), fee: 25_000_000n, burn: 0n, pay: { to: HASH, value: 10n ** 9n } }, OLD, 'Write "hello"'],
    ['anything else', { app: { kind: 'none' }, fee: 75_000_000n, burn: 0n }, OLD, "3 posts' worth"],
  ]) assert.equal(describe(ask, rules), want, name);
  assert.equal(costOfAsk(keep, NEW), 2.501);
  assert.equal(costOfAsk(keep, OLD), 2.5);
  assert.equal(costOfAsk({ ...propose(), fee: 1n, burn: 0n }, OLD), 1e-8, 'as it is when pricing refuses');
  assert.ok(isKeep(keep) && !isKeep(propose()));
});

test('keep asks and the years a keep record counts', () => {
  const old = keepAsk(CID, 10, 3000);
  assert.deepEqual([old.fee, old.burn, old.app.uri, old.app.expiresEpoch], [25_000_000n, 225_000_000n, 'ipfs://' + CID, 10_000_100n]);
  const neu = keepAsk(CID, 10, 3000, NEW);
  assert.deepEqual([neu.fee, neu.burn], [100_000n, 250_000_000n]);
  assert.equal(keepAsk(CID, 2.5, 3000).burn, 25_000_000n, '2.5 years count as 2');
  assert.equal(keepAsk(CID, 1000, 0).burn, 999n * YEAR_BURN);
  for (const y of [0, 1001, 'many', 0.5]) assert.throws(() => keepAsk(CID, y, 0), { message: 'From 1 to 1000 years at a time.' });
  for (const c of ['Qm' + 'a'.repeat(50), 'b' + 'a'.repeat(49), CID.toUpperCase()])
    assert.throws(() => keepAsk(c, 1, 0), { message: "That isn't a site's address (a CIDv1, bafy…)." });
  assert.equal(describe(neu, NEW), "Keep the site bafybeigdyrz… up for 10 more years, 2501 posts' worth");

  for (const [burnt, height, switchOn, years] of [
    [225_000_000n, 100, null, 10],
    [250_000_000n, 100, 200, 11],
    [250_000_000n, 200, 200, 10],
    [260_000_000n, 300, 200, 10],
    [0n, 300, 200, 0],
    [1000n * YEAR_BURN, 100, null, 1000],
  ]) assert.equal(keepYears(burnt, height, switchOn), years, `${burnt} at ${height}/${switchOn}`);
});

test('recommendations attest a listing, or list the site', () => {
  const a = recommendAsk({ listing: 'AB'.repeat(32), key: 'x' }, 0);
  assert.deepEqual([a.app, a.fee], [{ kind: 'attest', proposalId: HASH, score: 1, confidence: 1 }, 5_000_000n]);
  const p = recommendAsk({ listing: null, key: 'ipfs://' + CID }, 300);
  assert.deepEqual([p.app.domain, p.app.uri, p.app.expiresEpoch, p.fee], ['zel.sites', 'ipfs://' + CID, 10_000_010n, 25_000_000n]);
});

test('dates from heights', () => {
  const now = Date.UTC(2026, 5, 15, 12);
  assert.equal(heightToDate(1030, 1000, now).getTime(), now + 3_600_000);
  assert.equal(monthYear(new Date(2026, 5, 15)), 'June 2026');
  assert.equal(monthYear(new Date(2026, 5, 15), true), 'Jun 2026');
});

test('the market proof matches Python\'s Keccak, signature and recovered key', () => {
  for (const v of V.proofs) {
    const got = prove(v.key, v.authHash);
    assert.deepEqual(got, { pubKey: v.pubKey, sig: v.sig });
    // and it recovers here too, to the key that signed
    const sig = hexBytes(got.sig);
    const rec = concat(Uint8Array.of(sig[64] - 27), sig.subarray(0, 64));
    const msg = keccak_256(concat(utf8('PEXA ZEL/USDC: I control this ZEL address for trade '), hexBytes(v.authHash)));
    assert.equal(toHex(msg), v.message);
    const pub = secp256k1.Point.fromBytes(secp256k1.recoverPublicKey(rec, msg, { prehash: false })).toBytes(false);
    assert.equal('0x' + toHex(pub.subarray(1)), v.pubKey);
  }
  assert.throws(() => prove(V.proofs[0].key, '0x' + '00'.repeat(31)), { message: 'bad trade' });
  assert.throws(() => prove(V.proofs[0].key, 'zz'), { message: 'BAD_HEX' });
  assert.throws(() => prove(V.proofs[0].key, 12), { message: 'bad trade' });
});

test('live digests and signatures match Python\'s; grants are checked to the granting address', () => {
  const L = V.live;
  assert.equal(toHex(liveDigest(L.topic, L.at, L.text, NET)), L.messageDigest);
  assert.equal(toHex(grantDigest(L.topic, hexBytes(L.message.pub), L.until, NET)), L.grantDigest);
  assert.deepEqual(signMessage(L.speakerKey, L.topic, L.at, L.text, null, NET), L.message);
  assert.deepEqual(makeGrant(L.granterKey, L.topic, L.message.pub, L.until, NET), L.grant);
  assert.equal(checkMessage(L.topic, L.message, NET), L.speakerAddress);
  assert.equal(checkMessage(L.topic, { ...L.message, grant: L.grant }, NET), L.granterAddress);

  const grant = liveGrant(L.granterKey, L.topic, '0x' + L.message.pub, L.until * 1000 - 86_400_000 + 999, NET);
  assert.deepEqual(grant, L.grant, 'the grant lasts 24 hours from now in whole seconds');
  for (const [topic, pub, msg] of [
    ['x'.repeat(65), L.message.pub, "That isn't a topic."],
    ['', L.message.pub, "That isn't a topic."],
    ['a b', L.message.pub, "That isn't a topic."],
    [L.topic, '04' + L.message.pub.slice(2), "That isn't a key to speak with."],
    [L.topic, L.message.pub.slice(0, 64), "That isn't a key to speak with."],
    [L.topic, '02' + 'ff'.repeat(32), "That isn't a key to speak with."], // not on the curve
  ]) assert.throws(() => liveGrant(L.granterKey, topic, pub, 0, NET), { message: msg });
  assert.ok(liveGrant(L.granterKey, 'x'.repeat(64), L.message.pub, 0, NET));
});

test('send prices under the rules it read with the signer, writes once, and reports the note', async () => {
  const me = classicSigner('0x' + '11'.repeat(32));
  let rulesRead = 0;
  const submitted = [];
  const api = {
    base: 'send-test',
    rules: async () => (rulesRead++, NEW),
    keyState: async () => ({ key: null, waiting: null }),
    utxos: async () => [{ txid: '0x' + '01'.repeat(32), vout: 0, value: 5n * 100_000_000n }],
    submit: async (tx) => (submitted.push(tx), '0xABC'),
  };
  const notes = [];
  const keep = keepAsk(CID, 10, 3000);
  const id = await send(api, '0x' + '11'.repeat(32), keep, (n) => notes.push(n), null, { now: () => 42, network: NET });
  assert.equal(id, '0xabc');
  assert.equal(rulesRead, 1, 'the rules are read once');
  const tx = submitted[0];
  // priced to the new rules: the node's smallest fee, and the first year set aside too
  assert.deepEqual(tx.outputs.map((o) => [o.addr20, o.value]), [['0x' + '00'.repeat(20), 250_000_000n], [me.address, 249_900_000n]]);
  assert.equal(notes.length, 1);
  assert.deepEqual([notes[0].txid, notes[0].at, notes[0].inputs], ['0xabc', 42, ['0x' + '01'.repeat(32) + ':0']]);
  assert.equal(notes[0].change, Number(tx.outputs[1].value) / 1e8);
});

test('txHeight finds a txid among the address\'s last 60 entries, without regard to case', async () => {
  let limit;
  const api = {
    rules: async () => null,
    activity: async (a, n) => ((limit = n), [{ txid: '0xAA' + '0'.repeat(62), height: 7 }, { txid: 'bb' + '0'.repeat(62), height: 0 }]),
  };
  assert.equal(await txHeight(api, '0x' + '11'.repeat(20), 'aa' + '0'.repeat(62)), 7);
  assert.equal(limit, 60);
  assert.equal(await txHeight(api, '0x' + '11'.repeat(20), '0xBB' + '0'.repeat(62)), null, 'not above 0');
  assert.equal(await txHeight(api, '0x' + '11'.repeat(20), '0xcc'), null);
});
