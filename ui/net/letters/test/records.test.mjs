// Reading letter records from a node (a fake on the fetch seam): pages six at a time, pages
// the node cut short, authors by the key-record rule, and the failures that stop a reading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sha256 } from '@noble/hashes/sha2.js';
import { toHex, utf8 } from '../../base/bytes.js';
import { encodeTx, txid } from '../../chain/tx.js';
import { classicSigner, signTx } from '../../chain/signatures.js';
import { profiles } from '../../base/settings.js';
import { records, recordAsk, recordReader } from '../records.js';

const NET = profiles.test;
const alice = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32));

function event(signer, { domain = 'zel.letters', uri = 'x', height, pos = 0, app, sign = true, n = 0 }) {
  const tx = {
    version: 1,
    inputs: [{ txid: '0x' + toHex(sha256(utf8(uri + height + n))), vout: 0, scriptSig: new Uint8Array(0) }],
    outputs: [{ value: 0n, addr20: signer.address }],
    locktime: 0,
    app: app ?? { kind: 'propose', domain, uri, payloadHash: new Uint8Array(32), expiresEpoch: 1n },
  };
  const signed = sign ? signTx(tx, signer, NET) : tx;
  return { txid: txid(signed).toUpperCase(), tx_raw: toHex(encodeTx(signed)), height, pos, author: signer.address };
}

// A node with rules, a tip and a list of events; pages of `limit` events, cut at whole heights.
function fakeNode({ events = [], tip = 160000, rules = {}, pageStatus = {}, noOk = false, limit = 2000 } = {}) {
  const asked = [];
  const fetch = async (url) => {
    const u = new URL(url);
    asked.push(u.pathname);
    const json = (status, body) => new Response(JSON.stringify(body), { status });
    if (u.pathname === '/rules') return json(200, { next_height: tip + 1, new_rules: false, ...rules });
    if (u.pathname === '/tip') return json(200, { height: tip });
    const m = /^\/events\/([^/]+)\/(\d+)\/(\d+)$/.exec(u.pathname);
    if (!m) return json(404, {});
    const from = Number(m[2]);
    if (pageStatus[from]) return json(pageStatus[from], {});
    const domain = decodeURIComponent(m[1]);
    const mine = events.filter((e) => e.domain === domain && e.height >= from).sort((a, b) => a.height - b.height);
    let list = mine.slice(0, limit);
    let to = tip;
    if (mine.length > limit) {
      to = mine[limit].height - 1;
      list = mine.filter((e) => e.height <= to);
    }
    const body = { to, tip_height: tip, events: list.map(({ domain: _, ...e }) => e) };
    if (!noOk) body.ok = true;
    return json(200, body);
  };
  return { fetch, asked, network: NET };
}

const put = (domain, e) => ({ ...e, domain });

test('records are read in pages of 2,000 heights, six at a time, with their checked authors', async () => {
  const evs = [
    put('zel.letters', event(alice, { uri: 'late', height: 158000, pos: 1 })),
    put('zel.letters', event(bob, { uri: 'early', height: 149001 })),
    put('zel.letters', event(alice, { uri: 'same height', height: 158000, pos: 0 })),
    put('zel.letters', event(alice, { uri: 'unsigned', height: 150000, sign: false })),
    put('zel.letters', event(alice, { uri: 'other domain', height: 150001, domain: 'zel.pages' })),
    put('zel.letters', { ...event(alice, { uri: 'claimed by bob', height: 150002 }), author: bob.address }),
    put('zel.letters', { txid: '0x01', tx_raw: 'zz', height: 150003, pos: 0 }),
    put('zel.letters', event(alice, { height: 150004, app: { kind: 'attest', proposalId: '0x' + '00'.repeat(32), score: 1, confidence: 1 } })),
    put('zel.letterbox', event(bob, { uri: 'a box', height: 150005 })),
  ];
  const node = fakeNode({ events: evs, tip: 172000 });
  const got = await records('http://node.test/', 'zel.letters', 149000, 172000, node);
  assert.deepEqual(got.map((r) => [r.uri, r.proposer, r.height, r.pos]), [
    ['early', bob.address, 149001, 0],
    ['same height', alice.address, 158000, 0],
    ['late', alice.address, 158000, 1],
  ]);
  assert.equal(got[0].id, evs[1].txid.toLowerCase());
  const pages = node.asked.filter((p) => p.startsWith('/events/zel.letters/')).map((p) => Number(p.split('/')[3]));
  assert.deepEqual(pages, [149000, 151000, 153000, 155000, 157000, 159000, 161000, 163000, 165000, 167000, 169000, 171000]);
  // Every page covers the heights after it too; a record is listed once all the same.
  assert.equal(new Set(got.map((r) => r.id)).size, got.length);
});

test('a page the node cut short is read on from where it ended', async () => {
  const evs = [149000, 149500, 149900, 150500, 152000].map((h, n) => put('zel.letters', event(alice, { uri: 'r' + h, height: h, n })));
  const node = fakeNode({ events: evs, tip: 152500, limit: 2 });
  const got = await records('http://node.test', 'zel.letters', 149000, 152500, node);
  assert.deepEqual(got.map((r) => r.height), [149000, 149500, 149900, 150500, 152000]);
});

test('records above `to` that the last page holds are kept; no page is asked past `to`', async () => {
  // The last page starts at 159,000 and holds heights up to the node's tip, 160,500.
  const evs = [159_500, 160_000, 160_001, 160_500].map((h, n) => put('zel.letters', event(alice, { uri: 'r' + h, height: h, n })));
  const node = fakeNode({ events: evs, tip: 160_500 });
  const got = await records('http://node.test', 'zel.letters', 149000, 160000, node);
  assert.deepEqual(got.map((r) => r.height), [159_500, 160_000, 160_001, 160_500]);
  const pages = node.asked.filter((p) => p.startsWith('/events/zel.letters/')).map((p) => Number(p.split('/')[3]));
  assert.deepEqual(pages, [149000, 151000, 153000, 155000, 157000, 159000]);
});

test('a node that cannot list fails the whole reading, never half of it', async () => {
  const evs = [put('zel.letters', event(alice, { height: 149001 }))];
  // Key records read only up to 199,999: nothing up to 250,000 is listed, and no page asked.
  const behind = fakeNode({ events: evs, tip: 160000, rules: { switch_on_height: 200000, key_records_from: 150000 } });
  await assert.rejects(records('http://node.test', 'zel.letters', 149000, 250000, behind), {
    message: "This node can't list records (it needs a newer version).",
  });
  assert.equal(behind.asked.filter((p) => p.startsWith('/events/zel.letters')).length, 0);

  await assert.rejects(records('http://node.test', 'zel.letters', 149000, 160000, fakeNode({ events: evs, noOk: true })), {
    message: "This node can't list records (it needs a newer version).",
  });
  await assert.rejects(records('http://node.test', 'zel.letters', 149000, 160000, fakeNode({ events: evs, pageStatus: { 151000: 502 } })), {
    message: 'NODE_502',
  });
});

test('a kept reader reads the key records once, then only the heights added since', async () => {
  const evs = [put('zel.letters', event(alice, { uri: 'a', height: 157001 }))];
  const node = fakeNode({ events: evs, tip: 160000, rules: { switch_on_height: 158000, key_records_from: 156000 } });
  const keyPages = () => node.asked.filter((p) => p.startsWith('/events/zel.key/')).map((p) => Number(p.split('/')[3]));
  const read = recordReader('http://node.test', node);
  assert.deepEqual((await read('zel.letters', 157000, 159000)).map((r) => r.uri), ['a']);
  assert.deepEqual(keyPages(), [156000]);
  assert.deepEqual((await read('zel.letters', 157000, 160000)).map((r) => r.uri), ['a']);
  assert.deepEqual(keyPages(), [156000], 'nothing new below the tip: no key page asked again');
  // Without a kept reader every call starts over.
  await records('http://node.test', 'zel.letters', 157000, 160000, node);
  assert.deepEqual(keyPages(), [156000, 156000]);
});

test('a record ask: the fee of one record, its payload hash and expiry, and the 512-byte limit', () => {
  const ask = recordAsk('zel.letters', 'ln2.é', 150029);
  assert.deepEqual(ask, {
    app: { kind: 'propose', domain: 'zel.letters', uri: 'ln2.é', payloadHash: sha256(sha256(utf8('ln2.é'))), expiresEpoch: 5000n + 10_000_000n },
    fee: 25_000_000n,
    burn: 0n,
  });
  assert.equal(recordAsk('d', 'x'.repeat(512), 0).app.uri.length, 512);
  assert.throws(() => recordAsk('d', 'é'.repeat(256) + 'x', 0), { code: 'RECORD_TOO_LONG', message: 'RECORD_TOO_LONG' });
});
