// Packing a folder into a site, compared with ipfs-car's own pack command on real folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, mkdir, writeFile, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { packFolder } from '../pack.js';
import { filesFromCar, carRoot } from '../archive.js';

const run = promisify(execFile);
const ipfsCar = fileURLToPath(new URL('../../../node_modules/ipfs-car/bin.js', import.meta.url));
const MiB = 1_048_576;
const text = (s) => new TextEncoder().encode(s);
const noise = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed * 17 + (i >> 9)) & 255);

// Folders as a person would pick them; `tool` is the folder handed to ipfs-car's command.
const folders = {
  plain: { tool: 'plain', files: { 'plain/index.html': text('<h1>hi</h1>'), 'plain/img/a.png': noise(5000, 1) } },
  nested: {
    tool: 'nested',
    files: {
      'nested/index.html': text('<p>top</p>'),
      'nested/big.bin': noise(2 * MiB + 12345, 2),
      'nested/empty.txt': new Uint8Array(0),
      'nested/a/b/c/deep.txt': text('deep'),
      'nested/Zeta.txt': text('capital first in code order'),
      'nested/été/ü.txt': text('unicode names'),
      'nested/.git/config': text('hidden'),
      'nested/.DS_Store': text('hidden'),
      'nested/img/.thumbs/x.png': text('hidden'),
    },
  },
  inner: {
    tool: 'inner/dist',
    files: { 'inner/dist/index.html': text('<p>dist</p>'), 'inner/dist/app.js': text('go()'), 'inner/README.md': text('# readme') },
  },
};

async function writeFolder(base, files) {
  for (const [path, bytes] of Object.entries(files)) {
    await mkdir(dirname(join(base, path)), { recursive: true });
    await writeFile(join(base, path), bytes);
  }
}

async function walk(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await walk(p)));
    else out.push(p);
  }
  return out;
}

// What a folder picker hands over: paths below the picked folder's parent, bytes on demand.
async function picked(base, name) {
  const files = await walk(join(base, name));
  return files.map((p) => ({ path: relative(base, p), bytes: () => readFile(p) }));
}

const byPath = ([a], [b]) => (a < b ? -1 : a > b ? 1 : 0);
const entries = (files) => Object.entries(files).map(([path, bytes]) => ({ path, bytes: async () => bytes }));

test('the same address as ipfs-car pack, the same twice, and back through the reader', async (t) => {
  const base = await mkdtemp(join(tmpdir(), 'pack-'));
  t.after(() => rm(base, { recursive: true, force: true }));
  for (const [name, { tool, files }] of Object.entries(folders)) {
    await t.test(name, async () => {
      await writeFolder(base, files);
      const out = join(base, `${name}.car`);
      const { stdout } = await run(process.execPath, [ipfsCar, 'pack', join(base, tool), '--output', out]);
      const site = await packFolder(await picked(base, name));
      assert.equal(site.cid, stdout.trim());
      assert.equal(await carRoot(new Uint8Array(await readFile(out))), site.cid);
      assert.equal(await carRoot(site.car), site.cid);

      const again = await packFolder(await picked(base, name));
      assert.equal(again.cid, site.cid);
      assert.deepEqual(again.car, site.car);

      const read = await filesFromCar(site.car, site.cid);
      const prefix = `${tool}/`.slice(name.length + 1);
      const expected = Object.entries(files)
        .filter(([p]) => p.startsWith(`${name}/${prefix}`) && !p.split('/').some((s) => s.startsWith('.')))
        .map(([p, b]) => [p.slice(name.length + 1 + prefix.length), b]);
      assert.deepEqual(new Map([...read].sort(byPath)), new Map(expected.sort(byPath)));
      assert.equal(site.files, expected.length);
      assert.equal(site.bytes, expected.reduce((n, [, b]) => n + b.length, 0));
    });
  }
});

test('the top folder and what is left out', async () => {
  const names = async (files) => [...(await filesFromCar((await packFolder(entries(files))).car, (await packFolder(entries(files))).cid)).keys()];
  const x = text('x');
  assert.deepEqual(await names({ 'index.html': x }), ['index.html']);
  assert.deepEqual(await names({ 'site/index.html': x }), ['index.html']);
  assert.deepEqual(await names({ 'p/dist/index.html': x, 'p/dist/app.js': x, 'p/README.md': x }), ['app.js', 'index.html']);
  assert.deepEqual(await names({ 'p/a/index.html': x, 'p/a/s.css': x, 'p/c/d/index.html': x, 'p/z.txt': x }), ['index.html', 's.css']);
  assert.deepEqual(await names({ 'p//index.html': x, '/p/.env': x, 'p/img/.thumbs/x.png': x }), ['index.html']);
});

test('refusals, each before any file is read', async (t) => {
  const unread = (path, size) => ({
    path,
    size,
    bytes: () => assert.fail(`${path} was read`),
  });
  const readable = (path) => ({ path, size: 1, bytes: async () => text('x') });
  const many = (n, width = 1, make = unread) =>
    Array.from({ length: n }, (_, i) => make(i === 0 ? 's/index.html' : `s/d${i % width}/f${i}`, 1));
  const cases = [
    ['nothing picked', [], 'That folder is empty.'],
    ['two pages at the same depth', [unread('p/a/index.html'), unread('p/b/index.html')], 'A site needs an index.html at the top of its folder.'],
    ['only hidden files', [unread('p/.index.html'), unread('p/.git/index.html')], 'A site needs an index.html at the top of its folder.'],
    ['5,001 files', many(5001, 5), 'A site can hold at most 5,000 files.'],
    ['a folder of 1,001 entries', many(1002), 'A folder of a site can hold at most 1,000 entries.'],
    ['a backslash in a name', [unread('s/index.html'), unread('s/a\\b.txt')], 'A file name can\'t contain "\\": a\\b.txt'],
    ['sizes known to be too large', [unread('s/index.html', 1), unread('s/v.mp4', 64 * MiB)], 'A site can be at most 64 MB.'],
  ];
  for (const [what, list, message] of cases) {
    await t.test(what, () => assert.rejects(packFolder(list), { message }));
  }
  assert.equal((await packFolder(many(5000, 5, readable))).files, 5000);
});

test('64 MiB of files are packed; one byte more is refused; a name both file and folder fails', async () => {
  const page = text('<');
  const full = new Uint8Array(64 * MiB - 1);
  const site = await packFolder(entries({ 'index.html': page, 'v.bin': full }));
  assert.equal(site.bytes, 64 * MiB);
  assert.equal((await filesFromCar(site.car, site.cid)).get('v.bin').length, 64 * MiB - 1);
  // No size told beforehand: the reading itself stops at the limit.
  await assert.rejects(packFolder(entries({ 'index.html': page, 'v.bin': new Uint8Array(64 * MiB) })), {
    message: 'A site can be at most 64 MB.',
  });
  await assert.rejects(packFolder(entries({ 'index.html': page, a: page, 'a/b': page })), {
    message: '"a" cannot be a file and a directory',
  });
});
