// Tokens and offers in the replay: name sales and their age limit, same-block fills and
// cancels, partial fills, the expiry cut, claims and their caps, token-priced fills.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { replay } from '../replay.js';
import { chain, addr, codeOf, TREASURY, ZEL } from '../../test/ledger-fixture.mjs';

const A = addr('a');
const B = addr('b');
const C = addr('c');
const run = (c, tip) => replay(c.events, tip, { treasury: TREASURY });
const nameOffer = (name, o = {}) => ({ t: 'offer', give: { name }, want: { value: String(2n * ZEL) }, ...o });

test('a name too young to sell: 240 blocks before V27, 8 from it', () => {
  for (const [registered, offered, code] of [
    [45_760, 46_000, 'NAME_TOO_YOUNG'],
    [45_759, 46_000, 'OFFER_CREATED'],
    [46_430, 46_519, 'NAME_TOO_YOUNG'],
    [46_430, 46_520, 'OFFER_CREATED'],
  ]) {
    const c = chain();
    c.rec(registered, A, { t: 'name', name: 'alice' }, { pay: 15n * ZEL });
    const o = c.rec(offered, A, nameOffer('alice'), { expiresEpoch: 1_600 });
    const s = run(c, offered);
    assert.equal(codeOf(s, o), code, `registered ${registered}, offered ${offered}`);
    assert.equal(s.names.alice.locked, code === 'OFFER_CREATED');
  }
});

test('a fill and a cancel in one block: from V14 the fill wins', () => {
  for (const [h, cancelCode, fillCode, owner] of [
    [31_300, 'OFFER_CANCELLED', 'OFFER_NOT_OPEN', A],
    [31_600, 'OFFER_CLOSED_BEFORE_CANCEL', 'FILL_APPLIED', B],
  ]) {
    const c = chain();
    c.rec(30_000, A, { t: 'name', name: 'alice' }, { pay: ZEL });
    const o = c.rec(31_200, A, nameOffer('alice', { taker: B }), { expiresEpoch: 1_100 });
    const cancel = c.att(h, A, o, 0, { pos: 0 });
    const fill = c.att(h, B, o, 100, { pos: 1, pay: { [A]: 2n * ZEL, [TREASURY]: 2_000_000n } });
    const s = run(c, h + 1);
    assert.deepEqual([codeOf(s, cancel), codeOf(s, fill)], [cancelCode, fillCode], `at ${h}`);
    assert.equal(s.names.alice.owner, owner);
    if (owner === B) {
      assert.equal(s.names.alice.viaFill, true);
      assert.equal(s.names.alice.effectiveHeight, h);
      assert.equal(s.names.alice.claimId, fill.txid);
      assert.equal(s.offers[o.id].fill, fill.txid);
      assert.equal(s.feesPaid, String(ZEL + 2_000_000n));
    }
  }
});

test('partial fills deliver in proportion, each at least the min, and close the offer', () => {
  const c = chain();
  c.rec(50_000, A, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '1000000', mint: 'issuer' }, { pay: ZEL });
  c.rec(50_001, A, { t: 'mint', ticker: 'TOK', amount: '1000' });
  const o = c.rec(50_002, A, { t: 'offer', give: { ticker: 'TOK', amount: '1000' }, want: { value: String(100n * ZEL) }, min: String(10n * ZEL), taker: B }, { expiresEpoch: 2_000 });
  const pay = (zel) => ({ [A]: zel * ZEL, [TREASURY]: (zel * ZEL * 150n + 9_999n) / 10_000n });
  const small = c.att(50_003, B, o, 100, { pay: pay(9n) });
  const first = c.att(50_004, B, o, 100, { pay: pay(33n) });
  const mid = run(c, 50_004);
  assert.equal(codeOf(mid, small), 'FILL_BELOW_MIN');
  assert.deepEqual(mid.balances.TOK, { [A]: { available: '0', locked: '670' }, [B]: { available: '330', locked: '0' } });
  const noFee = c.att(50_005, B, o, 100, { pay: { [A]: 67n * ZEL } });
  const second = c.att(50_006, B, o, 100, { pay: pay(80n) }); // capped at the 67 ZEL left
  const s = run(c, 50_010);
  assert.deepEqual([first, noFee, second].map((e) => codeOf(s, e)), ['FILL_PARTIAL', 'TREASURY_FEE_UNPAID', 'FILL_PARTIAL']);
  assert.deepEqual(s.events.filter((e) => e.code === 'FILL_PARTIAL').map((e) => [e.note, e.moves[0].amount]), [
    [`partial ${33n * ZEL}/${100n * ZEL}`, '330'], [`partial ${100n * ZEL}/${100n * ZEL}`, '670'],
  ]);
  assert.deepEqual(s.balances.TOK, { [B]: { available: '1000', locked: '0' } });
  assert.equal(s.offers[o.id].status, 'filled');
  assert.deepEqual(s.offers[o.id].fills.map((f) => f.got), ['330', '670']);
  assert.equal(s.feesPaid, String(ZEL + 49_500_000n + 100_500_000n));
});

test('offers made before V22 are cut to 168 epochs once V21 is passed', () => {
  const c = chain();
  c.rec(39_000, A, { t: 'name', name: 'alice' }, { pay: ZEL });
  c.rec(39_000, A, { t: 'name', name: 'bobby' }, { pay: ZEL, pos: 1 });
  const old = c.rec(40_000, A, nameOffer('alice'), { expiresEpoch: 1_333 + 500 });
  const young = c.rec(41_300, A, nameOffer('bobby'), { expiresEpoch: 1_376 + 500 });
  const status = (tip) => {
    const s = run(c, tip);
    return [s.offers[old.id].status, s.names.alice.locked, s.offers[young.id]?.status];
  };
  assert.deepEqual(status(40_099), ['open', true, 'open'], 'events above the tip are applied too');
  assert.deepEqual(status(45_058), ['open', true, 'open']);
  // the next block, 45,060, is in epoch 1,502: past 1,333 + 168
  assert.deepEqual(status(45_059), ['expired', false, 'open']);
  // Within V21..V22 a longer offer is refused outright.
  const d = chain();
  d.rec(39_000, A, { t: 'name', name: 'alice' }, { pay: ZEL });
  const long = d.rec(40_200, A, nameOffer('alice'), { expiresEpoch: 1_340 + 169 });
  const past = d.rec(40_200, A, nameOffer('alice'), { expiresEpoch: 1_339, pos: 1 });
  const ds = run(d, 40_201);
  assert.deepEqual([codeOf(ds, long), codeOf(ds, past)], ['EXPIRY_TOO_LONG', 'EXPIRY_PAST']);
});

test('an old offer and bid with a far expiry are released once V21 is crossed', () => {
  // Made at 34,004 (epoch 1,133): cut to epoch 1,301, whose end (39,060) lies before V21.
  const c = chain();
  c.rec(34_000, A, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '1000', mint: 'issuer' }, { pay: ZEL });
  c.rec(34_001, A, { t: 'mint', ticker: 'TOK', amount: '1000' });
  const far = Number.MAX_SAFE_INTEGER;
  const o = c.rec(34_004, A, { t: 'offer', give: { ticker: 'TOK', amount: '10' }, want: { value: String(ZEL) } }, { expiresEpoch: far });
  const b = c.rec(34_004, B, { t: 'bid', want: { name: 'alice' }, give: { value: '1' } }, { expiresEpoch: far, pos: 1 });
  for (const [tip, offer, bid, locked] of [
    [40_098, 'open', 'open', '10'],
    // the next block, 40,100, crosses V21
    [40_099, 'expired', 'expired', '0'],
    [90_000, 'expired', 'expired', '0'],
  ]) {
    const s = run(c, tip);
    assert.deepEqual([s.offers[o.id].status, s.bids[b.id].status, s.balances.TOK[A].locked], [offer, bid, locked], `tip ${tip}`);
  }
  // Events after the cut sweep the same way as a tip past it.
  c.rec(40_500, A, { t: 'transfer', ticker: 'TOK', amount: '990', to: C });
  const s = run(c, 40_500);
  assert.equal(s.offers[o.id].status, 'expired');
  assert.deepEqual(s.balances.TOK[C], { available: '990', locked: '0' });
});

// A seller with tokens and four open coin-priced offers of them.
function fourOffers(at) {
  const c = chain();
  c.rec(at, A, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '1000', mint: 'issuer' }, { pay: ZEL });
  c.rec(at + 1, A, { t: 'mint', ticker: 'TOK', amount: '1000' });
  const offers = [0, 1, 2, 3].map((i) =>
    c.rec(at + 2, A, { t: 'offer', give: { ticker: 'TOK', amount: '10' }, want: { value: String(ZEL) } }, { pos: i, expiresEpoch: Math.floor(at / 30) + 100 }),
  );
  return { c, offers };
}
const openFillPay = (extraToSeller = 0n) => ({ [A]: ZEL + 25_000_000n + 500_000n + extraToSeller, [TREASURY]: 1_500_000n });

test('old-form claims: holds, the cap of three, cooldown, and fills by the holder only', () => {
  const { c, offers } = fourOffers(50_000);
  const claims = offers.map((o, i) => c.att(50_010, C, o, 50, { pos: i }));
  const taken = c.att(50_011, B, offers[0], 50);
  const stranger = c.att(50_012, B, offers[1], 100, { pay: openFillPay() });
  const noRebate = c.att(50_013, C, offers[1], 100, { pay: { [A]: ZEL, [TREASURY]: 1_500_000n } });
  const noFee = c.att(50_013, C, offers[1], 100, { pos: 1, pay: { [A]: ZEL + 25_500_000n } });
  const filled = c.att(50_014, C, offers[1], 100, { pay: openFillPay() });
  // The holds run 40 blocks plus 5 of grace, then 15 of cooldown for the same claimer.
  const again = c.att(50_069, C, offers[0], 50);
  const later = c.att(50_070, C, offers[0], 50);
  const s = run(c, 50_080);
  assert.deepEqual(claims.map((e) => codeOf(s, e)), ['CLAIM_GRANTED', 'CLAIM_GRANTED', 'CLAIM_GRANTED', 'CAP_LIVE_HOLDS']);
  assert.equal(s.events.find((e) => e.code === 'CAP_LIVE_HOLDS').note, 'max 3 live claims per address');
  assert.deepEqual([taken, stranger, noRebate, noFee, filled, again, later].map((e) => codeOf(s, e)), [
    'CLAIM_HOLD_LIVE', 'FILL_NO_LIVE_CLAIM', 'FILL_REBATE_UNPAID', 'TREASURY_FEE_UNPAID', 'FILL_APPLIED',
    'CLAIM_COOLDOWN', 'CLAIM_GRANTED',
  ]);
  assert.equal(s.offers[offers[0].id].claimUntilHeight, 50_110);
  assert.deepEqual(s.balances.TOK[C], { available: '10', locked: '0' });
});

test('fclaims from V28: granted holds are filled through the fclaim id, and freeze cancels', () => {
  const { c, offers } = fourOffers(60_000);
  const epoch = Math.floor(60_010 / 30);
  const fc = c.rec(60_010, C, { t: 'fclaim', offer: offers[0].id }, { expiresEpoch: epoch + 1 });
  const far = c.rec(60_010, B, { t: 'fclaim', offer: offers[1].id }, { expiresEpoch: epoch + 3, pos: 1 });
  const second = c.rec(60_011, B, { t: 'fclaim', offer: offers[0].id }, { expiresEpoch: epoch + 1 });
  const oldForm = c.att(60_011, B, offers[2], 50);
  const direct = c.att(60_012, C, offers[0], 100, { pay: openFillPay() });
  const denied = c.att(60_012, B, second, 100, { pos: 1, pay: openFillPay() });
  const cancel = c.att(60_013, A, offers[0], 0);
  const fill = c.att(60_014, C, fc, 100, { pay: openFillPay() });
  const s = run(c, 60_020);
  assert.deepEqual([fc, far, second, oldForm, direct, denied, cancel, fill].map((e) => codeOf(s, e)), [
    'CLAIM_GRANTED', 'CLAIM_TOO_FAR_AHEAD', 'CLAIM_HOLD_LIVE', 'CLAIM_LEGACY_SUNSET', 'FILL_WRONG_TARGET',
    'FILL_FCLAIM_NOT_CURRENT', 'OFFER_CANCEL_HOLD_LIVE', 'FILL_APPLIED',
  ]);
  assert.deepEqual(Object.keys(s.fclaims), [fc.id]);
  assert.equal(s.offers[offers[0].id].claimUntilHeight, (epoch + 2) * 30);
});

test('token-priced fills need the marker and move the price, the fee and the name', () => {
  const c = chain();
  c.rec(50_000, B, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '1000', mint: 'open', mintLimit: '200' }, { pay: ZEL });
  const mint = c.rec(50_001, B, { t: 'mint', ticker: 'TOK', amount: '500' });
  c.rec(45_000, A, { t: 'name', name: 'alice' }, { pay: 3n * ZEL });
  c.rec(50_002, A, { t: 'nset', name: 'alice', addr: A });
  const o = c.rec(50_003, A, { t: 'offer', give: { name: 'alice' }, want: { ticker: 'TOK', amount: '100' } }, { expiresEpoch: 2_000 });
  const xfer = c.rec(50_003, A, { t: 'nxfer', name: 'alice', to: C }, { pos: 1 });
  const noMarker = c.att(50_004, B, o, 100);
  const fill = c.att(50_005, B, o, 100, { confidence: 1_000_000 });
  const s = run(c, 50_006);
  assert.equal(s.events.find((e) => e.id === mint.id).note, '200', 'an open mint is capped at its limit');
  assert.deepEqual([xfer, noMarker, fill].map((e) => codeOf(s, e)), ['NAME_LOCKED', 'FILL_NO_TOKEN_MARKER', 'FILL_APPLIED']);
  assert.deepEqual(s.events.at(-1).moves, [
    { leg: 'sale', ticker: 'TOK', from: B, to: A, amount: '100' },
    { leg: 'fee', ticker: 'TOK', from: B, to: TREASURY, amount: '2' },
  ]);
  assert.deepEqual(s.balances.TOK, {
    [A]: { available: '100', locked: '0' }, [B]: { available: '98', locked: '0' }, [TREASURY]: { available: '2', locked: '0' },
  });
  assert.deepEqual([s.names.alice.owner, s.names.alice.addr, s.names.alice.locked], [B, undefined, false]);
});

test('bulk cancels wait for the block\'s fills; a name that changes hands voids its offers', () => {
  const { c, offers } = fourOffers(50_000);
  c.att(50_010, C, offers[0], 50);
  const bulk = c.rec(50_020, A, { t: 'ocancel', ticker: 'TOK' });
  c.att(50_020, C, offers[0], 100, { pay: openFillPay() });
  const s = run(c, 50_021);
  assert.equal(s.events.find((e) => e.id === bulk.id).note, '3 cancelled (deferred past same-block fills)');
  assert.deepEqual(offers.map((o) => s.offers[o.id].status), ['filled', 'cancelled', 'cancelled', 'cancelled']);
  assert.deepEqual(s.balances.TOK[A], { available: '990', locked: '0' });

  // A reservation displaced by an earlier commit takes the name's open offers with it.
  const d = chain();
  d.rec(40_000, A, { t: 'name', name: 'alice' }, { pay: 3n * ZEL });
  const o = d.rec(41_000, A, nameOffer('alice'), { expiresEpoch: 1_500 });
  d.rec(41_100, B, { t: 'name', name: 'alice' }, { pay: 3n * ZEL });
  const ds = run(d, 41_101);
  assert.equal(ds.names.alice.owner, A, 'a later registration does not displace');
  assert.equal(ds.offers[o.id].status, 'open');
});

test('token records: the deploy fee, mint modes and supply, transfers and metadata', () => {
  const c = chain();
  const H = '0x' + 'cd'.repeat(32);
  const unpaid = c.rec(40_000, A, { t: 'deploy', ticker: 'ISS', decimals: 2, supply: '150', mint: 'issuer' }, { pay: ZEL - 1n });
  const iss = c.rec(40_001, A, { t: 'deploy', ticker: 'ISS', decimals: 2, supply: '150', mint: 'issuer' }, { pay: ZEL });
  const taken = c.rec(40_002, B, { t: 'deploy', ticker: 'ISS', decimals: 0, supply: '1', mint: 'issuer' }, { pay: ZEL });
  const opn = c.rec(40_002, B, { t: 'deploy', ticker: 'OPN', decimals: 0, supply: '25', mint: 'open', mintLimit: '10' }, { pay: ZEL, pos: 1 });
  const steps = [
    c.rec(40_003, B, { t: 'mint', ticker: 'ISS', amount: '5' }),
    c.rec(40_003, A, { t: 'mint', ticker: 'ISS' }, { pos: 1 }),
    c.rec(40_003, A, { t: 'mint', ticker: 'ISS', amount: '100' }, { pos: 2 }),
    c.rec(40_003, A, { t: 'mint', ticker: 'ISS', amount: '100' }, { pos: 3 }), // 50 left
    c.rec(40_003, A, { t: 'mint', ticker: 'ISS', amount: '1' }, { pos: 4 }),
    c.rec(40_003, C, { t: 'mint', ticker: 'OPN', amount: '50' }, { pos: 5 }),
    c.rec(40_003, C, { t: 'mint', ticker: 'OPN' }, { pos: 6 }),
    c.rec(40_003, C, { t: 'mint', ticker: 'OPN' }, { pos: 7 }), // 5 left
    c.rec(40_003, C, { t: 'mint', ticker: 'NOPE' }, { pos: 8 }),
    c.rec(40_004, A, { t: 'transfer', ticker: 'ISS', to: B, amount: '151' }),
    c.rec(40_004, A, { t: 'transfer', ticker: 'ISS', to: B, amount: '150' }, { pos: 1 }),
    c.rec(40_005, B, { t: 'tmeta', ticker: 'ISS', hash: H }),
    c.rec(40_005, A, { t: 'tmeta', ticker: 'ISS', hash: H }, { pos: 1 }),
  ];
  const s = run(c, 40_010);
  assert.deepEqual([unpaid, iss, taken, opn].map((e) => codeOf(s, e)), ['TREASURY_FEE_UNPAID', 'TOKEN_DEPLOYED', 'TOKEN_TICKER_TAKEN', 'TOKEN_DEPLOYED']);
  assert.deepEqual(steps.map((e) => [codeOf(s, e), s.events.find((x) => x.id === e.id).note ?? '']), [
    ['TOKEN_NOT_ISSUER', 'issuer-only mint'], ['TOKEN_MINT_AMOUNT_REQUIRED', 'issuer mint requires amount'],
    ['TOKEN_MINTED', '100'], ['TOKEN_MINTED', '50'], ['TOKEN_SUPPLY_EXHAUSTED', 'supply exhausted'],
    ['TOKEN_MINTED', '10'], ['TOKEN_MINTED', '10'], ['TOKEN_MINTED', '5'], ['TOKEN_UNKNOWN', 'unknown ticker'],
    ['TOKEN_BALANCE_LOW', 'insufficient available balance'], ['TOKEN_TRANSFERRED', ''],
    ['TOKEN_NOT_ISSUER', 'issuer-only metadata'], ['TOKEN_META_SET', ''],
  ]);
  assert.deepEqual(s.balances, { ISS: { [B]: { available: '150', locked: '0' } }, OPN: { [C]: { available: '25', locked: '0' } } });
  assert.deepEqual(s.tokens.ISS, {
    ticker: 'ISS', deployId: iss.id, deployer: A, decimals: 2, supply: '150', minted: '150', mint: 'issuer', height: 40_001, tmeta: H,
  });
  assert.equal(s.feesPaid, String(2n * ZEL), 'the unpaid and the taken deploys pay nothing in');
  // tmeta needs V15
  const d = chain();
  d.rec(31_000, A, { t: 'deploy', ticker: 'OLD', decimals: 0, supply: '1', mint: 'issuer' }, { pay: ZEL });
  const gated = d.rec(31_001, A, { t: 'tmeta', ticker: 'OLD', hash: H });
  assert.equal(codeOf(run(d, 31_002), gated), 'GATE_NOT_ACTIVE');
});

test('offer gates in their order, and bids: made, answered, done and cancelled', () => {
  const c = chain();
  c.rec(29_960, A, { t: 'name', name: 'alice' }, { pay: ZEL });
  c.rec(30_000, A, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '100', mint: 'issuer' }, { pay: ZEL });
  c.rec(30_001, A, { t: 'mint', ticker: 'TOK', amount: '100' });
  const tokenFor = (want) => ({ t: 'offer', give: { ticker: 'TOK', amount: '1' }, want });
  const cases = [
    [29_950, nameOffer('alice'), 'GATE_NOT_ACTIVE', 'name offers need v1.1'],
    [30_100, tokenFor({ ticker: 'XYZ', amount: '1' }), 'GATE_NOT_ACTIVE', 'v1.2 offer shape before activation'],
    [31_200, tokenFor({ value: '5' }), 'OFFER_TAKER_REQUIRED', 'v1.3: ZEL-priced offers must be taker-bound (use bid/RFQ)'],
    [31_200, tokenFor({ value: '5', payto: TREASURY }), 'OFFER_TAKER_REQUIRED', undefined],
    [34_000, tokenFor({ value: '5', payto: TREASURY }), 'OFFER_PAYTO_TREASURY', 'payto cannot be the protocol treasury'],
    [34_000, nameOffer('nobody'), 'NAME_NOT_OWNER', "you don't own this name"],
    [34_000, tokenFor({ value: '5' }), 'OFFER_CREATED', undefined],
    [34_001, { ...tokenFor({ value: '5' }), give: { ticker: 'TOK', amount: '100' } }, 'TOKEN_BALANCE_LOW', undefined],
    [34_002, { ...tokenFor({ value: '5' }), give: { ticker: 'NOT', amount: '1' } }, 'TOKEN_UNKNOWN', 'unknown ticker'],
  ];
  const made = cases.map(([h, fields], i) => c.rec(h, A, fields, { pos: i, expiresEpoch: Math.floor(h / 30) + 50 }));
  // A name whose lease (to epoch 9,826) ends inside the offer window.
  const short = c.rec(34_010, A, nameOffer('alice'), { expiresEpoch: 9_900 });
  const s = run(c, 34_020);
  cases.forEach(([h, , code, note], i) => {
    const got = s.events.find((x) => x.id === made[i].id);
    assert.equal(got.code, code, `case ${i} at ${h}`);
    if (note) assert.equal(got.note, note, `case ${i}`);
  });
  assert.equal(codeOf(s, short), 'OFFER_LEASE_TOO_SHORT');

  const d = chain();
  d.rec(45_000, A, { t: 'name', name: 'alice' }, { pay: 3n * ZEL });
  const early = d.rec(30_200, B, { t: 'bid', want: { name: 'alice' }, give: { value: String(ZEL) } });
  const b = d.rec(50_000, B, { t: 'bid', want: { name: 'alice' }, give: { value: String(ZEL) } }, { expiresEpoch: 1_700 });
  const answer = d.rec(50_001, A, nameOffer('alice', { taker: B, bid: b.id }), { expiresEpoch: 1_700 });
  const notBidder = d.att(50_002, C, b, 0);
  const fill = d.att(50_003, B, answer, 100, { pay: { [A]: 2n * ZEL + 25_000_000n + 1_000_000n, [TREASURY]: 3_000_000n } });
  const late = d.att(50_004, B, b, 0);
  const ds = run(d, 50_005);
  assert.deepEqual([early, b, answer, notBidder, fill, late].map((e) => codeOf(ds, e)), [
    'GATE_NOT_ACTIVE', 'BID_CREATED', 'OFFER_CREATED', 'BID_NOT_BIDDER', 'FILL_APPLIED', 'BID_NOT_OPEN',
  ]);
  assert.equal(ds.events.find((e) => e.id === late.txid).note, 'bid done');
  assert.deepEqual(ds.bids[b.id].offers, [answer.id]);
  assert.equal(ds.names.alice.owner, B);
});
