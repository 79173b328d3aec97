// Page, talk and keep records through the stand-in node program, past the heights from which
// they are read: two people keep one page and it is one search result with two copies, a post
// is read back beside it, and a keep record written by the client object shows in the scan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import {
  classicSigner, netClient, profiles, writeTx, nodeApi, wallet, pages,
} from '../../ui/net/index.js';

const { send, kept, KEEP_YEAR_BLOCKS } = wallet;
const { pageAsk, talkAsk, copiesOf, search, talkOf } = pages;

const NET = profiles.test;
const aliceKey = '0x' + '11'.repeat(32);
const bobKey = '0x' + '22'.repeat(32);
const alice = classicSigner(aliceKey);
const bob = classicSigner(bobKey);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const CID2 = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const PAGE = 'https://news.example.com/story?utm_source=feed';

test('page, talk and keep records are written, mined and read back', async (t) => {
  const { base, control } = await startNode(t);
  for (const who of [alice, bob, alice, bob]) await control('fund', { address: who.address, value: '1000000000' });
  for (let mined = 0; mined < 150_950; mined += 10_000) await control('mine', { count: Math.min(10_000, 150_950 - mined) });
  const api = nodeApi(base);
  const tip = await api.tip();
  assert.ok(tip >= 150_950);

  const opts = { network: NET };
  const notes = [];
  await send(base, aliceKey, pageAsk(CID, PAGE, tip, 'The big story'), (n) => notes.push(n), null, opts);
  await send(base, bobKey, pageAsk(CID2, 'https://NEWS.example.com/story/', tip), null, null, opts);
  const postId = await send(base, bobKey, talkAsk(PAGE, CID2, 'bob', 'Seen it.\r\nTrue.', tip), null, null, opts);
  assert.equal(notes.length, 1);
  assert.equal(notes[0].change, 9.75, 'one coin of 10 ZEL spent, the other still free');

  // the client object's keep record, written through a signer of its own
  const client = netClient({ node: base, storage: null, network: NET });
  const signer = {
    address: alice.address,
    send: async (app, fee, { burn }) => (await writeTx(client, alice, app, fee, burn, null, opts)).txid,
  };
  await client.keep(signer, CID, 3);
  await control('mine');
  const height = await api.tip();

  const copies = await copiesOf(base, PAGE, opts);
  assert.deepEqual(copies.map((c) => [c.cid, c.by, c.title, c.url]), [
    [CID, alice.address, 'The big story', 'https://news.example.com/story'],
    [CID2, bob.address, '', 'https://news.example.com/story'],
  ]);
  const found = await search(base, 'big story', opts);
  assert.equal(found.length, 1);
  assert.equal(found[0].copies, 2);
  assert.equal(found[0].title, 'The big story');

  const posts = await talkOf(base, 'https://news.example.com/story', opts);
  assert.deepEqual(posts.map((p) => [p.id, p.text, p.claim, p.copy, p.by]), [[postId, 'Seen it.\nTrue.', 'bob', CID2, bob.address]]);

  const scan = await client.kept();
  assert.equal(scan.sites.get(CID), height + 3 * KEEP_YEAR_BLOCKS);
  assert.equal((await kept(base)).sites.get(CID), height + 3 * KEEP_YEAR_BLOCKS);
});
