// A stand-in for the card-payment provider's onramp on 127.0.0.1: records every request
// and answers each by the wallet address in its form, from a table the test gives.
import { createServer } from 'node:http';

export async function fakeProvider(t, answers) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('latin1');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const address = new URLSearchParams(body).get('wallet_addresses[ethereum]');
      const answer = answers[address];
      if (!answer) { res.writeHead(404).end(); return; }
      if (answer.stall) return;  // never answers; the client's time limit must end it
      res.writeHead(answer.status ?? 200, { 'Content-Type': answer.type ?? 'application/json' });
      res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => { server.closeAllConnections(); server.close(); });
  return { base: `http://127.0.0.1:${server.address().port}`, requests };
}

// A loopback port that was just free, so a connection to it is refused.
export async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}
