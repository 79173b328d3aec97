// Reading and checking a site's CAR archive. Nothing in an archive is trusted: every block is
// hashed against its own address, and nothing read from the archive comes out until all of
// them matched (the walk of the folder tree runs while the digests do); the walk is bounded
// in output (64 MiB, 5,000 files) and in work, since a few kilobytes of folders that link
// the same block over and over would otherwise unfold into millions of visits.
import { CarBufferReader } from '@ipld/car/buffer-reader';
import { readHeader, bytesReader } from '@ipld/car/decoder';
import { CID } from 'multiformats/cid';
import { sha256 } from '@noble/hashes/sha2.js';
import * as dagPB from '@ipld/dag-pb';
import { equalBytes, toHex } from '../base/bytes.js';
import { UnixFS } from 'ipfs-unixfs';
import { NetError } from '../base/errors.js';

export const SITE_BYTES = 67_108_864;
export const SITE_FILES = 5_000;
// Block visits a walk may make beyond one per block held: far above what any real site
// needs (a 64 MiB site cut into 1 KiB chunks is 65,536 visits), far below a visible pause.
export const WALK_SLACK = 100_000;

const RAW = 0x55;
const SHA256 = 0x12;

export const TOO_LARGE = 'the site is larger than the app keeps (64 MB)';

// Every refusal of an archive is BAD_SITE, the one of its size SITE_TOO_LARGE.
const fail = (message) => {
  throw new NetError(message === TOO_LARGE ? 'SITE_TOO_LARGE' : 'BAD_SITE', message);
};

const v1Text = (cid) => cid.toV1().toString();
// What v1Text tells apart, without the base32 text: codec, hash and digest.
const keyOf = (cid) => {
  const d = cid.multihash.digest;
  return `${cid.code}.${cid.multihash.code}.` + (d.length <= 64 ? String.fromCharCode.apply(null, d) : toHex(d));
};

// Digests in flight at once, in count and in bytes: enough to keep the platform's hashing
// busy while the walk runs, few enough to bound the copies it holds.
const DIGESTS_AT_ONCE = 256;
const DIGEST_BYTES_AT_ONCE = 16 * 1_048_576;
// Up to this size a block is hashed at once: handing it to the platform and awaiting the
// answer costs more than the hashing.
const HASH_NOW_BYTES = 4096;

// A digest now (bytes) or later (a promise of bytes).
const sha256Of = (data) =>
  data.length <= HASH_NOW_BYTES ? sha256(data) : crypto.subtle.digest('SHA-256', data).then((d) => new Uint8Array(d));

// The archive's blocks in order, their keys and their table (key -> bytes); nothing checked.
function readArchive(bytes) {
  const reader = CarBufferReader.fromBytes(bytes);
  const blocks = [...reader.blocks()];
  const keys = blocks.map((b) => keyOf(b.cid));
  const table = new Map();
  blocks.forEach((b, i) => table.set(keys[i], b.bytes));
  return { roots: reader.getRoots(), blocks, keys, table };
}

// Hashes every block against its own address, many at once, and calls `good(i)` for each
// that matches; fails with the message of the first bad block in archive order, whatever
// order the digests finish in.
async function checkBlocks(blocks, digestOf, good) {
  let firstBad = blocks.findIndex((b) => b.cid.multihash.code !== SHA256);
  let badMessage = firstBad < 0 ? null : "a block uses a hash the app doesn't check";
  if (firstBad < 0) firstBad = blocks.length;
  const judge = (i, digest) => {
    if (i >= firstBad) return;
    if (equalBytes(digest, blocks[i].cid.multihash.digest)) good(i);
    else {
      firstBad = i;
      badMessage = "a block doesn't match its address";
    }
  };
  let next = 0;
  let running = 0;
  let bytesRunning = 0;
  await new Promise((resolve, reject) => {
    const start = () => {
      // Blocks past a bad one can't change the outcome: they aren't hashed.
      while (next < firstBad && running < DIGESTS_AT_ONCE && (running === 0 || bytesRunning < DIGEST_BYTES_AT_ONCE)) {
        const i = next++;
        const data = blocks[i].bytes;
        const digest = digestOf(data);
        if (digest instanceof Uint8Array) {
          judge(i, digest);
          continue;
        }
        running += 1;
        bytesRunning += data.length;
        digest
          .then((d) => {
            running -= 1;
            bytesRunning -= data.length;
            judge(i, d);
            start();
          })
          .catch(reject);
      }
      if (running === 0) resolve();
    };
    try {
      start();
    } catch (e) {
      reject(e);
    }
  });
  if (badMessage) fail(badMessage);
}

// Runs `walk(place)` while the blocks are being hashed. `place(key, out, at)` puts a block's
// bytes at `out[at]` once they matched their address, so copying goes on beside the hashing.
// A bad block wins over whatever the walk made of it, and nothing comes out before every
// block is checked.
async function checkedWalk({ blocks, keys }, walk, digestOf = sha256Of) {
  const matched = new Map(); // key -> bytes
  const waiting = new Map(); // key -> [[out, at]]
  const good = (i) => {
    const key = keys[i];
    if (matched.has(key)) return;
    const data = blocks[i].bytes;
    matched.set(key, data);
    for (const [out, at] of waiting.get(key) ?? []) out.set(data, at);
    waiting.delete(key);
  };
  const place = (key, out, at) => {
    const data = matched.get(key);
    if (data) out.set(data, at);
    else if (waiting.has(key)) waiting.get(key).push([out, at]);
    else waiting.set(key, [[out, at]]);
  };
  const checking = checkBlocks(blocks, digestOf, good);
  let result;
  let walkError = null;
  try {
    result = walk(place);
  } catch (e) {
    walkError = e;
  }
  await checking;
  if (walkError) throw walkError;
  return result;
}

// A block named by a link: its CID and its table key, worked out once per link.
const refOf = (cid) => ({ cid, key: keyOf(cid), raw: cid.code === RAW });

class Walk {
  constructor(table, messages) {
    this.table = table;
    this.m = messages;
    this.nodes = new Map();
    this.sizes = new Map();
    this.costs = new Map();
    this.work = 0;
    this.workLimit = table.size + WALK_SLACK;
  }

  spend(n) {
    this.work += n;
    if (this.work > this.workLimit) fail(this.m.tooLarge);
  }

  block(ref) {
    const data = this.table.get(ref.key);
    if (data === undefined) fail(this.m.incomplete);
    return data;
  }

  node(ref) {
    let node = this.nodes.get(ref.key);
    if (!node) {
      const pb = dagPB.decode(this.block(ref));
      const fs = UnixFS.unmarshal(pb.Data ?? new Uint8Array(0));
      const links = pb.Links.map((l) => ({ name: l.Name, ref: refOf(l.Hash) }));
      node = { type: fs.type, data: fs.data ?? new Uint8Array(0), links };
      this.nodes.set(ref.key, node);
    }
    return node;
  }

  // Size and visit count of a file, each distinct block measured once, so that a file
  // that links one block thousands of times is refused before any byte is copied.
  measure(ref) {
    const known = this.sizes.get(ref.key);
    if (known) return known;
    let m;
    if (ref.raw) {
      m = { size: this.block(ref).length, visits: 1 };
    } else {
      const node = this.node(ref);
      if (node.type !== 'file' && node.type !== 'raw') fail('expected a file');
      m = { size: node.data.length, visits: 1 };
      for (const link of node.links) {
        const part = this.measure(link.ref);
        m.size += part.size;
        m.visits += part.visits;
      }
    }
    this.sizes.set(ref.key, m);
    return m;
  }

  // The visits a whole walk from `ref` would make, each distinct block counted once. Blocks
  // that are missing or don't decode count as one visit: the walk itself fails on them.
  cost(ref) {
    let c = this.costs.get(ref.key);
    if (c !== undefined) return c;
    c = 1;
    if (!ref.raw) {
      let node;
      try {
        node = this.node(ref);
      } catch {
        node = { links: [] };
      }
      const step = node.type === 'directory' ? 1 : 0;
      for (const link of node.links) c += step + this.cost(link.ref);
    }
    this.costs.set(ref.key, c);
    return c;
  }

  // A file whose measure has been checked against the limits, to be read by `read`.
  file(ref, room) {
    const { size, visits } = this.measure(ref);
    if (size > room) fail(this.m.tooLarge);
    this.spend(visits);
    return { ref, size };
  }

  // The bytes of files: a file of one raw block is that block (a view of the archive, not a
  // copy); the others are laid out in one buffer, their leaves put in by `place`.
  read(plans, place) {
    let total = 0;
    for (const p of plans) if (!p.ref.raw) total += p.size;
    const out = new Uint8Array(total);
    let at = 0;
    const put = (ref) => {
      if (ref.raw) {
        place(ref.key, out, at);
        at += this.block(ref).length;
        return;
      }
      const node = this.node(ref);
      out.set(node.data, at);
      at += node.data.length;
      for (const link of node.links) put(link.ref);
    };
    return plans.map(({ ref, size }) => {
      if (ref.raw) return this.block(ref);
      const from = at;
      put(ref);
      return out.subarray(from, from + size);
    });
  }
}

const siteMessages = { incomplete: 'the site is incomplete', tooLarge: TOO_LARGE };

/** Unpacks and checks a whole site; resolves to a Map path -> bytes in walk order. */
export async function filesFromCar(bytes, address, { digest } = {}) {
  const expected = keyOf(CID.parse(String(address)));
  const archive = readArchive(bytes);
  return checkedWalk(archive, (place) => siteFiles(archive, expected, place), digest);
}

function siteFiles({ roots, table }, expected, place) {
  if (!roots.some((r) => keyOf(r) === expected)) fail('the gateway sent a different site');

  const walk = new Walk(table, siteMessages);
  const files = new Map(); // path -> plan; a later link to a path replaces the earlier
  let total = 0;

  const folder = (ref, prefix) => {
    walk.spend(1);
    const node = walk.node(ref);
    if (node.type !== 'directory') fail(`unsupported folder (${node.type})`);
    for (const link of node.links) {
      const name = link.name ?? '';
      const { ref } = link;
      if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\')) {
        fail('a bad file name');
      }
      const path = prefix ? `${prefix}/${name}` : name;
      if (!ref.raw) {
        walk.spend(1);
        if (walk.node(ref).type === 'directory') {
          folder(ref, path);
          continue;
        }
      }
      if (files.size >= SITE_FILES) {
        walk.measure(ref); // a broken file still says so before the count does
        fail(TOO_LARGE);
      }
      const plan = walk.file(ref, SITE_BYTES - total);
      total += plan.size;
      files.set(path, plan);
    }
  };
  // A few kilobytes of folders that share their sub-folders can stand for billions of
  // paths: such a tree is refused before the walk starts, not after seconds of it.
  const root = refOf(roots.find((r) => keyOf(r) === expected));
  if (walk.cost(root) > walk.workLimit) fail(TOO_LARGE);
  folder(root, '');

  if (!files.has('index.html')) fail('the site has no index.html');
  const paths = [...files.keys()];
  const data = walk.read([...files.values()], place);
  return new Map(paths.map((p, i) => [p, data[i]]));
}

/** The single root of an archive as CIDv1 text; nothing is checked here. */
export async function carRoot(bytes) {
  const { roots } = await readHeader(bytesReader(bytes));
  if (roots.length !== 1) fail("That .car doesn't have exactly one root, so it isn't one site.");
  return v1Text(roots[0]);
}

const partMessages = { incomplete: 'incomplete', tooLarge: 'the file is larger than the app keeps (64 MB)' };

/** One file out of a partial archive: the blocks of the path and of the folders above it. */
export async function fileFromCar(bytes, start, path, { digest } = {}) {
  const archive = readArchive(bytes);
  return checkedWalk(archive, (place) => {
    const walk = new Walk(archive.table, partMessages);
    let ref = refOf(typeof start === 'string' ? CID.parse(start) : CID.asCID(start) ?? CID.decode(start.bytes));
    for (const segment of String(path).split('/').filter(Boolean)) {
      walk.spend(1);
      const node = ref.raw ? (walk.block(ref), { type: 'raw' }) : walk.node(ref);
      if (node.type !== 'directory') fail('not a folder');
      const link = node.links.find((l) => l.name === segment);
      if (!link) fail('no such file');
      ref = link.ref;
    }
    return walk.read([walk.file(ref, SITE_BYTES)], place)[0];
  }, digest);
}
