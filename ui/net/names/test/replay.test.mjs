// The name rules of the replay: fees and premium, commit and reveal windows, displacement,
// finalize and sweep, lapses, renewals and recaptures, the finalize safety check, and the
// whole replay's properties (any input order, tokens conserved, faults never stop it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { replay, replayer, nameState, finalizeSafety, shownNameOrder } from '../replay.js';
import { yearFee, lapsePremium, nameFee } from '../rules.js';
import { chain, addr, codes, codeOf, randomHistory, TREASURY, SALT, ZEL } from '../../test/ledger-fixture.mjs';
import { rng } from '../../test/rng.mjs';
import { nameCommit } from '../records.js';

const A = addr('a');
const B = addr('b');
const C = addr('c');
const run = (c, tip) => replay(c.events, tip, { treasury: TREASURY });

test('the yearly fee by length and height, and the lapse premium', () => {
  const z = (x) => BigInt(Math.round(x * 1e8));
  for (const [name, height, fee] of [
    ['abcdefghij', 39_999, z(0.1)], ['abcdefghij', 40_000, z(3)], ['abcdefghij', 46_400, z(3)],
    ['abcd', 39_999, z(2)], ['abcd', 40_000, z(6.7)], ['abcd', 46_400, z(10)],
    ['abc', 39_999, z(5)], ['abc', 46_399, z(6.7)], ['ab', 46_400, z(15)],
    ['abcde', 39_999, z(1)], ['abcde', 40_000, z(3)], ['abcde', 46_400, z(5)],
    ['abcdef', 39_999, z(0.5)], ['abcdefghi', 39_999, z(0.5)], ['abcdefghi', 46_400, z(5)],
  ])
    assert.equal(yearFee(name, height), fee, `${name} at ${height}`);
  assert.equal(nameFee('abcdefghij', 39_970), 3, 'in ZEL, at tip + 30');
  assert.equal(nameFee('abcdefghij', 39_969), 0.1);

  // Lapsed e epochs ago: the name's lease (paid through 10,000) ended its grace at 10,720.
  const entry = { paidThroughEpoch: 10_000 };
  const at = (e) => (10_720 + e) * 30;
  for (const [e, times] of [[1, 19n], [360, 10n], [719, 1n], [720, 1n], [5000, 1n]])
    assert.equal(lapsePremium('abcdefghij', at(e), entry), times * 3n * ZEL, `lapsed ${e} epochs`);
});

test('a reveal 8 blocks after its commit is reserved; 9 blocks after has no commit', () => {
  for (const [after, code] of [[8, 'NAME_RESERVED'], [9, 'NAME_NO_COMMIT'], [0, 'NAME_NO_COMMIT']]) {
    const c = chain();
    const r = c.reserve(50_000, A, 'alice', { after });
    const s = run(c, 50_010);
    assert.equal(codeOf(s, r), code, `${after} blocks`);
  }
  // Before V25 the window is 240 blocks, and a reveal without a salt registers directly.
  const c = chain();
  const ok = c.reserve(40_000, A, 'early', { after: 240 });
  const late = c.reserve(40_000, B, 'later', { after: 241 });
  const bare = c.rec(40_500, C, { t: 'name', name: 'plain' }, { pay: 3n * ZEL });
  const s = run(c, 41_000);
  assert.deepEqual([codeOf(s, ok), codeOf(s, late), codeOf(s, bare)], ['TREASURY_FEE_UNPAID', 'NAME_NO_COMMIT', 'NAME_REGISTERED']);
});

test('displacement: the earlier commit wins whichever reveal comes first', () => {
  // A's commit at 50,001, B's at 50,000.
  for (const bFirst of [false, true]) {
    const c = chain();
    c.rec(50_001, A, { t: 'ncommit', commit: nameCommitOf('carol', A) });
    c.rec(50_000, B, { t: 'ncommit', commit: nameCommitOf('carol', B) });
    const ra = c.rec(bFirst ? 50_006 : 50_005, A, { t: 'name', name: 'carol', salt: SALT });
    const rb = c.rec(bFirst ? 50_005 : 50_006, B, { t: 'name', name: 'carol', salt: SALT });
    const s = run(c, 50_007);
    if (bFirst) assert.deepEqual([codeOf(s, rb), codeOf(s, ra)], ['NAME_RESERVED', 'NAME_TAKEN_EARLIER']);
    else assert.deepEqual([codeOf(s, ra), codeOf(s, rb)], ['NAME_RESERVED', 'NAME_RESERVED_DISPLACED']);
    assert.equal(s.names.carol.owner, B);
    assert.equal(s.names.carol.effectiveHeight, 50_000);
    assert.equal(s.names.carol.finalizeBy, 50_028);
  }
});
const nameCommitOf = (name, who) => nameCommit(name, SALT, who);

test('finalize from effective height + 9 to + 28; at + 29 the reservation is swept', () => {
  for (const [at, code, held] of [
    [50_008, 'NAME_FINALIZE_TOO_EARLY', false],
    [50_009, 'NAME_FINALIZED', true],
    [50_028, 'NAME_FINALIZED', true],
    [50_029, 'NAME_NO_RESERVATION', false],
  ]) {
    const c = chain();
    c.reserve(50_000, A, 'alice', { after: 2 });
    const f = c.rec(at, A, { t: 'nfinalize', name: 'alice', salt: SALT }, { pay: 5n * ZEL });
    const s = run(c, 50_100);
    assert.equal(codeOf(s, f), code, `finalize at ${at}`);
    assert.equal(nameState(s.names, 'alice').state, held ? 'held' : 'free', `at ${at}`);
  }
  const c = chain();
  c.reserve(50_000, A, 'alice', { after: 2 });
  const wrongSalt = c.rec(50_010, A, { t: 'nfinalize', name: 'alice', salt: 'ff'.repeat(16) }, { pay: 5n * ZEL });
  const other = c.rec(50_010, B, { t: 'nfinalize', name: 'alice', salt: SALT }, { pay: 5n * ZEL, pos: 1 });
  const unpaid = c.rec(50_011, A, { t: 'nfinalize', name: 'alice', salt: SALT }, { pay: 5n * ZEL - 1n });
  const s = run(c, 50_012);
  assert.deepEqual([codeOf(s, wrongSalt), codeOf(s, other), codeOf(s, unpaid)], ['NAME_SALT_MISMATCH', 'NAME_NO_RESERVATION', 'TREASURY_FEE_UNPAID']);
  assert.equal(s.names.alice.pending, true);
  // The output shows it while the next block could still finalize it.
  assert.equal(run(c, 50_027).names.alice?.pending, true);
  assert.equal(run(c, 50_028).names.alice, undefined);
});

test('finalizeSafety answers too early, safe, then closed', () => {
  const entry = { owner: A, pending: true, effectiveHeight: 50_000, finalizeBy: 50_028 };
  const reason = (tip, e = entry, me = A, commit = 50_000) => finalizeSafety(e, me, commit, tip).reason.split(' ')[0];
  for (const [tip, safe] of [[50_010, false], [50_011, true], [50_026, true], [50_027, false], [undefined, true]])
    assert.equal(finalizeSafety(entry, A.toUpperCase().replace('0X', '0x'), 50_000, tip).safe, safe, `tip ${tip}`);
  assert.match(finalizeSafety(entry, A, 50_000, 50_010).reason, /finalizable after block 50010, chain tip 50010/);
  assert.match(finalizeSafety(entry, A, 50_000, 50_027).reason, /safe until block 50026, chain tip 50027/);
  assert.equal(reason(50_011, null), 'no');
  assert.equal(reason(50_011, entry, B), 'an');
  assert.equal(reason(50_011, { ...entry, pending: undefined }), 'already');
  assert.equal(reason(50_011, entry, A, 50_001), 'your');
  assert.equal(finalizeSafety(entry, A, 50_000, 1.5).reason, 'the chain tip given (1.5) is not a block height, so the finalize window cannot be checked');
  assert.equal(finalizeSafety(entry, A, 50_000, -1).safe, false);
});

test('a fourth live reservation of one address is capped; a lapsed one no longer counts', () => {
  const c = chain();
  const r = ['aaa', 'bbb', 'ccc', 'ddd'].map((n, i) => c.reserve(50_000, A, n, { pos: i }));
  const afterSweep = c.reserve(50_030, A, 'eee');
  const s = run(c, 50_031);
  assert.deepEqual(r.map((e) => codeOf(s, e)), ['NAME_RESERVED', 'NAME_RESERVED', 'NAME_RESERVED', 'CAP_PENDING_RESERVATIONS']);
  assert.equal(codeOf(s, afterSweep), 'NAME_RESERVED', 'the first three were swept at 50,029');
});

test('leases: grace renewals by the owner only, extended from the old end; lapse and recapture', () => {
  // Registered before leases began: paid through epoch 9,826.
  const c = chain();
  c.rec(30_000, A, { t: 'name', name: 'oldname' }, { pay: ZEL / 2n });
  const s0 = run(c, 40_000);
  assert.equal(s0.names.oldname.paidThroughEpoch, 9_826);
  assert.equal(run(c, 31_000).names.oldname.paidThroughEpoch, undefined, 'no leases before V15');

  const grace = 9_827 * 30; // epoch 9,827: in grace
  const byOther = c.rec(grace, B, { t: 'nrenew', name: 'oldname' }, { pay: 10n * ZEL });
  const byOwner = c.rec(grace + 1, A, { t: 'nrenew', name: 'oldname' }, { pay: 5n * ZEL });
  const s1 = run(c, grace + 2);
  assert.deepEqual([codeOf(s1, byOther), codeOf(s1, byOwner)], ['NAME_GRACE_OWNER_ONLY', 'NAME_RENEWED']);
  assert.equal(s1.events.at(-1).note, 'paid through epoch 18586');
  assert.equal(s1.names.oldname.paidThroughEpoch, 18_586);

  // Never renewed: lapsed from epoch 10,547 on; taken back by commit, reveal and a premium finalize.
  const d = chain();
  d.rec(30_000, A, { t: 'name', name: 'oldname' }, { pay: ZEL / 2n });
  const lapsedAt = 10_547 * 30;
  assert.equal(run(d, lapsedAt - 1).names.oldname.expired, undefined);
  assert.equal(run(d, lapsedAt).names.oldname.expired, true);
  const setLapsed = d.rec(lapsedAt, A, { t: 'nset', name: 'oldname', addr: B });
  const renewLapsed = d.rec(lapsedAt, A, { t: 'nrenew', name: 'oldname' }, { pay: 5n * ZEL, pos: 1 });
  const h = 320_000; // lapsed 120 epochs: 16 times the fee
  const noSalt = d.rec(h, B, { t: 'name', name: 'oldname' }, { pay: 100n * ZEL });
  const rc = d.reserve(h, B, 'oldname', { after: 3 });
  const premium = 16n * yearFee('oldname', h + 12);
  const low = d.rec(h + 12, B, { t: 'nfinalize', name: 'oldname', salt: SALT }, { pay: premium - 1n });
  const fin = d.rec(h + 13, B, { t: 'nfinalize', name: 'oldname', salt: SALT }, { pay: premium });
  const s2 = run(d, h + 20);
  assert.deepEqual([setLapsed, renewLapsed, noSalt, rc, low, fin].map((e) => codeOf(s2, e)), [
    'NAME_LAPSED', 'NAME_NO_LIVE_LEASE', 'NAME_SALT_REQUIRED', 'NAME_RECAPTURE_RESERVED', 'TREASURY_FEE_UNPAID',
    'NAME_RECAPTURE_FINALIZED',
  ]);
  assert.equal(s2.names.oldname.owner, B);
  assert.equal(s2.names.oldname.effectiveHeight, h);
  assert.equal(s2.names.oldname.paidThroughEpoch, Math.floor((h + 13) / 30) + 8_760);
  assert.deepEqual(Object.keys(s2.recaptures), []);
  assert.equal(BigInt(s2.feesPaid), ZEL / 2n + premium);
});

test('transfer, address and profile: owner only, the zero address clears from V23', () => {
  const c = chain();
  c.reserve(50_000, A, 'alice');
  c.rec(50_010, A, { t: 'nfinalize', name: 'alice', salt: SALT }, { pay: 5n * ZEL });
  const notOwner = c.rec(50_011, B, { t: 'nset', name: 'alice', addr: B });
  c.rec(50_012, A, { t: 'nset', name: 'alice', addr: C });
  c.rec(50_013, A, { t: 'nprofile', name: 'alice', p: { contenthash: 'ipfs://bafy', url: 'https://a.example' } });
  const zeroEarly = c.rec(50_014, A, { t: 'nset', name: 'alice', addr: addr('0') });
  const s = run(c, 50_020);
  assert.equal(codeOf(s, notOwner), 'NAME_NOT_OWNER');
  assert.equal(codeOf(s, zeroEarly), 'NAME_ADDR_SET');
  assert.equal(s.names.alice.addr, addr('0'), 'before V23 the zero address is an address');
  c.rec(52_000, A, { t: 'nset', name: 'alice', addr: addr('0') });
  const held = run(c, 52_001);
  assert.equal(held.names.alice.addr, undefined);
  assert.deepEqual(nameState(held.names, 'alice'), {
    name: 'alice', state: 'held', owner: A, addr: A, profile: { contenthash: 'ipfs://bafy', url: 'https://a.example' },
    paidThroughEpoch: Math.floor(50_010 / 30) + 8_760,
  });
  c.rec(52_002, A, { t: 'nxfer', name: 'alice', to: B });
  const moved = nameState(run(c, 52_003).names, 'alice');
  assert.deepEqual([moved.owner, moved.addr, moved.profile], [B, B, null], 'address and profile cleared');
  // nprofile needs V19
  const d = chain();
  d.rec(36_000, A, { t: 'name', name: 'early' }, { pay: ZEL });
  const gated = d.rec(36_699, A, { t: 'nprofile', name: 'early', p: { a: 'b' } });
  d.rec(36_700, A, { t: 'nprofile', name: 'early', p: { a: 'b' } });
  const ds = run(d, 36_701);
  assert.equal(codeOf(ds, gated), 'GATE_NOT_ACTIVE');
  assert.deepEqual(ds.names.early.profile, { a: 'b' });
  assert.equal(run(d, 36_699).names.early.profile, undefined, 'no profiles in the output before V19');
});

test('nameState by state, and the shown-name order', () => {
  const names = {
    p: { name: 'p', owner: A, pending: true },
    l: { name: 'l', owner: A, expired: true, paidThroughEpoch: 9_826 },
    h: { name: 'h', owner: A, paidThroughEpoch: 20_000 },
  };
  for (const [name, state] of [['p', 'pending'], ['l', 'lapsed'], ['h', 'held'], ['x', 'free'], ['zel', 'reserved'], ['constructor', 'free'], ['-x', null], ['A', null]])
    assert.equal(nameState(names, name)?.state ?? null, state, name);
  assert.equal(nameState(names, 'h').addr, A);
  const list = [{ effectiveHeight: 5, claimId: '0xb' }, { effectiveHeight: 5, claimId: '0xa' }, { effectiveHeight: 4, claimId: '0xc' }];
  assert.deepEqual(list.sort(shownNameOrder).map((x) => x.claimId), ['0xc', '0xa', '0xb']);
});

test('a record listed twice: applied twice below V29, once from it', () => {
  for (const [at, twiceCodes, got] of [
    [87_000, ['TOKEN_DEPLOYED', 'TOKEN_TICKER_TAKEN', 'TOKEN_MINTED', 'TOKEN_TRANSFERRED', 'TOKEN_TRANSFERRED'], '200'],
    [88_000, ['TOKEN_DEPLOYED', 'TOKEN_MINTED', 'TOKEN_TRANSFERRED'], '100'],
  ]) {
    const c = chain();
    const deploy = c.rec(at, A, { t: 'deploy', ticker: 'TOK', decimals: 0, supply: '1000', mint: 'issuer' }, { pay: ZEL });
    c.rec(at + 1, A, { t: 'mint', ticker: 'TOK', amount: '1000' });
    const give = c.rec(at + 2, A, { t: 'transfer', ticker: 'TOK', amount: '100', to: B });
    const events = [...c.events, { ...deploy }, { ...give, paidTo: { ...give.paidTo } }];
    const s = replay(events, at + 2, { treasury: TREASURY });
    assert.deepEqual(codes(s), twiceCodes, `at ${at}`);
    assert.equal(s.balances.TOK[B].available, got, `at ${at}`);
  }
});

test('names are listed in code-unit order, all-digit ones among them; only own entries count', () => {
  const c = chain();
  ['9', 'abc', '123', '1a', '10'].forEach((name, pos) => c.rec(40_000, A, { t: 'name', name }, { pay: 1_000n * ZEL, pos }));
  const s = run(c, 40_001);
  const order = ['10', '123', '1a', '9', 'abc'];
  assert.deepEqual(Object.keys(s.names), order);
  assert.deepEqual([...JSON.stringify(s).matchAll(/"name":"(\w+)"/g)].map((m) => m[1]), order, 'as JSON text');
  assert.deepEqual(Object.values(s.names).map((x) => x.name), order);
  assert.equal(s.names.constructor, undefined);
  assert.equal(nameState(s.names, 'constructor').state, 'free');
});

test('broken records and events are skipped with their code; the names after them still apply', () => {
  const c = chain();
  const good = c.rec(40_000, A, { t: 'name', name: 'after' }, { pay: 3n * ZEL, pos: 9 });
  const events = [
    { ...good, id: '0x' + '01'.repeat(32), uri: good.uri.replace(':', ': '), pos: 1 },
    { ...good, id: '0x' + '02'.repeat(32), payloadHash: '0x' + '00'.repeat(32), pos: 2 },
    { ...good, id: '0x' + '03'.repeat(32), uri: 7, pos: 3 },
    { ...good, id: '0x' + '04'.repeat(32), paidTo: { [TREASURY]: '1e9' }, pos: 4 },
    { kind: 'propose', id: '0x05', height: 'high' },
    { kind: 'attest', txid: '0x06', proposalId: 12, height: 40_000, pos: 5, score: 100 },
    { kind: 'bogus', height: 40_000 },
    null,
    7,
    ...c.events,
  ];
  const s = replay(events, 40_001, { treasury: TREASURY });
  assert.deepEqual(s.events.map((e) => [e.kind, e.code]), [
    ['invalid', 'RECORD_NOT_CANONICAL'], ['invalid', 'RECORD_HASH_MISMATCH'], ['invalid', 'RECORD_NOT_OBJECT'],
    ['name', 'TREASURY_FEE_UNPAID'], ['name', 'NAME_REGISTERED'],
  ]);
  assert.equal(s.events[0].note, 'unparseable/non-canonical record');
  assert.equal(s.names.after.owner, A);
  // events below the activation height are not applied at all
  const d = chain();
  d.rec(29_859, A, { t: 'name', name: 'tooearly' }, { pay: 5n * ZEL });
  assert.deepEqual(run(d, 30_000).events, []);
});

// Replays of one history in several orders must agree exactly; tokens are never made or lost.
test('any order of the same events gives the same state, and tokens are conserved', () => {
  for (const seed of [1, 2, 3]) {
    const events = randomHistory(1500, seed);
    const base = replay(events, 62_000, { treasury: TREASURY });
    const rand = rng(seed + 100);
    const shuffled = events.map((e) => [rand(), e]).sort((a, b) => a[0] - b[0]).map((x) => x[1]);
    assert.deepEqual(replay(shuffled, 62_000, { treasury: TREASURY }), base, `seed ${seed}`);
    assert.deepEqual(replay([...events].reverse(), 62_000, { treasury: TREASURY }), base);
    // from V29 a record listed twice counts once, wherever the copy stands
    const late = randomHistory(600, seed, { from: 87_000, to: 92_000 });
    const lateBase = replay(late, 92_000, { treasury: TREASURY });
    const again = late.filter((e) => e.height >= 88_000).slice(0, 200).map((e) => ({ ...e }));
    assert.ok(again.length > 100);
    assert.deepEqual(replay([...again, ...late.slice().reverse()], 92_000, { treasury: TREASURY }), lateBase);

    assert.ok(Object.keys(base.tokens).length > 0);
    for (const [ticker, token] of Object.entries(base.tokens)) {
      let total = 0n;
      for (const b of Object.values(base.balances[ticker] ?? {})) total += BigInt(b.available) + BigInt(b.locked);
      assert.equal(total, BigInt(token.minted), `${ticker} conserved, seed ${seed}`);
    }
    // Everything locked is held by an open offer.
    const locked = {};
    for (const o of Object.values(base.offers))
      if (o.status === 'open' && o.give.ticker) {
        const k = `${o.give.ticker} ${o.seller}`;
        const left = BigInt(o.give.amount) - BigInt(o.delivered ?? '0');
        locked[k] = (locked[k] ?? 0n) + left;
      }
    for (const [ticker, per] of Object.entries(base.balances))
      for (const [who, b] of Object.entries(per)) assert.equal(BigInt(b.locked), locked[`${ticker} ${who}`] ?? 0n, `${ticker} ${who}`);
    const seen = new Set(base.events.map((e) => e.code));
    for (const code of ['FILL_APPLIED', 'OFFER_CREATED', 'NAME_FINALIZED', 'CLAIM_GRANTED', 'TOKEN_TRANSFERRED'])
      assert.ok(seen.has(code) || seed !== 1, `the history exercises ${code}`);
  }
});

// A kept replay advanced with each read's new events must answer exactly what a replay of the
// whole history answers at every step, and start over when a read doesn't simply add on.
test('a kept replay advanced read by read answers as a whole replay', () => {
  const opts = { treasury: TREASURY };
  for (const [seed, from, to, cuts] of [
    [4, 39_900, 62_000, [40_050, 40_099, 40_500, 45_000, 45_001, 52_000, 58_500]], // across the cut of old offers
    [5, 87_000, 92_000, [88_000, 88_500, 90_000]], // where a repeated id counts once
  ]) {
    const events = randomHistory(1200, seed, { from, to });
    // From V29 a record listed again later is dropped; below it, applied twice.
    const repeats = events.filter((e) => e.height > cuts[1]).slice(0, 40).map((e) => ({ ...e, height: e.height + 300 }));
    const all = [...events, ...repeats];
    const kept = replayer(opts);
    for (const tip of [...cuts, to + 400]) {
      const seen = all.filter((e) => e.height <= tip);
      assert.deepEqual(kept.advance(seen, tip), replay(seen, tip, opts), `seed ${seed} at ${tip}`);
    }
    // A late listing below the last tip, an event gone, events above the tip: each starts over.
    const late = { ...events[5], txid: undefined, id: '0x' + 'ab'.repeat(32) };
    for (const list of [[...all, late], all.slice(1), all, all.filter((e) => e.height <= cuts[2])]) {
      const tip = list === all ? cuts[2] : to + 400;
      assert.deepEqual(kept.advance(list, tip), replay(list, tip, opts), `seed ${seed}, ${list.length} events at ${tip}`);
    }
  }
});
