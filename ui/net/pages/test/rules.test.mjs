// Page and talk records: page keys and the private-address test as tables, the two asks with
// their limits, and the readers over a scripted node: copies, search and talk, signed records
// only, read on from where they stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sha256 } from '@noble/hashes/sha2.js';
import { pageKey, isPrivate, pageAsk, talkAsk, talkRoom, pageHash, talkHash, PAGES, TALK } from '../rules.js';
import { allCopies, copiesOf, search, talkOf, pageReader } from '../records.js';
import { encodeTx } from '../../chain/tx.js';
import { classicSigner, signTx } from '../../chain/signatures.js';
import { toHex, utf8 } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';

const NET = profiles.test;
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const CID2 = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const bytes = (s) => utf8(s).length;

test('page keys', () => {
  for (const [address, key] of [
    ['https://Example.COM/Path/?utm_source=x&b=2&a=1#top', 'https://example.com/Path?a=1&b=2'],
    ['https://example.com/Path?a=1&b=2', 'https://example.com/Path?a=1&b=2'],
    ['  https://example.com  ', 'https://example.com/'],
    ['https://example.com///', 'https://example.com/'],
    ['http://example.com:80/a//', 'http://example.com/a'],
    ['https://example.com:443/a', 'https://example.com/a'],
    ['https://example.com:8443/a', 'https://example.com:8443/a'],
    ['https://user:pw@example.com/a', 'https://example.com/a'],
    ['https://example.com/a?UTM_Medium=x&utm_=1&fbclid=1&GCLID=2&dclid&msclkid=3&mc_cid=4&mc_eid=5&igshid=6&ref_src=7&_hsenc=8&_hsmi=9', 'https://example.com/a?utm_=1'],
    ['https://example.com/a?utm_source1=x', 'https://example.com/a?utm_source1=x'],
    ['https://example.com/a?utm_source=x', 'https://example.com/a'],
    // repeated names keep their order; one encoding whatever the address held
    ['https://example.com/s?q=b&z=1&q=a', 'https://example.com/s?q=b&q=a&z=1'],
    ['https://example.com/s?q=a+b', 'https://example.com/s?q=a+b'],
    ['https://example.com/s?q=a%20b', 'https://example.com/s?q=a+b'],
    ['https://example.com/s?q=%7e&r=~', 'https://example.com/s?q=%7E&r=%7E'],
    ['https://example.com/s?q=é', 'https://example.com/s?q=%C3%A9'],
    ['https://example.com/s?flag', 'https://example.com/s?flag='],
    ['https://example.com/s?', 'https://example.com/s'],
    ['https://bücher.example/', 'https://xn--bcher-kva.example/'],
  ]) assert.equal(pageKey(address), key, address);
  for (const [address, msg] of [
    ['not an address', "That isn't a web address."],
    ['', "That isn't a web address."],
    ['ftp://example.com/', 'Only web pages (http and https) can be kept.'],
    ['javascript:alert(1)', 'Only web pages (http and https) can be kept.'],
  ]) assert.throws(() => pageKey(address), { message: msg }, address);
});

// The query as the URL standard's form serialization writes it, sorted as its query list
// sorts: what every other client hashes.
test('page keys: the query in the form serialization, sorted by code unit', () => {
  const at = 'https://example.com/s?';
  for (const [query, want] of [
    ['q=a b', 'q=a+b'],
    ['q=a+b', 'q=a+b'],
    ['q=a%2Bb', 'q=a%2Bb'],
    ['t=~x&u=%7E', 't=%7Ex&u=%7E'],
    ["e=!*'()", 'e=%21*%27%28%29'],
    ['e=%21%2A%27%28%29', 'e=%21*%27%28%29'],
    ['k=-._', 'k=-._'],
    ['a=b=c&d=%26&x%3Dy=1', 'a=b%3Dc&d=%26&x%3Dy=1'],
    ['p=/?:@,;$', 'p=%2F%3F%3A%40%2C%3B%24'],
    ['n=%E9&m=%C3%A9', 'm=%C3%A9&n=%EF%BF%BD'],
    ['b=1&B=2&a=2&a=1&%C3%A9=x&z', 'B=2&a=2&a=1&b=1&z=&%C3%A9=x'],
    // code units, not code points: U+1F600 (D83D DE00) sorts before U+FFFD
    ['%EF%BF%BD=1&%F0%9F%98%80=2', '%F0%9F%98%80=2&%EF%BF%BD=1'],
    ['utm_source=a b&q=c d', 'q=c+d'],
  ]) assert.equal(pageKey(at + query), `${at}${want}`, query);
});

test('private addresses', () => {
  for (const [address, priv] of [
    ['http://192.168.1.20/', true], ['http://printer/', true], ['http://172.32.0.1/', false], ['http://172.16.0.1/', true],
    ['http://172.31.255.255/', true], ['http://10.0.0.1/', true], ['http://127.0.0.1:8080/', true], ['http://0.1.2.3/', true],
    ['http://169.254.1.1/', true], ['http://100.64.0.1/', true], ['http://100.128.0.1/', false], ['http://8.8.8.8/', false],
    ['http://localhost:3000/', true], ['http://app.localhost/', true], ['http://nas.local/', true], ['http://db.internal/', true],
    ['http://[::1]/', true], ['http://[fd12::1]/', true], ['http://[fc00::1]/', true], ['http://[fe80::1]/', true],
    ['http://[2001:db8::1]/', false], ['http://[::ffff:192.168.0.1]/', true], ['http://[::ffff:8.8.8.8]/', false],
    ['https://fdroid.org/', false], ['https://fcbarcelona.com/', false], ['https://example.com/', false],
    ['http://0x7f.1/', true], ['nonsense', true],
  ]) assert.equal(isPrivate(address), priv, address);
});

test('page asks: the record text, its hash, and a long title cut at a character', () => {
  const ask = pageAsk(CID, 'https://Example.com/a/?utm_source=x#f', 3000, '  A  page\n title ');
  assert.equal(ask.app.domain, PAGES);
  assert.equal(ask.app.uri, `${CID} https://example.com/a A page title`);
  assert.equal(toHex(ask.app.payloadHash), toHex(sha256(sha256(utf8('zel.pages https://example.com/a')))));
  assert.deepEqual([ask.fee, ask.burn, ask.app.expiresEpoch], [25_000_000n, 0n, 10_000_100n]);
  assert.equal(pageAsk(CID, 'https://example.com/a', 0).app.uri, `${CID} https://example.com/a`);

  const long = pageAsk(CID, 'https://example.com/a', 0, 'é'.repeat(300) + '😀');
  assert.ok(bytes(long.app.uri) <= 512);
  assert.ok(bytes(long.app.uri) >= 511, 'as much of the title as fits');
  assert.ok(!long.app.uri.includes('\ufffd') && long.app.uri.endsWith('é'));
  const hugeKey = pageAsk(CID, 'https://example.com/' + 'p'.repeat(600), 0, 'title');
  assert.equal(bytes(hugeKey.app.uri), 512);
  assert.ok(!hugeKey.app.uri.includes('title'));
  assert.throws(() => pageAsk('Qm' + 'a'.repeat(50), 'https://example.com/', 0), { message: "That isn't a site's address." });
  assert.throws(() => pageAsk(CID, 'mailto:a@b.c', 0), { message: 'Only web pages (http and https) can be kept.' });
});

test('talk asks: room, line ends, the length limit and the claimed name', () => {
  const room = talkRoom(CID, 'ann');
  assert.equal(room, 512 - bytes(`${CID} ann `));
  assert.equal(talkRoom(CID, 'Not A Name'), 512 - bytes(`${CID} - `));
  assert.equal(talkRoom(CID), talkRoom(CID, '-'));
  const fits = talkAsk('https://example.com/a', CID, 'ann', 'x'.repeat(room), 0);
  assert.equal(bytes(fits.app.uri), 512);
  assert.throws(() => talkAsk('https://example.com/a', CID, 'ann', 'x'.repeat(room + 1), 0), { message: "That's too long for one post. Make it a little shorter." });
  const post = talkAsk('https://example.com/a?utm_source=z', CID, 'BAD NAME', ' one\r\ntwo\rthree \n', 10);
  assert.equal(post.app.uri, `${CID} - one\ntwo\nthree`);
  assert.equal(post.app.domain, TALK);
  assert.equal(toHex(post.app.payloadHash), toHex(talkHash('https://example.com/a')));
  assert.notEqual(toHex(talkHash('https://example.com/a')), toHex(pageHash('https://example.com/a')));
  assert.throws(() => talkAsk('https://example.com/a', CID, 'ann', ' \r\n ', 0), { message: "There's nothing to post." });
  assert.throws(() => talkAsk('https://example.com/a', 'bafy', 'ann', 'hi', 0), { message: "That isn't a kept copy's address." });
  assert.throws(() => talkAsk('nope', CID, 'ann', 'hi', 0), { message: "That isn't a web address." });
});

// A node whose events are records signed by the given keys, one transaction per height unless
// told, with a switch height of none (every classic signature counts).
function scriptedNode(records, { tip = 200_000, failFrom = null } = {}) {
  const events = records.map((r, i) => {
    const signer = r.signer ?? classicSigner('0x' + '11'.repeat(32));
    const tx = r.raw ? null : signTx({
      version: 1,
      inputs: [{ txid: '0x' + (i + 1).toString(16).padStart(64, '0'), vout: 0 }],
      outputs: [{ value: 1n, addr20: signer.address }],
      locktime: 0,
      app: { kind: 'propose', domain: r.domain, uri: r.uri, payloadHash: r.hash, expiresEpoch: 1n },
    }, signer, NET);
    return { domain: r.domain, txid: r.noId ? undefined : '0x' + String(i).padStart(64, 'c'), tx_raw: r.raw ?? toHex(encodeTx(tx)), height: r.height, pos: r.pos ?? 1, author: r.author ?? signer.address };
  });
  const asked = [];
  const api = {
    base: 'scripted-' + Math.random(),
    tip: async () => tip,
    rules: async () => ({ switchOnHeight: null, keyRecordsFrom: null }),
    events: async (domain, from, limit) => {
      asked.push([domain, from]);
      if (failFrom !== null && from >= failFrom) throw new Error('NODE_500');
      const list = events.filter((e) => e.domain === domain && e.height >= from);
      const page = list.slice(0, 2);
      const to = list.length > 2 ? page[1].height : tip;
      return { to, tip, events: page.map(({ domain: _d, ...e }) => e) };
    },
  };
  return { api, asked, setTip: (t) => (tip = t), unfail: () => (failFrom = null) };
}

test('copies of a page, newest first, and one search result per page', async () => {
  const ann = classicSigner('0x' + '21'.repeat(32));
  const bob = classicSigner('0x' + '22'.repeat(32));
  const page = (cid, address, title, height, signer, extra = {}) => {
    const a = pageAsk(cid, address, 0, title);
    return { domain: PAGES, uri: a.app.uri, hash: a.app.payloadHash, height, signer, ...extra };
  };
  const n = scriptedNode([
    page(CID, 'https://news.example.com/story?utm_source=feed', 'Big story', 150_801, ann),
    page(CID2, 'https://news.example.com/story/', '', 150_900, bob),
    page(CID, 'https://www.Other.example/x', 'Other thing', 150_950, bob),
    page(CID, 'https://early.example/', 'too early', 150_799, ann),
    { domain: PAGES, uri: `${CID}`, hash: new Uint8Array(32), height: 151_000, signer: ann }, // no blank
    { domain: PAGES, uri: `bafybad https://x.example/`, hash: new Uint8Array(32), height: 151_001, signer: ann },
    page(CID, 'https://forged.example/', 'forged', 151_002, ann, { author: bob.address }), // the node names someone else
    { domain: PAGES, raw: 'zz', height: 151_003 },
  ]);
  const copies = await copiesOf(n.api, 'https://NEWS.example.com/story#comments', { network: NET });
  assert.deepEqual(copies, [
    { cid: CID2, url: 'https://news.example.com/story', title: '', by: bob.address, height: 150_900 },
    { cid: CID, url: 'https://news.example.com/story', title: 'Big story', by: ann.address, height: 150_801 },
  ]);
  assert.equal(n.asked[0][1], 150_800);
  const all = await allCopies(n.api, { network: NET });
  assert.equal(all.length, 3);
  assert.ok(all.every((c) => /^[0-9a-f]{64}$/.test(c.hash)));

  const found = await search(n.api, 'BIG  https://www.news.example.com', { network: NET });
  assert.deepEqual(found, [{ cid: CID2, url: 'https://news.example.com/story', title: 'Big story', by: bob.address, height: 150_900, copies: 2 }]);
  assert.deepEqual((await search(n.api, 'other.example/x', { network: NET })).map((r) => r.title), ['Other thing']);
  assert.deepEqual((await search(n.api, '', { network: NET })).map((r) => r.copies), [1, 2]);
  assert.deepEqual(await search(n.api, 'story nothing-like-it', { network: NET }), []);
  await assert.rejects(copiesOf(n.api, 'ftp://x/', { network: NET }), { message: 'Only web pages (http and https) can be kept.' });
});

test('talk about a page, oldest first; a failing node stops the reading until the next call', async () => {
  const ann = classicSigner('0x' + '21'.repeat(32));
  const post = (text, height, pos, extra = {}) => {
    const a = talkAsk('https://example.com/a', CID, 'ann', text, 0);
    return { domain: TALK, uri: a.app.uri, hash: a.app.payloadHash, height, pos, signer: ann, ...extra };
  };
  const n = scriptedNode([
    post('second', 151_000, 3),
    post('first', 151_000, 1, { noId: true }),
    { domain: TALK, uri: `${CID} ann`, hash: talkHash('https://example.com/a'), height: 151_001, signer: ann }, // nothing after the name
    post('elsewhere', 151_002, 1, { uri: `${CID} - elsewhere`, hash: talkHash('https://example.com/b') }),
    post('third\nline', 152_000, 0),
    post('after the failure', 160_000, 0),
  ], { failFrom: 151_003 });
  const reader = pageReader(n.api, { network: NET });
  const posts = await reader.talkOf('https://example.com/a/');
  assert.deepEqual(posts.map((p) => [p.text, p.claim, p.copy, p.height, p.pos]), [
    ['first', 'ann', CID, 151_000, 1], ['second', 'ann', CID, 151_000, 3],
  ]);
  assert.equal(posts[0].id, '151000:1', 'no txid: height and position');
  assert.match(posts[1].id, /^0x[c0-9]{64}$/);
  assert.equal(posts[0].by, ann.address);
  n.unfail();
  const later = await reader.talkOf('https://example.com/a');
  assert.deepEqual((await talkOf(n.api, 'https://example.com/a', { network: NET })).map((p) => p.text), later.map((p) => p.text));
  assert.deepEqual(later.map((p) => p.text), ['first', 'second', 'third\nline', 'after the failure'], 'read on, nothing twice');
});
