// Chains of headers mined here, and a door on loopback that serves one of them (GET /tip and
// /headers/{from}/{count}) and logs what it was asked. A door's chain can be swapped while it
// runs, as a lying door would.
import { createServer } from 'node:http';
import { blockHash, expectedBits, meetsTarget } from '../light.js';
import { toHex } from '../../base/bytes.js';

export const T0 = 1_700_000_000;

function header({ prev, time, bits, nonce, merkle }) {
  const raw = new Uint8Array(84);
  const v = new DataView(raw.buffer);
  v.setUint32(0, 1, true);
  raw.set(prev, 4);
  raw.set(merkle, 36);
  v.setBigUint64(68, BigInt(time), true);
  v.setUint32(76, bits, true);
  v.setUint32(80, nonce, true);
  return raw;
}

// Extends `chain` (a list of { raw, hash, time, bits }) by `count` blocks following the
// difficulty rule, block h stamped `timeOf(h, previous time, chain so far)`. The chain is
// returned anew.
export function mine(chain, count, timeOf, limitBits, salt = 0) {
  const out = [...chain];
  for (let k = 0; k < count; k++) {
    const h = out.length;
    const prevBlock = out[h - 1];
    const time = timeOf(h, prevBlock ? prevBlock.time : T0 - 120, out);
    const bits = expectedBits(h, out.slice(-45).map((b) => ({ time: BigInt(b.time), bits: b.bits })), limitBits);
    const merkle = new Uint8Array(32);
    new DataView(merkle.buffer).setUint32(0, h * 7919 + salt, true);
    for (let nonce = 0; ; nonce++) {
      const raw = header({ prev: prevBlock ? prevBlock.hash : new Uint8Array(32), time, bits, nonce, merkle });
      const hash = blockHash(raw);
      if (h === 0 || meetsTarget(hash, bits)) {
        out.push({ raw, hash, time, bits });
        break;
      }
    }
  }
  return out;
}

export const hashOf = (chain, h) => '0x' + toHex(chain[h].hash);

export async function chainDoor(t, chain) {
  const door = { chain, log: [], tipAhead: 0 };
  const server = createServer((req, res) => {
    door.log.push(req.url);
    let m;
    let body = null;
    if (req.url === '/tip') body = { height: door.chain.length - 1 + door.tipAhead };
    else if ((m = /^\/headers\/(\d+)\/(\d+)$/.exec(req.url))) {
      const from = Number(m[1]);
      body = { headers: door.chain.slice(from, from + Number(m[2])).map((b) => toHex(b.raw)) };
    }
    res.writeHead(body ? 200 : 404, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body ?? {}));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  door.base = `http://127.0.0.1:${server.address().port}`;
  door.headerReads = () => door.log.filter((u) => u.startsWith('/headers/'));
  t.after(() => new Promise((ok) => (server.closeAllConnections(), server.close(() => ok()))));
  return door;
}

// A key-value store in memory, as the web view's local storage behaves.
export function memoryStore() {
  const m = new Map();
  return { map: m, getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}
