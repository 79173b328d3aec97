// Batched writes: the several records of a letter or a letterbox. The first transaction also
// makes a coin for each of the others, so they follow as soon as the node lists it, each
// spending a coin of its own and none waiting for another's change. Handed the client object,
// they hold their coins in its coin holds, as every other write through it does.
import { strip0x } from '../base/bytes.js';
import { apiFor } from '../node/api.js';
import { signerFor } from '../node/keys.js';
import { buildPaymentsTx, buildRecordTx, MIN_SEND, outpoint } from '../chain/fees.js';
import { priced, postPrice } from '../wallet/asks.js';
import { submitHeld } from '../node/write.js';
import { coinHolds } from '../node/holds.js';
import { maxOf, zelText } from '../base/units.js';
import { NetError } from '../base/errors.js';

const LOOKS = 40;
const LOOK_EVERY_MS = 15000;
const SLOW =
  "It's on its way, and the rest is slow to follow. Quorvel finishes sending it by itself.";

export const costOf = (count, rules = null) => count * postPrice(rules);

const sameId = (a, b) => strip0x(String(a)).toLowerCase() === strip0x(String(b)).toLowerCase();
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `step` reports progress, `sent` every transaction the moment it is out. `node` is best the
// client object the caller keeps (its coin holds keep two writes at once off the same coins);
// `opts.holds` hands them in beside a node client. `opts.beforeSubmit(txid, n)` is awaited
// before the n-th transaction goes out, so that its id is kept first; its failure sends nothing
// more.
export async function writeAll(node, key, asks, step = () => {}, sent = () => {}, secret = null, opts = {}) {
  const api = apiFor(node, opts);
  const holds = node?.holds ?? opts.holds ?? coinHolds();
  const now = opts.now ?? Date.now;
  const sleep = opts.sleep ?? wait;
  const net = opts.network;
  const { signer, rules } = await signerFor(api, key, secret, opts);
  const list = asks.map((a) => priced(a, rules));
  if (!list.length) return [];
  const me = signer.address.toLowerCase();
  const later = list.slice(1);
  const coinValue = later.reduce((m, a) => maxOf(m, a.fee), 0n) + MIN_SEND;
  const needed = list.reduce((s, a) => s + a.fee, 0n) + MIN_SEND * BigInt(list.length);
  const short = new NetError('NOT_ENOUGH_ZEL', `Not enough ZEL at ${me}: this needs ${zelText(needed)} ZEL.`, { address: me, cost: needed });
  const read = await holds.readCoins(api, me);
  // From here to the first submit in one turn, so no other write takes these coins between.
  const coins = holds.free(me, read);
  if (coins.reduce((s, c) => s + c.value, 0n) < needed) throw short;

  let count = 0;
  const submit = (tx) => {
    const n = count++;
    const before = opts.beforeSubmit ? (id) => opts.beforeSubmit(id, n) : null;
    return submitHeld(api, holds, me, tx, { before, sent, now });
  };
  let first;
  try {
    first = later.length
      ? buildPaymentsTx(coins, signer, later.map(() => ({ to: me, value: coinValue })), list[0].fee, list[0].app, rules, net)
      : buildRecordTx(coins, signer, list[0].app, list[0].fee, rules, net);
  } catch (e) {
    if (e?.code === 'NOT_ENOUGH_ZEL') throw short;
    throw e;
  }
  const firstId = await submit(first);
  if (!later.length) return [firstId];
  step('On its way: the rest follows in a minute or two…');

  let made = [];
  for (let look = 0; look < LOOKS && made.length < later.length; look++) {
    if (look) await sleep(LOOK_EVERY_MS);
    try {
      made = (await api.utxos(me))
        .filter((c) => sameId(c.txid, firstId) && c.value === coinValue)
        .sort((a, b) => a.vout - b.vout);
    } catch {
      // a failed look is only a look that found nothing yet
    }
  }
  if (made.length < later.length) throw new NetError('SENDING_SLOW', SLOW);

  // The coins made for the later records are theirs: held from other writes until each is spent.
  const mine = holds.hold(me, made.slice(0, later.length).map(outpoint));
  const ids = [firstId];
  try {
    for (let n = 0; n < later.length; n++) {
      ids.push(await submit(buildRecordTx([made[n]], signer, later[n].app, later[n].fee, rules, net)));
      step(`Sent ${n + 2} of ${list.length}…`);
    }
  } finally {
    mine.release();
  }
  return ids;
}
