// Until the key's own sections are in: the loaded key, sending and the balance in base
// units, and posts in words, as small as the site asks need them.
export const POST_UNITS = 25_000_000n;

export function makeKeyStandIn({ bridge, net, fetch: fetchFn, doors }) {
  let w = null;
  let units = null;
  const wallet = {
    wallet: () => w,
    async loadWallet() {
      let got = null;
      try {
        got = await bridge.invoke('wallet_get');
      } catch {
        got = null;
      }
      if (!got?.key) {
        got = net.newKey();
        await bridge.invoke('wallet_set', { key: got.key, address: got.address, secret: got.secret });
      }
      w = { key: got.key, address: got.address, secret: got.secret ?? null };
      return w;
    },
    send: (node, key, ask) => net.send(node, key, ask, null, w?.key === key ? w.secret : null, { fetch: fetchFn }),
    balance: () => units,
    async showBalance() {
      if (!w) return;
      try {
        const node = await doors.readingNode();
        const coins = await net.nodeApi(node, { fetch: fetchFn }).utxos(w.address);
        units = coins.reduce((s, c) => s + c.value, 0n);
      } catch {
        units = null;
      }
    },
  };
  const postsOf = (u) => u / POST_UNITS;
  const topup = {
    // The top-up dialog comes with the key's sections.
    openAdd: () => {},
    posts: postsOf,
    postsSaid: (u) => {
      const n = postsOf(u);
      return n === 1n ? '1 post' : `${n.toLocaleString('en-US')} posts`;
    },
  };
  return { wallet, topup };
}
