// Coin holds: what a client keeps between writes so that two writes never spend the same coin.
import { outpoint } from '../chain/fees.js';

// Coins spent by a write the node has not answered yet, per address, kept by the caller for
// one node (the client object keeps one). A coin list read before that answer still shows them
// as available, so they are held back from every write that read its coins before the answer;
// a list read after it is the node's word.
export function coinHolds() {
  const held = new Map(); // address -> Map(outpoint -> { answeredAt })
  let clock = 0;
  const of = (address) => {
    let m = held.get(address);
    if (!m) held.set(address, (m = new Map()));
    return m;
  };
  return {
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
  };
}
