// Invites: which texts are invite links, what a welcome record lists, and claiming: the split
// of what an invite holds, settled with the fee under both rules, and the refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inviteKey, inviteCodes, claimInvite, listInvites, welcomeKey } from '../invites.js';
import { keepYears, YEAR_BURN } from '../asks.js';
import { keptAfter } from '../kept.js';
import { classicSigner, classicAuthor } from '../../chain/signatures.js';
import { outpoint, signedSize } from '../../chain/fees.js';
import { txid } from '../../chain/tx.js';
import { toHex } from '../../base/bytes.js';
import { NodeError } from '../../node/api.js';

const ZEL = 100_000_000n;
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const CODE = b64u(new Uint8Array(32).fill(7)); // 43 characters
const ME = classicSigner('0x' + '33'.repeat(32)).address.toLowerCase();
const sum = (xs) => xs.reduce((s, v) => s + v, 0n);

test('invite codes and links', () => {
  assert.equal(CODE.length, 43);
  const want = classicSigner('0x' + '07'.repeat(32)).address.toLowerCase();
  for (const [text, ok] of [
    [CODE, true],
    [`https://quorvel.example/invite/${CODE}`, true],
    [`https://quorvel.example/invite/${CODE}/`, true],
    [`  quorvel://invite/${CODE}  `, true],
    [`https://quorvel.example/x/${CODE}`, false], // not after the word invite
    [`https://quorvel.example/uninvite/${CODE}`, false],
    ['A'.repeat(39), false],
    ['A'.repeat(40), false], // 30 bytes
    [b64u(new Uint8Array(31).fill(7)), false], // 31 bytes
    ['A'.repeat(48), false], // 36 bytes
    ['A'.repeat(49), false],
    [`invite/${'A'.repeat(49)}`, false],
    [b64u(new Uint8Array(32)), false], // zero is no key
    ['', false],
  ]) {
    const k = inviteKey(text);
    assert.equal(!!k, ok, text);
    if (ok) assert.equal(k.address, want);
  }
});

test('a welcome record counts its first 10 codes; other uris none', () => {
  const codes = Array.from({ length: 12 }, (_, i) => b64u(new Uint8Array(32).fill(i + 1)));
  assert.deepEqual(inviteCodes('invites:' + codes.join(',')), codes.slice(0, 10));
  assert.deepEqual(inviteCodes('zel.gifts:invites:' + codes.slice(0, 2).join(',')), codes.slice(0, 2));
  assert.deepEqual(inviteCodes('Gifts:invites:' + codes[0]), []);
  assert.deepEqual(inviteCodes('hello'), []);
});

test('keep years across the switch and at the cap; a keep onto a running one', () => {
  for (const [burnt, height, switchOn, years] of [
    [1000n * YEAR_BURN, 100, 200, 1000], // 1,001 before the switch: capped
    [999n * YEAR_BURN, 100, 200, 1000],
    [999n * YEAR_BURN, 200, 200, 999],
    [5000n * YEAR_BURN, 300, null, 1000],
  ]) assert.equal(keepYears(burnt, height, switchOn), years);
  assert.equal(keptAfter(500_000, 200_000, 1), 762_800);
  assert.equal(keptAfter(100_000, 200_000, 1), 462_800);
});

// A node of one invite's coins that keeps what it is sent.
function inviteNode(coins, rules = null) {
  const sent = [];
  return {
    sent,
    utxos: async (a) => (a.toLowerCase() === inviteKey(CODE).address ? coins : []),
    rules: async () => rules,
    proposalsIn: async () => [],
    submit: async (tx) => (sent.push(tx), '0x' + 'AB'.repeat(32)),
  };
}
const coin = (value, i = 1) => ({ txid: '0x' + i.toString(16).padStart(64, '0'), vout: 0, value });

test('claiming splits what the invite holds, to the person, signed by the invite', async () => {
  for (const [held, parts] of [
    [1n * ZEL, [33_300_000n, 33_300_000n, 33_300_000n]], // 0.999 ZEL over a unit of 0.3
    [ZEL / 2n, [49_900_000n]],
    [2n * ZEL, [49_975_000n, 49_975_000n, 49_975_000n, 49_975_000n]],
  ]) {
    const node = inviteNode([coin(held)]);
    const r = await claimInvite(node, `https://x/invite/${CODE}`, ME);
    const tx = node.sent[0];
    assert.deepEqual(tx.outputs.map((o) => o.value), parts);
    assert.ok(tx.outputs.every((o) => o.addr20 === ME));
    assert.equal(classicAuthor(tx).toLowerCase(), inviteKey(CODE).address);
    assert.equal(r.zel, Number(sum(parts)) / 1e8);
    assert.equal(r.txid, '0x' + 'ab'.repeat(32));
  }
});

test('a claim tells its id before it goes out; a failure to keep it sends nothing', async () => {
  const node = inviteNode([coin(ZEL / 2n)]);
  const told = [];
  const r = await claimInvite(node, CODE, ME, { beforeSubmit: (c) => told.push({ ...c, sentYet: node.sent.length }) });
  assert.deepEqual(told, [{ txid: txid(node.sent[0]).toLowerCase(), zel: r.zel, sentYet: 0 }]);
  const refused = inviteNode([coin(ZEL / 2n)]);
  await assert.rejects(claimInvite(refused, CODE, ME, { beforeSubmit: async () => { throw new Error('storage full'); } }), /storage full/);
  assert.equal(refused.sent.length, 0);
});

test('an invite of several outputs is claimable under size-based fees', async () => {
  // The fee of the signed size is above the 0.001 ZEL first tried: the split must follow it.
  const rules = { newRules: true, minFeeTx: 50_000n, minFeePerByte: 2_000n, minOutput: 10_000n };
  for (const held of [1n * ZEL, 2n * ZEL, 7n * ZEL]) {
    const coins = [coin(held / 2n, 1), coin(held - held / 2n, 2)];
    const node = inviteNode(coins, rules);
    await claimInvite(node, CODE, ME);
    const tx = node.sent[0];
    const fee = held - sum(tx.outputs.map((o) => o.value));
    const signer = classicSigner('0x' + '07'.repeat(32));
    assert.ok(fee >= BigInt(signedSize(tx, signer)) * rules.minFeePerByte, `fee ${fee} for ${held}`);
    assert.ok(tx.outputs.length > 1);
    assert.deepEqual(new Set(tx.inputs.map(outpoint)), new Set(coins.map(outpoint)));
  }
});

test('refusals: no invite link, an empty invite', async () => {
  await assert.rejects(claimInvite(inviteNode([]), 'hello', ME), { message: "That isn't an invite link." });
  await assert.rejects(claimInvite(inviteNode([]), CODE, ME), {
    message: 'This invite holds nothing: someone took it already, or it isn\'t in a block yet.',
  });
});

test('listing invites and the welcome key', async () => {
  const codes = Array.from({ length: 3 }, (_, i) => b64u(new Uint8Array(32).fill(i + 1)));
  const held = new Map(codes.map((c, i) => [inviteKey(c).address, i === 1 ? [] : [coin(ZEL, i + 1)]]));
  const sent = [];
  let mine = [];
  const node = {
    utxos: async (a) => (a.toLowerCase() === ME ? mine : held.get(a.toLowerCase()) ?? []),
    rules: async () => null,
    proposalsIn: async () => [
      { uri: 'invites:' + codes[0], height: 5 },
      { uri: 'invites:' + codes.join(','), height: 9 },
    ],
    submit: async (tx) => {
      sent.push(tx);
      // The node's own no, as its client gives it.
      if (sent.length === 1) throw new NodeError('DOUBLE_SPEND', { status: 400 });
      return '0x' + '01'.repeat(32);
    },
  };
  const list = await listInvites(node);
  assert.deepEqual(list.map((i) => i.code), [codes[0], codes[2]]);
  assert.equal(list[0].zel, 0.999);
  // The first pick fails (taken meanwhile): another is claimed.
  assert.equal(await welcomeKey(node, ME, { random: () => 0 }), 0.999);
  assert.equal(sent.length, 2);
  mine = [coin(5n)];
  assert.equal(await welcomeKey(node, ME), 'has');
  mine = [];
  held.clear();
  assert.equal(await welcomeKey(node, ME), 'none');
});
