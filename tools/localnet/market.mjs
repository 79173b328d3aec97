// The local network's market and card payments: the buying module's fake market nodes and
// Ethereum endpoints, a test maker who pays ZEL on the local node for every order it accepts,
// and a stand-in for the card-payment provider's onramp whose "Pay" puts the USDC at the
// person's Ethereum address. So a top-up goes all the way on this computer.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { nodeApi, profiles, classicSigner, buildSendTx, SEND_FEE } from '../../ui/net/index.js';
import { fakeMarket } from '../../ui/buy/test/fakes/market.mjs';
import { fakeEthereum } from '../../ui/buy/test/fakes/ethereum.mjs';
import { testMaker } from '../../ui/buy/test/fakes/maker.mjs';
import { maker as makerPerson } from './people.mjs';

const NET = profiles.local;
const OFFER_AGAIN_MS = 30 * 60_000;

const escape = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
const page = (title, body) =>
  `<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>${title}</title>` +
  '<style>body{font:16px/1.5 system-ui,sans-serif;max-width:28rem;margin:4rem auto;padding:0 1.5rem;color:#222}' +
  'button{font:inherit;padding:.5rem 1.5rem;border:0;border-radius:6px;background:#635bff;color:#fff}small{color:#777}</style>' +
  `<h1>${title}</h1>${body}<p><small>A stand-in for the card-payment page on this computer: no card is charged.</small></p>`;

// The onramp stand-in: a session per request, a page per session, USDC at the address on "Pay".
export async function startCard({ port = 0, eth }) {
  const sessions = new Map();
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('latin1');
      const url = new URL(req.url, 'http://card');
      const html = (status, text) => res.writeHead(status, { 'content-type': 'text/html; charset=utf-8' }).end(text);
      if (req.method === 'POST' && url.pathname === '/agents/create_session') {
        const form = new URLSearchParams(body);
        const address = form.get('wallet_addresses[ethereum]') ?? '';
        const amount = Number(form.get('source_amount'));
        if (!/^0x[0-9a-fA-F]{40}$/.test(address) || !(amount >= 2 && amount <= 300))
          return res.writeHead(400, { 'content-type': 'application/json' }).end(JSON.stringify({ error: { message: 'bad session' } }));
        const id = randomBytes(12).toString('hex');
        sessions.set(id, { address, amount, currency: form.get('source_currency') ?? 'usd', paid: false });
        const base = `http://127.0.0.1:${server.address().port}`;
        return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ redirect_url: `${base}/pay/${id}` }));
      }
      const m = url.pathname.match(/^\/pay\/([0-9a-f]{24})$/);
      const s = m && sessions.get(m[1]);
      if (!s) return html(404, page('No such payment', '<p>This payment page has expired.</p>'));
      const what = `${s.amount.toFixed(2)} ${s.currency.toUpperCase()}`;
      if (req.method === 'POST' && !s.paid) {
        s.paid = true;
        // One USDC for each unit of the currency paid.
        eth.fund(s.address, BigInt(Math.round(s.amount * 100)) * 10_000n);
      }
      if (s.paid) return html(200, page('Paid', `<p id="paid">Paid ${escape(what)}. The USDC is at ${escape(s.address)}: go back to Quorvel.</p>`));
      return html(200, page(`Pay ${escape(what)}`, `<p>For USDC at ${escape(s.address)}.</p><form method="post"><button id="pay">Pay ${escape(what)}</button></form>`));
    });
  });
  await new Promise((ok, no) => server.once('error', no).listen(port, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, sessions, close: () => server.close() };
}

// The market's nodes and Ethereum endpoints are public services that answer a page of any
// origin, as the window's own page (quorvel://app) is: their stand-ins do the same, preflight
// included (an order is posted as JSON).
export function answerPages(server) {
  const handlers = server.listeners('request');
  server.removeAllListeners('request');
  server.on('request', (req, res) => {
    res.setHeader('access-control-allow-origin', '*');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'access-control-allow-methods': 'GET, POST',
        'access-control-allow-headers': 'content-type',
        'access-control-max-age': '600',
      }).end();
      return;
    }
    for (const h of handlers) h.call(server, req, res);
  });
}

// Everything of the market for the node at `node`, on the given ports (0 or none: free ones).
export async function startMarket({ node, ports = {}, log = () => {} }) {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const settings = { settlement: NET.market.settlement, usdc: NET.market.usdc };
  const market = await fakeMarket(t, { ports: ports.market ?? [] });
  const eth = await fakeEthereum(t, { market: settings, ports: ports.ethereum ?? [] });
  for (const { server } of [...market.nodes, ...eth.endpoints]) answerPages(server);
  const card = await startCard({ port: ports.card ?? 0, eth });
  const api = nodeApi(node);
  const signer = classicSigner(makerPerson.key);
  // The maker pays from its ZEL on the local node; the node's own pace mines it.
  const pay = async (to, units) => {
    const tx = buildSendTx(await api.utxos(signer.address), signer, to, units, SEND_FEE, null, NET);
    const txid = await api.submit(tx);
    log(`paid ${units} units of ZEL to ${to} (${txid})`);
  };
  const maker = testMaker({ key: makerPerson.eth, market, eth, settings, firstBlockHash: NET.firstBlockHash, pay });
  await maker.offer();
  const again = setInterval(() => maker.offer().catch(() => {}), OFFER_AGAIN_MS);
  cleanups.push(() => clearInterval(again), () => card.close());
  return {
    market: market.urls,
    ethereum: eth.urls,
    card: card.base,
    eth,
    maker,
    close: () => cleanups.forEach((f) => f()),
  };
}
