// The built web interface: every file a built page or script imports is one of the built
// files, and every name imported from one is there (a window module of the same file name as
// a file loaded on first use once took its place).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { plainHttpOrigins } from '../policy.mjs';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');

// Built for the network the scripts are set to now, so the network module stays as it is.
const profile = /export const network = profiles\["(\w+)"\]/.exec(readFileSync(join(ui, 'net', 'base', 'network.gen.js'), 'utf8'))[1];

// The static and dynamic imports of a built script: [file, names or '*'].
function importsOf(code) {
  const found = [];
  for (const m of code.matchAll(/import\s*\{([^}]*)\}\s*from\s*"\.\/([\w.-]+)"/g)) {
    found.push([m[2], m[1].split(',').map((s) => s.trim().split(/\s+as\s+/)[0]).filter(Boolean)]);
  }
  for (const m of code.matchAll(/import\s*\*\s*as\s*\w+\s*from\s*"\.\/([\w.-]+)"/g)) found.push([m[1], '*']);
  for (const m of code.matchAll(/import\(\s*"\.\/([\w.-]+)"\s*\)/g)) found.push([m[1], '*']);
  return found;
}

test('the built files import only built files and names they export', async (t) => {
  const out = mkdtempSync(join(tmpdir(), 'quorvel-ui-build-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [join(ui, 'build.mjs'), '--out', out, '--network', profile], { stdio: 'pipe' });
  const dist = join(out, 'dist');
  const files = readdirSync(dist);
  const scripts = files.filter((f) => f.endsWith('.js'));
  const sources = [
    ...files.filter((f) => f.endsWith('.html')).flatMap((f) =>
      [...readFileSync(join(dist, f), 'utf8').matchAll(/<script type="module">([\s\S]*?)<\/script>/g)].map((m) => [f, m[1]])),
    ...scripts.map((f) => [f, readFileSync(join(dist, f), 'utf8')]),
  ];
  const main = sources.filter(([f]) => f === 'index.html').flatMap(([, code]) => importsOf(code)).map(([f]) => f);
  // The main window's page starts on the client and loads the rest when first used.
  assert.deepEqual([...new Set(main)].sort(), ['archive.js', 'buy.js', 'letters.js', 'pack.js', 'resolver.js']);

  const exported = {};
  for (const f of scripts) exported[f] = Object.keys(await import(pathToFileURL(join(dist, f))));
  for (const [from, code] of sources) {
    for (const [file, names] of importsOf(code)) {
      assert.ok(scripts.includes(file), `${from} imports ${file}, which is not built`);
      if (names === '*') continue;
      for (const n of names) assert.ok(exported[file].includes(n), `${from} imports ${n} from ${file}, which has no such export`);
    }
  }
  // What the main page calls from the files of first use.
  for (const [file, names] of [
    ['archive.js', ['carRoot', 'fileFromCar', 'filesFromCar', 'fetchSite']],
    ['pack.js', ['packFolder']],
    ['letters.js', ['letters']],
  ]) {
    for (const n of names) assert.ok(exported[file].includes(n), `${file} exports ${n}`);
  }
});

test("the local network's window may read every plain-http address its profile names", () => {
  const settings = JSON.parse(readFileSync(join(ui, '..', 'settings', 'settings.json'), 'utf8'));
  const local = settings.network.local;
  const admitted = new Set(plainHttpOrigins(local));
  const named = [...local.doors, ...local.market.nodes, ...local.market.ethereum, ...local.releases, local.hideList];
  for (const address of named) assert.ok(admitted.has(new URL(address).origin), address);
  assert.deepEqual(plainHttpOrigins({ doors: ['https://door.example'], releases: ['http://127.0.0.1:8977'] }), ['http://127.0.0.1:8977']);
});
