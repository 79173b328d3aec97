// The page's one note of coins spent and change on its way: every write of the window (the
// wallet's sends and the letters' records) holds its coins here and notes what it sent here,
// so two writes at once never pick the same coin and a write can wait for any other's change.
// The holds are kept per address in page memory; the notes are kept in the page's storage, so
// that after a reload a write still knows the change on its way from one sent before.

export const INFLIGHT_KEY = 'quorvel.inflight';
export const IN_FLIGHT_MS = 3_600_000;

const bare = (txid) => String(txid ?? '').toLowerCase().replace(/^0x/, '');
const READS = 3;

// `holds`: the client's coin holds (one for the page); without them each write holds its
// coins only from itself.
export function makeCoinNote({ store, holds = null, now = () => Date.now() }) {
  const notes = () => {
    const list = store.get(INFLIGHT_KEY);
    const t = now();
    return Array.isArray(list) ? list.filter((n) => n && typeof n.at === 'number' && t - n.at < IN_FLIGHT_MS) : [];
  };
  return {
    holds,
    notes,
    noteSent: (note) => store.set(INFLIGHT_KEY, [...notes(), note]),
    // What `spendable(notes)` finds with the notes as they are, and the notes it was handed. A
    // write the node has taken has spent its coin, but its change is known only from its note,
    // made when the node's answer comes: a read waits for the writes being submitted, and is
    // made again when one began or was noted while it ran, or the coins would read short.
    async read(spendable) {
      for (let n = 1; ; n++) {
        await holds?.quiet();
        const began = holds?.sends() ?? 0;
        const checked = notes();
        const found = await spendable(checked);
        const before = new Set(checked.map((x) => bare(x.txid)));
        const calm = (holds?.sends() ?? 0) === began;
        if (n >= READS || (calm && notes().every((x) => before.has(bare(x.txid))))) return { found, checked };
      }
    },
    // Drops the notes found no longer on their way among `checked`; one noted while they
    // were being checked stays.
    settle(checked, waiting) {
      const still = new Set(waiting.map((n) => bare(n.txid)));
      const done = new Set(checked.map((n) => bare(n.txid)).filter((id) => !still.has(id)));
      store.set(INFLIGHT_KEY, notes().filter((n) => !done.has(bare(n.txid))));
    },
  };
}
