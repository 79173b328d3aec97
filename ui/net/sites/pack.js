// Packing a list of files into a site: the same settings as ipfs-car's pack command, so a
// folder packed here and with that tool gets the same address; and only what this app's own
// reader accepts, so every site it packs can be opened again.
import { createDirectoryEncoderStream, CAREncoderStream } from 'ipfs-car';
import { SITE_BYTES, SITE_FILES } from './archive.js';
import { NetError } from '../base/errors.js';

// ipfs-car shards a folder of more than this many entries, which the reader refuses.
export const FOLDER_ENTRIES = 1_000;

const fail = (message) => {
  throw new NetError(message === TOO_BIG ? 'SITE_TOO_LARGE' : 'CANT_PACK', message);
};

// Code-unit order, as the names' characters compare in JavaScript (not locale order).
const byCode = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

function siteEntries(list) {
  const split = list.map((e) => ({ entry: e, parts: String(e.path).split('/').filter(Boolean) }));
  if (split.length === 0) fail('That folder is empty.');

  // The top folder: the longest common leading run that leaves every entry a name below it.
  let common = 0;
  for (;;) {
    const seg = split[0].parts[common];
    if (!split.every((s) => s.parts.length > common + 1 && s.parts[common] === seg)) break;
    common += 1;
  }
  let entries = split
    .map((s) => ({ entry: s.entry, name: s.parts.slice(common).join('/') }))
    .filter((e) => e.name !== '' && !e.name.split('/').some((seg) => seg.startsWith('.')))
    .sort(byCode);

  if (!entries.some((e) => e.name === 'index.html')) {
    const pages = entries.filter((e) => e.name.endsWith('/index.html'));
    const depth = (e) => e.name.split('/').length;
    const least = Math.min(...pages.map(depth));
    const top = pages.filter((e) => depth(e) === least);
    if (top.length !== 1) fail('A site needs an index.html at the top of its folder.');
    const prefix = top[0].name.slice(0, -'index.html'.length);
    entries = entries
      .filter((e) => e.name.startsWith(prefix))
      .map((e) => ({ entry: e.entry, name: e.name.slice(prefix.length) }));
  }
  return entries;
}

// What the archive reader would refuse is refused here, before any file is read.
function checkShape(entries) {
  if (entries.length > SITE_FILES) fail('A site can hold at most 5,000 files.');
  const folders = new Map();
  for (const { name } of entries) {
    if (name.includes('\\')) fail(`A file name can't contain "\\": ${name}`);
    const parts = name.split('/');
    for (let i = 0; i < parts.length; i += 1) {
      const folder = parts.slice(0, i).join('/');
      let names = folders.get(folder);
      if (!names) folders.set(folder, (names = new Set()));
      names.add(parts[i]);
      if (names.size > FOLDER_ENTRIES) fail('A folder of a site can hold at most 1,000 entries.');
    }
  }
}

async function bytesOf(entry) {
  const value = await entry.bytes();
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (value && typeof value.arrayBuffer === 'function') return new Uint8Array(await value.arrayBuffer());
  return new Uint8Array(value);
}

async function collect(readable) {
  const out = [];
  const reader = readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return out;
    out.push(value);
  }
}

const TOO_BIG = 'A site can be at most 64 MB.';

/**
 * Packs [{ path, bytes: async () => Uint8Array, size? }] into one site archive.
 * Resolves to { car, cid, files, bytes }.
 */
export async function packFolder(list) {
  const entries = siteEntries(list);
  checkShape(entries);

  // Sizes a picker already knows are summed before anything is read.
  let declared = 0;
  for (const { entry } of entries) if (Number.isFinite(entry.size)) declared += entry.size;
  if (declared > SITE_BYTES) fail(TOO_BIG);

  // One file at a time, so a folder far over the limit never sits in memory whole.
  let total = 0;
  const files = [];
  for (const { entry, name } of entries) {
    const bytes = await bytesOf(entry);
    total += bytes.length;
    if (total > SITE_BYTES) fail(TOO_BIG);
    files.push({
      name,
      stream: () =>
        new ReadableStream({
          start(c) {
            if (bytes.length) c.enqueue(bytes);
            c.close();
          },
        }),
    });
  }

  const blocks = await collect(createDirectoryEncoderStream(files));
  const root = blocks[blocks.length - 1].cid;
  const source = new ReadableStream({
    start(c) {
      for (const b of blocks) c.enqueue(b);
      c.close();
    },
  });
  const chunks = await collect(source.pipeThrough(new CAREncoderStream([root])));
  const car = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    car.set(c, at);
    at += c.length;
  }
  return { car, cid: root.toV1().toString(), files: entries.length, bytes: total };
}
