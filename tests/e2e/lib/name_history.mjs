// A stand-in for the name service's history server on loopback: a name's history is whatever
// the test put in its table; a name not in it was never held (404). Every request is logged.
import { createServer } from 'node:http';

const PREFIX = '/trade/api/ostrelx/name-history/';

export async function startHistory(t) {
  const table = new Map(); // name -> { events: [{ txid }], scopedReplaySufficient }
  const requests = [];
  const state = { down: false };
  const server = createServer((req, res) => {
    requests.push(req.url);
    const send = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (state.down) return send(503, { error: 'down' });
    if (!req.url.startsWith(PREFIX)) return send(404, { error: 'not found' });
    const entry = table.get(decodeURIComponent(req.url.slice(PREFIX.length)));
    return entry ? send(200, entry) : send(404, { error: 'never held' });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    state,
    set: (name, txids, scopedReplaySufficient = true) =>
      table.set(name, { events: txids.map((txid) => ({ txid })), scopedReplaySufficient }),
    // A history that leaves one of the name's records out.
    drop: (name, txid) => {
      const e = table.get(name);
      if (e) e.events = e.events.filter((x) => x.txid !== txid);
    },
  };
}
