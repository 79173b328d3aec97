// Replaying the name ledger: 10,000 and then 100,000 generated events (tokens, offers, fills,
// claims, cancels, commits, reveals and finalizes spread over the rule changes, about one
// event a block). Prints the best of three replays of each and the ratio: ten times the
// events should take about ten times as long, never a hundred.
//
//   node bench/ledger-replay.mjs [small] [large]
import { replay } from '../ui/net/names/replay.js';
import { randomHistory, TREASURY } from '../ui/net/test/ledger-fixture.mjs';

const small = Number(process.argv[2] || 10_000);
const large = Number(process.argv[3] || 100_000);
const FROM = 39_900;

function best(count) {
  const events = randomHistory(count, 42, { from: FROM, to: FROM + count });
  const tip = FROM + count + 100;
  let ms = Infinity;
  let state;
  for (let i = 0; i < 3; i++) {
    const started = process.hrtime.bigint();
    state = replay(events, tip, { treasury: TREASURY });
    ms = Math.min(ms, Number(process.hrtime.bigint() - started) / 1e6);
  }
  const applied = state.events.filter((e) => e.ok).length;
  console.log(`${String(count).padStart(7)} events: ${ms.toFixed(1).padStart(8)} ms  (${(ms * 1000 / count).toFixed(2)} µs an event; ${applied} applied, ${Object.keys(state.offers).length} offers, ${Object.keys(state.names).length} names)`);
  return ms;
}

// Warm the code first, so the smaller run isn't the one that pays for compiling it.
replay(randomHistory(2_000, 7, { from: FROM, to: FROM + 2_000 }), FROM + 2_100, { treasury: TREASURY });
const a = best(small);
const b = best(large);
console.log(`ratio ${(b / a).toFixed(2)} for ${large / small} times the events (linear: about ${large / small})`);
