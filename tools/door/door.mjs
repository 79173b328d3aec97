// A door for a local network: a site store that holds checked archives in a folder, and
// passes every other request on to a node. Run from the repository (it checks archives
// with the web interface's own reader, from ui/node_modules):
//   node tools/door/door.mjs --dir DIR [--listen 127.0.0.1:8974] [--node URL (this computer's node)]
//     [--stop-on-stdin-close]
// It prints one JSON line, {"door":"http://127.0.0.1:<port>"}, once it listens. With
// --stop-on-stdin-close it ends when its standard input closes, so that it goes with
// whatever started it, however that ended.
import { createServer } from 'node:http';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, renameSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { filesFromCar } from '../../ui/net/sites/archive.js';
import { isCid } from '../../ui/net/sites/cid.js';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const dir = arg('--dir');
if (!dir) {
  console.error('usage: door.mjs --dir DIR [--listen HOST:PORT] [--node URL]');
  process.exit(2);
}
const [host, port] = arg('--listen', '127.0.0.1:8974').split(/:(?=\d+$)/);
// This computer's own node unless told otherwise, as the settings name it.
const settings = JSON.parse(readFileSync(new URL('../../settings/settings.json', import.meta.url), 'utf8'));
const node = arg('--node', settings.thisComputer.ownNode).replace(/\/$/, '');
const LIMIT = 70_000_000;
if (process.argv.includes('--stop-on-stdin-close')) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}
mkdirSync(dir, { recursive: true });

const cors = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, HEAD, POST, OPTIONS',
  'access-control-allow-headers': 'content-type',
};
function send(res, status, body, type = 'application/json') {
  const bytes = typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body);
  res.writeHead(status, { ...cors, 'content-type': type, 'content-length': Buffer.byteLength(bytes) });
  res.end(res.req.method === 'HEAD' ? undefined : bytes);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let length = 0;
    req.on('data', (c) => {
      length += c.length;
      if (length > limit) {
        reject(Object.assign(new Error('too large'), { status: 413 }));
        req.destroy();
      } else parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function passOn(req, res) {
  try {
    const body = req.method === 'GET' || req.method === 'HEAD' ? undefined : await readBody(req, 1_000_000);
    const headers = req.headers['content-type'] ? { 'content-type': req.headers['content-type'] } : {};
    const r = await fetch(node + req.url, { method: req.method, headers, body, signal: AbortSignal.timeout(60_000) });
    send(res, r.status, new Uint8Array(await r.arrayBuffer()), r.headers.get('content-type') ?? 'application/json');
  } catch {
    send(res, 502, { ok: false, message: 'The node behind this door did not answer.' });
  }
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://door');
  if (req.method === 'OPTIONS') return send(res, 204, '');
  if (url.pathname === '/sites' && (req.method === 'GET' || req.method === 'HEAD')) {
    const sites = readdirSync(dir).filter((f) => f.endsWith('.car')).map((f) => f.slice(0, -4));
    return send(res, 200, { ok: true, sites });
  }
  const m = url.pathname.match(/^\/sites\/([^/]+)\.car$/);
  if (m) {
    const cid = m[1];
    if (!isCid(cid)) return send(res, 400, { ok: false, message: 'That is not a site address.' });
    const file = join(dir, `${cid}.car`);
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (!existsSync(file)) return send(res, 404, { ok: false, message: 'This door does not hold that site.' });
      return send(res, 200, readFileSync(file), 'application/vnd.ipld.car');
    }
    if (req.method === 'POST') {
      let car;
      try {
        car = await readBody(req, LIMIT);
        await filesFromCar(new Uint8Array(car), cid);
      } catch (e) {
        return send(res, e.status ?? 400, { ok: false, message: `Not taken: ${e.message}` });
      }
      writeFileSync(`${file}.part`, car);
      renameSync(`${file}.part`, file);
      return send(res, 201, { ok: true });
    }
    return send(res, 405, { ok: false, message: 'Use GET, HEAD or POST.' });
  }
  // This door keeps no names' history: lookups read the node's records instead.
  if (url.pathname.startsWith('/trade/')) return send(res, 503, { ok: false, message: 'No name history here.' });
  return passOn(req, res);
}

const server = createServer((req, res) => {
  handle(req, res).catch(() => send(res, 500, { ok: false, message: 'The door failed.' }));
});
server.listen(Number(port), host, () => {
  const a = server.address();
  process.stdout.write(`${JSON.stringify({ door: `http://${a.address}:${a.port}` })}\n`);
});
