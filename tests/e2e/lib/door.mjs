// The local network's door (tools/door/door.mjs) on a port of its own, holding `sites`
// ({ cid, car }) from the start and passing node requests on to `node` (a base URL).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { root, tempDir, until } from './harness.mjs';

export async function startLocalDoor(t, { node, sites = [], dir = tempDir(t, 'quorvel-door-') } = {}) {
  mkdirSync(dir, { recursive: true });
  for (const s of sites) writeFileSync(join(dir, `${s.cid}.car`), s.car);
  const child = spawn(process.execPath, [join(root, 'tools', 'door', 'door.mjs'), '--dir', dir, '--listen', '127.0.0.1:0',
    '--node', node], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the door ended before it listened')));
  });
  return JSON.parse(line).door;
}

// A loopback address of this test's own (it binds port 0 and keeps it) that passes each
// request on to the node `base()` names once it answers with one: a door can be started
// before the application that picks its node's port.
export async function nodeRelay(t, base) {
  const server = createServer(async (req, res) => {
    try {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const to = await until(base, 30000, 'the node\'s address');
      const headers = { ...req.headers };
      for (const h of ['host', 'connection', 'content-length', 'transfer-encoding']) delete headers[h];
      const r = await fetch(to + req.url, { method: req.method, headers, body: chunks.length ? Buffer.concat(chunks) : undefined });
      const back = {};
      r.headers.forEach((v, k) => { if (!['content-length', 'content-encoding', 'transfer-encoding', 'connection'].includes(k)) back[k] = v; });
      const body = Buffer.from(await r.arrayBuffer());
      res.writeHead(r.status, back).end(body);
    } catch {
      res.writeHead(502).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => new Promise((ok) => { server.closeAllConnections(); server.close(ok); }));
  return `http://127.0.0.1:${server.address().port}`;
}
