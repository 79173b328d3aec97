// Events for the name-ledger replay, written the way a node lists them: proposes carrying
// records and attestations of their ids. Shared by the replay tests and the benchmark.
import { makeRecord, nameCommit } from '../names/records.js';
import { rng } from './rng.mjs';

export const TREASURY = '0x' + 'ee'.repeat(20);
export const addr = (c) => '0x' + c.repeat(40);
export const SALT = '00112233445566778899aabbccddeeff';
export const ZEL = 100_000_000n;
const LIFE = 10_000_000;

// One chain of events with its own ids, in the order written (replay sorts them anyway).
export function chain(prefix = 'c') {
  let n = 0;
  const tag = Array.from(prefix, (ch) => ch.charCodeAt(0).toString(16)).join('');
  const nextId = () => '0x' + tag + (++n).toString(16).padStart(64 - tag.length, '0');
  const events = [];
  const paid = (pay) => {
    if (pay === undefined || pay === 0n) return {};
    if (typeof pay === 'bigint' || typeof pay === 'number') return { [TREASURY]: String(pay) };
    return Object.fromEntries(Object.entries(pay).map(([k, v]) => [k, String(v)]));
  };
  const c = {
    events,
    // A record at `height` by `who`; `pay` is the treasury payment, or a map of payments.
    rec(height, who, fields, { pay, pos = 0, expiresEpoch = LIFE } = {}) {
      const { uri, payloadHash } = makeRecord(fields);
      const e = { kind: 'propose', id: nextId(), proposer: who, uri, payloadHash, expiresEpoch, height, pos, paidTo: paid(pay) };
      events.push(e);
      return e;
    },
    att(height, who, target, score, { pay, pos = 0, confidence = 1 } = {}) {
      const e = { kind: 'attest', txid: nextId(), proposalId: target.id ?? target, attester: who, score, confidence, height, pos, paidTo: paid(pay) };
      events.push(e);
      return e;
    },
    // Commit at `at`, reveal `after` blocks later: the usual way to reserve a name.
    reserve(at, who, name, { after = 1, salt = SALT, pos = 0, pay } = {}) {
      c.rec(at, who, { t: 'ncommit', commit: nameCommit(name, salt, who) }, { pos });
      return c.rec(at + after, who, { t: 'name', name, salt }, { pos, pay });
    },
  };
  return c;
}

export const codes = (state) => state.events.map((e) => e.code);
export const codeOf = (state, e) => state.events.find((x) => x.id === (e.id ?? e.txid))?.code;

// A random, busy market and name history: deploys, mints, transfers, offers of tokens and
// names, bids, fills, claims, cancels, commits and reveals, spread over the rule changes.
export function randomHistory(count, seed = 1, { from = 39_900, to = 62_000 } = {}) {
  const rand = rng(seed);
  const pick = (a) => a[Math.floor(rand() * a.length)];
  const int = (a, b) => a + Math.floor(rand() * (b - a + 1));
  const people = ['1', '2', '3', '4', '5', '6'].map(addr);
  const tickers = ['AAA', 'BBB', 'CCC'];
  const names = Array.from({ length: Math.max(8, count >> 6) }, (_, i) => `n${i.toString(36)}x`);
  const c = chain(`r${seed}`);
  const offers = [];
  const bids = [];
  const fclaims = [];
  const span = to - from;
  for (let i = 0; i < count; i++) {
    const h = from + Math.floor((span * i) / count) + int(0, 3);
    const who = pick(people);
    const pos = int(0, 5);
    const r = rand();
    if (r < 0.06) c.rec(h, who, { t: 'deploy', ticker: pick(tickers), decimals: 2, supply: '1000000', mint: 'open', mintLimit: '5000' }, { pay: ZEL, pos });
    else if (r < 0.2) c.rec(h, who, { t: 'mint', ticker: pick(tickers) }, { pos });
    else if (r < 0.28) c.rec(h, who, { t: 'transfer', ticker: pick(tickers), to: pick(people), amount: String(int(1, 3000)) }, { pos });
    else if (r < 0.42) {
      const give = rand() < 0.7 ? { ticker: pick(tickers), amount: String(int(1, 2000)) } : { name: pick(names) };
      const want = rand() < 0.7 || give.name ? { value: String(int(0, 50) * 1_000_000) } : { ticker: pick(tickers.filter((t) => t !== give.ticker)), amount: String(int(1, 500)) };
      const fields = { t: 'offer', give, want };
      if (rand() < 0.4) fields.taker = pick(people);
      if (give.ticker && want.value && want.value !== '0' && rand() < 0.3) fields.min = String(Math.max(1, Number(want.value) >> 2));
      if (bids.length && rand() < 0.1) fields.bid = pick(bids).id;
      const o = c.rec(h, who, fields, { pos, expiresEpoch: Math.floor(h / 30) + int(1, 400) });
      offers.push({ id: o.id, seller: who });
    } else if (r < 0.46) {
      const b = c.rec(h, who, { t: 'bid', want: { name: pick(names) }, give: { value: '1000000' } }, { pos, expiresEpoch: Math.floor(h / 30) + int(1, 200) });
      bids.push(b);
    } else if (r < 0.62 && offers.length) {
      const o = pick(offers.slice(-12));
      const pay = { [o.seller]: BigInt(int(0, 60)) * 1_000_000n + 30_000_000n, [TREASURY]: 2_000_000n };
      c.att(h, who, o.id, 100, { pos, pay, confidence: rand() < 0.5 ? 1_000_000 : 1 });
    } else if (r < 0.68 && offers.length) {
      const o = pick(offers.slice(-12));
      c.att(h, rand() < 0.7 ? o.seller : who, o.id, pick([0, 50]), { pos });
    } else if (r < 0.71 && offers.length) {
      const f = c.rec(h, who, { t: 'fclaim', offer: pick(offers.slice(-12)).id }, { pos, expiresEpoch: Math.floor(h / 30) + int(-1, 3) });
      fclaims.push(f);
    } else if (r < 0.73 && fclaims.length) {
      c.att(h, who, pick(fclaims).id, 100, { pos, pay: { [TREASURY]: 5_000_000n } });
    } else if (r < 0.75) {
      c.rec(h, who, { t: 'ocancel', ...(rand() < 0.5 ? { ticker: pick(tickers) } : {}) }, { pos });
    } else if (r < 0.9) {
      const name = pick(names);
      const after = int(1, 10);
      c.reserve(h, who, name, { after, pos, pay: 20n * ZEL });
      if (rand() < 0.7) c.rec(h + after + int(8, 22), who, { t: 'nfinalize', name, salt: SALT }, { pos, pay: 20n * ZEL });
    } else if (r < 0.96) {
      c.rec(h, who, { t: 'nfinalize', name: pick(names), salt: SALT }, { pos, pay: 2_000_000_000n });
    } else {
      const t = pick(['nrenew', 'nset', 'nprofile', 'nxfer']);
      const extra = t === 'nset' ? { addr: pick(people) } : t === 'nprofile' ? { p: { url: 'https://x' } } : t === 'nxfer' ? { to: pick(people) } : {};
      c.rec(h, who, { t, name: pick(names), ...extra }, { pos, pay: 5n * ZEL });
    }
  }
  return c.events;
}
