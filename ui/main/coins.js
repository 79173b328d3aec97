// The page's one note of coins spent and change on its way: every write of the window (the
// wallet's sends and the letters' records) holds its coins here and notes what it sent here,
// so two writes at once never pick the same coin and a write can wait for any other's change.
// The holds are kept per address in page memory; the notes are kept in the page's storage, so
// that after a reload a write still knows the change on its way from one sent before.

export const INFLIGHT_KEY = 'quorvel.inflight';
export const IN_FLIGHT_MS = 3_600_000;

const bare = (txid) => String(txid ?? '').toLowerCase().replace(/^0x/, '');
// How long a read of the coins waits, in all, for the writes being submitted before it reads
// with what it knows; a submit has a time limit of its own, so this is seldom reached, and a
// later read corrects one that was.
export const READ_WAIT_MS = 20_000;

// `holds`: the client's coin holds (one for the page); without them each write holds its
// coins only from itself. `clock`: setTimeout and clearTimeout for the bounded wait.
export function makeCoinNote({ store, holds = null, now = () => Date.now(), clock = globalThis }) {
  // Resolves when no write is being submitted, or after `ms`, whichever comes first.
  const quietFor = (ms) => {
    if (!holds?.busy() || ms <= 0) return Promise.resolve();
    let timer;
    const out = new Promise((resolve) => (timer = clock.setTimeout(resolve, ms)));
    // A clock that can't clear a timer lets it run out: it only ends a wait already over.
    return Promise.race([holds.quiet(), out]).finally(() => clock.clearTimeout?.(timer));
  };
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
    // made again when one began or was noted while it ran, or the coins would read short. All
    // of it within READ_WAIT_MS, after which the last read stands.
    async read(spendable) {
      const end = now() + READ_WAIT_MS;
      for (;;) {
        await quietFor(end - now());
        // A write that began in the turn the wait ended is waited for too.
        if (holds?.busy() && now() < end) continue;
        const began = holds?.sends() ?? 0;
        const checked = notes();
        const found = await spendable(checked);
        const before = new Set(checked.map((x) => bare(x.txid)));
        const calm = (holds?.sends() ?? 0) === began && !holds?.busy();
        if (now() >= end || (calm && notes().every((x) => before.has(bare(x.txid))))) return { found, checked };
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
