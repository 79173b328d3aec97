// An in-memory node for the wallet's tests: coins per address, a pool that mining empties,
// and the answers the client reads (coins, rules, tip, activity, pool). Transactions are the
// client's real ones, signed with real keys.
import { txid as txidOf } from '../../net/chain/tx.js';
import { classicAuthor } from '../../net/chain/signatures.js';
import { NodeError } from '../../net/node/api.js';

// A refusal as the node client gives one: the node answered, with its reason.
const no = (err) => new NodeError(err, { status: 400 });

// `network`: given, writes are taken only when signed for it, as a node of that network does.
export function ledger({ rules = null, network = null } = {}) {
  let height = 100;
  let n = 0;
  const coins = []; // { txid, vout, value, addr, spentBy, pending }
  const pool = []; // { txid, tx }
  const activity = []; // { address, txid, height, value_delta }
  const submitted = [];
  const lower = (a) => String(a).toLowerCase();
  const op = (c) => `${lower(c.txid)}:${c.vout}`;

  const L = {
    rules,
    refuse: null,
    submitted,
    pool,
    height: () => height,
    fund(address, value) {
      const txid = '0x' + (++n).toString(16).padStart(64, 'f');
      coins.push({ txid, vout: 0, value, addr: lower(address), spentBy: null, pending: false });
      activity.push({ address: lower(address), txid, height, value_delta: Number(value) });
    },
    mine() {
      height++;
      // A coin spent in a block is gone, as a node's list of coins no longer holds it.
      for (const c of coins) if (c.spentBy && pool.some((p) => p.txid === c.spentBy)) c.gone = true;
      for (const c of coins) c.pending = false;
      for (const p of pool.splice(0)) for (const a of activity) if (a.txid === p.txid) a.height = height;
    },
    api: {
      base: 'http://ledger.test',
      async tip() {
        return height;
      },
      async rules() {
        return L.rules;
      },
      async utxos(address, all = false) {
        const mine = coins.filter((c) => c.addr === lower(address) && !c.pending && !c.gone);
        return mine.filter((c) => all || !c.spentBy).map((c) => ({ txid: c.txid, vout: c.vout, value: c.value }));
      },
      async submit(tx) {
        if (L.refuse) throw no(L.refuse);
        const id = txidOf(tx);
        const ins = tx.inputs.map((i) => `${lower(i.txid)}:${i.vout}`);
        const spent = coins.filter((c) => ins.includes(op(c)));
        if (spent.length !== ins.length || spent.some((c) => c.spentBy)) throw no('DOUBLE_SPEND');
        if (network && classicAuthor(tx, network) !== spent[0].addr) throw no('BAD_SIGNATURE input 0 has no valid signature');
        for (const c of spent) c.spentBy = id;
        const from = spent[0].addr;
        tx.outputs.forEach((o, vout) => coins.push({ txid: id, vout, value: o.value, addr: lower(o.addr20), spentBy: null, pending: true }));
        const back = tx.outputs.filter((o) => lower(o.addr20) === from).reduce((s, o) => s + o.value, 0n);
        const paid = spent.reduce((s, c) => s + c.value, 0n);
        activity.push({ address: from, txid: id, height: 0, value_delta: Number(back - paid), kind: tx.app?.kind === 'propose' ? 'proposal' : 'payment', domain: tx.app?.domain, uri: tx.app?.uri });
        pool.push({ txid: id, tx });
        submitted.push(tx);
        return id.replace(/^0x/, '');
      },
      async mempoolTxids() {
        return pool.map((p) => p.txid);
      },
      async activity(address) {
        return activity.filter((a) => a.address === lower(address));
      },
      async keyState() {
        return null;
      },
      async proposal() {
        return null;
      },
    },
  };
  return L;
}
