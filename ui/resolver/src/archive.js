// Reading and checking a site's CAR archive. Nothing in an archive is trusted: every block is
// hashed against its own address before anything is decoded, and the walk of the folder tree
// is bounded in output (64 MiB, 5,000 files) and in work, since a few kilobytes of folders
// that link the same block over and over would otherwise unfold into millions of visits.
import { CarBufferReader } from '@ipld/car/buffer-reader';
import { readHeader, bytesReader } from '@ipld/car/decoder';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import * as dagPB from '@ipld/dag-pb';
import { UnixFS } from 'ipfs-unixfs';

export const SITE_BYTES = 67_108_864;
export const SITE_FILES = 5_000;
// Block visits a walk may make beyond one per block held: far above what any real site
// needs (a 64 MiB site cut into 1 KiB chunks is 65,536 visits), far below a visible pause.
export const WALK_SLACK = 100_000;

const RAW = 0x55;
const SHA256 = 0x12;

export const TOO_LARGE = 'the site is larger than the app keeps (64 MB)';

const fail = (message) => {
  throw new Error(message);
};

const v1Text = (cid) => cid.toV1().toString();

// The block table: CIDv1 text -> bytes, for blocks that hash to their own address.
async function checkedBlocks(bytes) {
  const reader = CarBufferReader.fromBytes(bytes);
  const table = new Map();
  for (const { cid, bytes: data } of reader.blocks()) {
    if (cid.multihash.code !== SHA256) fail("a block uses a hash the app doesn't check");
    const digest = (await sha256.digest(data)).digest;
    const want = cid.multihash.digest;
    if (digest.length !== want.length || !digest.every((b, i) => b === want[i])) {
      fail("a block doesn't match its address");
    }
    table.set(v1Text(cid), data);
  }
  return { roots: reader.getRoots(), table };
}

// Decodes each block once and keeps the walk's work and output inside their limits.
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

  block(cid) {
    const data = this.table.get(v1Text(cid));
    if (data === undefined) fail(this.m.incomplete);
    return data;
  }

  node(cid) {
    const key = v1Text(cid);
    let node = this.nodes.get(key);
    if (!node) {
      const pb = dagPB.decode(this.block(cid));
      const fs = UnixFS.unmarshal(pb.Data ?? new Uint8Array(0));
      node = { type: fs.type, data: fs.data ?? new Uint8Array(0), links: pb.Links };
      this.nodes.set(key, node);
    }
    return node;
  }

  // Size and visit count of a file, each distinct block measured once, so that a file
  // that links one block thousands of times is refused before any byte is copied.
  measure(cid) {
    const key = v1Text(cid);
    const known = this.sizes.get(key);
    if (known) return known;
    let m;
    if (cid.code === RAW) {
      m = { size: this.block(cid).length, visits: 1 };
    } else {
      const node = this.node(cid);
      if (node.type !== 'file' && node.type !== 'raw') fail('expected a file');
      m = { size: node.data.length, visits: 1 };
      for (const link of node.links) {
        const part = this.measure(link.Hash);
        m.size += part.size;
        m.visits += part.visits;
      }
    }
    this.sizes.set(key, m);
    return m;
  }

  // The visits a whole walk from `cid` would make, each distinct block counted once. Blocks
  // that are missing or don't decode count as one visit: the walk itself fails on them.
  cost(cid) {
    const key = v1Text(cid);
    let c = this.costs.get(key);
    if (c !== undefined) return c;
    c = 1;
    if (cid.code !== RAW) {
      let node;
      try {
        node = this.node(cid);
      } catch {
        node = { links: [] };
      }
      const step = node.type === 'directory' ? 1 : 0;
      for (const link of node.links) c += step + this.cost(link.Hash);
    }
    this.costs.set(key, c);
    return c;
  }

  // Reads a file whose measure has been checked against the limits.
  file(cid, room) {
    const { size, visits } = this.measure(cid);
    if (size > room) fail(this.m.tooLarge);
    this.spend(visits);
    // A file of one raw block is that block: a view of the archive, not a copy.
    if (cid.code === RAW) return this.block(cid);
    const out = new Uint8Array(size);
    const put = (c, at) => {
      if (c.code === RAW) {
        const data = this.block(c);
        out.set(data, at);
        return at + data.length;
      }
      const node = this.node(c);
      out.set(node.data, at);
      at += node.data.length;
      for (const link of node.links) at = put(link.Hash, at);
      return at;
    };
    put(cid, 0);
    return out;
  }
}

const siteMessages = { incomplete: 'the site is incomplete', tooLarge: TOO_LARGE };

/** Unpacks and checks a whole site; resolves to a Map path -> bytes in walk order. */
export async function filesFromCar(bytes, address) {
  const expected = v1Text(CID.parse(String(address)));
  const { roots, table } = await checkedBlocks(bytes);
  if (!roots.some((r) => v1Text(r) === expected)) fail('the gateway sent a different site');

  const walk = new Walk(table, siteMessages);
  const files = new Map();
  let total = 0;

  const folder = (cid, prefix) => {
    walk.spend(1);
    const node = walk.node(cid);
    if (node.type !== 'directory') fail(`unsupported folder (${node.type})`);
    for (const link of node.links) {
      const name = link.Name ?? '';
      if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\')) {
        fail('a bad file name');
      }
      const path = prefix ? `${prefix}/${name}` : name;
      if (link.Hash.code !== RAW) {
        walk.spend(1);
        if (walk.node(link.Hash).type === 'directory') {
          folder(link.Hash, path);
          continue;
        }
      }
      if (files.size >= SITE_FILES) {
        walk.measure(link.Hash); // a broken file still says so before the count does
        fail(TOO_LARGE);
      }
      const data = walk.file(link.Hash, SITE_BYTES - total);
      total += data.length;
      files.set(path, data);
    }
  };
  // A few kilobytes of folders that share their sub-folders can stand for billions of
  // paths: such a tree is refused before the walk starts, not after seconds of it.
  const root = CID.parse(expected);
  if (walk.cost(root) > walk.workLimit) fail(TOO_LARGE);
  folder(root, '');

  if (!files.has('index.html')) fail('the site has no index.html');
  return files;
}

/** The single root of an archive as CIDv1 text; nothing is checked here. */
export async function carRoot(bytes) {
  const { roots } = await readHeader(bytesReader(bytes));
  if (roots.length !== 1) fail("That .car doesn't have exactly one root, so it isn't one site.");
  return v1Text(roots[0]);
}

const partMessages = { incomplete: 'incomplete', tooLarge: 'the file is larger than the app keeps (64 MB)' };

/** One file out of a partial archive: the blocks of the path and of the folders above it. */
export async function fileFromCar(bytes, start, path) {
  const { table } = await checkedBlocks(bytes);
  const walk = new Walk(table, partMessages);
  let cid = typeof start === 'string' ? CID.parse(start) : CID.asCID(start) ?? CID.decode(start.bytes);
  for (const segment of String(path).split('/').filter(Boolean)) {
    walk.spend(1);
    const node = cid.code === RAW ? (walk.block(cid), { type: 'raw' }) : walk.node(cid);
    if (node.type !== 'directory') fail('not a folder');
    const link = node.links.find((l) => l.Name === segment);
    if (!link) fail('no such file');
    cid = link.Hash;
  }
  return walk.file(cid, SITE_BYTES);
}
