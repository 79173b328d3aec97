// Coin holds: what a client keeps between writes so that two writes never spend the same coin.
import { outpoint } from '../chain/fees.js';

// Coins spent by a write the node has not answered yet, per address, kept by the caller for
// one node (the client object keeps one). A coin list read before that answer still shows them
// as available, so they are held back from every write that read its coins before the answer;
// a list read after it is the node's word.
//
// The writes being submitted are counted too: until its answer comes, the node may already list
// a write's coins as spent while nobody knows its change yet, so a read of what the address
// holds waits for those answers (`quiet`) and tells by `sends` whether one began meanwhile.
export function coinHolds() {
  const held = new Map(); // address -> Map(outpoint -> { answeredAt })
  let clock = 0;
  let open = 0;
  let begun = 0;
  let waiters = [];
  const of = (address) => {
    let m = held.get(address);
    if (!m) held.set(address, (m = new Map()));
    return m;
  };
  const settled = () => {
    if (--open > 0) return;
    const done = waiters;
    waiters = [];
    for (const w of done) w();
  };
  const holds = {
    async readCoins(api, address) {
      const readAt = ++clock;
      return { readAt, coins: await api.utxos(address) };
    },
    // Run in the same turn as building and holding, so no other write can take the coins between.
    free(address, { readAt, coins }) {
      const holds = of(address);
      for (const [op, h] of holds) if (h.answeredAt !== null && h.answeredAt < readAt) holds.delete(op);
      return coins.filter((c) => !holds.has(outpoint(c)));
    },
    // Coins kept from other writes until released: the coins a write made for its own later
    // records, say.
    hold(address, spent) {
      const holds = of(address);
      const hold = { answeredAt: null };
      for (const op of spent) holds.set(op, hold);
      return {
        answered: () => (hold.answeredAt = ++clock),
        release: () => {
          for (const op of spent) if (holds.get(op) === hold) holds.delete(op);
        },
      };
    },
    // A write about to be submitted: its coins held, and it counts as being submitted until it
    // is answered or released, whichever comes first.
    sending(address, spent) {
      const hold = holds.hold(address, spent);
      open++;
      begun++;
      let over = false;
      const end = () => {
        if (over) return;
        over = true;
        settled();
      };
      return {
        answered: () => (hold.answered(), end()),
        release: () => (hold.release(), end()),
      };
    },
    // Resolves once no write is being submitted.
    quiet: () => (open === 0 ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve))),
    // Whether a write is being submitted now: one may have begun in the turn `quiet` resolved.
    busy: () => open > 0,
    // How many writes were ever submitted through these holds.
    sends: () => begun,
  };
  return holds;
}
