// Four market nodes on loopback sharing one object store, as the market's replicated service
// would: listing, posting, reading, references and graph walks. Each node can be scripted to
// answer a status or to drop the connection, and records the requests it was sent.
import { createServer } from 'node:http';
import { hashObject } from '../../market.js';

const lower = (h) => String(h ?? '').toLowerCase();
const refs = (o) => (Array.isArray(o?.references) ? o.references.map(lower) : []);

// `ports`: the ports to take, else free ones.
export async function fakeMarket(t, { count = 4, ports = [] } = {}) {
  const objects = [];
  const byHash = new Map();
  const listeners = [];
  const graphs = new Map();

  function put(object) {
    const h = lower(object.objectHash);
    if (!byHash.has(h)) {
      byHash.set(h, object);
      objects.push(object);
      for (const l of listeners) queueMicrotask(() => l(object));
    }
    return h;
  }

  function answer(res, status, body) {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  function route(req, body, res) {
    const url = new URL(req.url, 'http://market');
    const p = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    if (req.method === 'POST' && url.pathname === '/v1/objects') {
      let o;
      try {
        o = JSON.parse(body);
      } catch {
        return answer(res, 400, { ok: false, error: { code: 'BAD_JSON' } });
      }
      if (!o || typeof o !== 'object' || lower(o.objectHash) !== hashObject(o))
        return answer(res, 400, { ok: false, error: { code: 'BAD_OBJECT_HASH' } });
      return answer(res, 200, { ok: true, objectHash: put(o) });
    }
    if (req.method !== 'GET') return answer(res, 405, { ok: false, error: { code: 'METHOD' } });
    if (p[0] !== 'v1') return answer(res, 404, { ok: false, error: { code: 'NOT_FOUND' } });
    if (p.length === 2 && p[1] === 'objects') {
      const q = url.searchParams;
      let list = objects;
      if (q.has('objectType')) list = list.filter((o) => o.objectType === q.get('objectType'));
      if (q.has('namespace')) list = list.filter((o) => o.namespace === q.get('namespace'));
      if (q.has('references')) list = list.filter((o) => refs(o).includes(lower(q.get('references'))));
      const offset = Number(q.get('offset') ?? 0);
      const limit = Number(q.get('limit') ?? 100);
      return answer(res, 200, { ok: true, objects: list.slice(offset, offset + limit) });
    }
    if (p.length === 3 && p[1] === 'objects') {
      const o = byHash.get(lower(p[2]));
      return o ? answer(res, 200, { ok: true, object: o }) : answer(res, 404, { ok: false, error: { code: 'NOT_FOUND' } });
    }
    if (p.length === 4 && p[1] === 'objects' && p[3] === 'references') {
      const h = lower(p[2]);
      return answer(res, 200, {
        ok: true,
        inbound: objects.filter((o) => refs(o).includes(h)),
        outbound: refs(byHash.get(h)).map((r) => byHash.get(r)).filter(Boolean),
      });
    }
    if (p.length === 4 && p[1] === 'graph' && p[2] === 'walk') {
      // Everything that leads back to the root, breadth first.
      const seen = [lower(p[3])];
      for (let i = 0; i < seen.length; i++)
        for (const o of objects) if (refs(o).includes(seen[i]) && !seen.includes(lower(o.objectHash))) seen.push(lower(o.objectHash));
      return answer(res, 200, { ok: true, graph: { root: lower(p[3]), objects: seen.map((h) => byHash.get(h)).filter(Boolean) } });
    }
    if (p.length === 3 && p[1] === 'graphs') {
      const g = graphs.get(p[2]);
      return g ? answer(res, 200, { ok: true, graph: g }) : answer(res, 404, { ok: false, error: { code: 'NOT_FOUND' } });
    }
    return answer(res, 404, { ok: false, error: { code: 'NOT_FOUND' } });
  }

  const nodes = [];
  for (let i = 0; i < count; i++) {
    const node = { requests: [], status: null, down: false };
    node.server = createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        node.requests.push({ method: req.method, url: req.url, body });
        if (node.down) return req.socket.destroy();
        if (node.status) return answer(res, node.status, { ok: false, error: { code: 'SCRIPTED' } });
        route(req, body, res);
      });
    });
    await new Promise((ok, no) => node.server.once('error', no).listen(ports[nodes.length] ?? 0, '127.0.0.1', ok));
    node.url = `http://127.0.0.1:${node.server.address().port}`;
    nodes.push(node);
  }
  t.after(() => {
    for (const n of nodes) {
      n.server.closeAllConnections();
      n.server.close();
    }
  });
  return {
    nodes,
    urls: nodes.map((n) => n.url),
    objects,
    graphs,
    put,
    // Called with every object new to the store.
    onObject: (fn) => listeners.push(fn),
  };
}
