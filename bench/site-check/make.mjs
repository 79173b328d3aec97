// Prepares the benchmark folder: generated sites packed as archives, two hostile archives,
// the page and its script bundled the way the app bundles its modules.
// Usage: node make.mjs OUT
import { mkdirSync, writeFileSync, copyFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..', 'ui');
const { packFolder } = await import(join(ui, 'net', 'sites', 'pack.js'));
const kit = await import(join(ui, 'net', 'fixtures', 'cars.mjs'));
const esbuild = await import(join(ui, 'node_modules', 'esbuild', 'lib', 'main.js'));

const out = process.argv[2];
if (!out) throw new Error('usage: node make.mjs OUT');
mkdirSync(out, { recursive: true });

// Cheap deterministic bytes that no chunk repeats.
function filler(size, seed) {
  const bytes = new Uint8Array(size);
  const words = new Uint32Array(bytes.buffer, 0, size >> 2);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < words.length; i += 1) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x >>> 0;
  }
  return bytes;
}
const entry = (path, bytes) => ({ path, bytes: async () => bytes });

const MiB = 1_048_576;
const manifest = [];
async function site(name, what, list) {
  const { car, cid, files, bytes } = await packFolder(list);
  writeFileSync(join(out, `${name}.car`), car);
  manifest.push({ name, what, cid, files, bytes, car: car.length, kind: 'site' });
}

await site('large', '64 MiB in 8 files', Array.from({ length: 8 }, (_, i) => entry(i === 0 ? 's/index.html' : `s/part${i}.bin`, filler(8 * MiB, i + 1))));
await site('many', '5,000 small files', Array.from({ length: 5000 }, (_, i) =>
  entry(i === 0 ? 's/index.html' : `s/d${i % 10}/f${i}.txt`, filler(512 + (i % 1536), i + 9)),
));

function hostile(name, what, root, blocks) {
  const car = kit.car([root], blocks);
  writeFileSync(join(out, `${name}.car`), car);
  manifest.push({ name, what, cid: root.cid.toString(), car: car.length, kind: 'hostile' });
}
{
  const leaf = kit.raw('x');
  let below = kit.folder({ 'f.txt': leaf });
  const blocks = [leaf, below];
  for (let i = 0; i < 60; i += 1) {
    below = kit.folder({ a: below, b: below });
    blocks.push(below);
  }
  const empty = kit.folder({});
  let hollow = empty;
  const hollowBlocks = [empty];
  for (let i = 0; i < 60; i += 1) {
    hollow = kit.folder({ a: hollow, b: hollow });
    hollowBlocks.push(hollow);
  }
  const index = kit.raw('<h1>i</h1>');
  const root = kit.folder({ 'index.html': index, nest: below, void: hollow });
  hostile('nested', 'shared folders nested 60 levels', root, [index, ...blocks, ...hollowBlocks, root]);
}
{
  const zero = kit.raw(new Uint8Array(0));
  const inner = kit.file(Array(2000).fill(zero));
  const outer = kit.file(Array(2000).fill(inner));
  const root = kit.folder({ 'index.html': outer });
  hostile('linked', 'one block linked 2,000 x 2,000 times', root, [zero, inner, outer, root]);
}

writeFileSync(join(out, 'manifest.json'), JSON.stringify(manifest));
copyFileSync(join(here, 'page.html'), join(out, 'page.html'));
await esbuild.build({
  entryPoints: [join(here, 'page.mjs')],
  outfile: join(out, 'page.js'),
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: 'es2022',
  minify: true,
  nodePaths: [join(ui, 'node_modules')],
  logLevel: 'warning',
});
for (const m of manifest) console.error(`prepared ${m.name}: ${m.what}, archive ${m.car} bytes`);
