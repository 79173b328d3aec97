// A real capture of the fixture shop (the real keep window in a network namespace of the
// test's own) made into a kept copy by the window's own code: the bundle passes the careful
// reader, the copy packs, and its page carries the bar and the marker tag and no script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build, root } from './lib/harness.mjs';
import { readBundle, keptFiles } from '../../ui/main/kept-copy.js';
import { pageKey } from '../../ui/net/pages/rules.js';
import { packFolder } from '../../ui/net/sites/pack.js';

const inside = join(root, 'tests', 'e2e', 'keep', 'inside.mjs');
const canIsolate = spawnSync('unshare', ['-n', '-m', 'true']).status === 0;
const skip = !canIsolate ? 'needs unshare -n -m (root)' : !process.env.DISPLAY && 'needs a display';

test('a captured page becomes a kept copy with its bar, marker and kept.json', { skip }, async (t) => {
  const out = mkdtempSync(join(tmpdir(), 'quorvel-kept-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  const typed = 'http://www.shop.example/';
  const child = spawn('unshare', ['-n', '-m', '--propagation', 'private', process.execPath, inside, build, out,
    'page', '--load-ms', '8000', '--settle-ms', '300', '--scroll-ms', '1500', '--capture-ms', '10000', '--out', out, typed],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  child.stdout.on('data', (d) => { stdout += d; });
  await new Promise((r) => child.on('exit', r));
  const report = JSON.parse(stdout.trim().split('\n').pop());
  assert.equal(report.code, 0);

  const bundle = readBundle(readFileSync(join(out, '0.bundle')));
  assert.equal(bundle.title, 'Fixture shop');
  assert.equal(bundle.missing, 3);
  const at = Date.UTC(2026, 6, 1, 9, 30);
  const files = keptFiles(bundle, { typed, key: pageKey(typed), at });
  assert.equal(files.at(-1).path, 'kept.json');
  assert.deepEqual(JSON.parse(new TextDecoder().decode(files.at(-1).bytes)),
    { url: 'http://www.shop.example/', from: 'http://www.shop.example/', title: 'Fixture shop', at: '2026-07-01T09:30:00.000Z' });
  const html = new TextDecoder().decode(files[0].bytes);
  assert.match(html, /^<!doctype html>\n<html><head><meta name="zel-kept" content="http:\/\/www\.shop\.example\/ 2026-07-01T09:30:00\.000Z"><meta charset="utf-8">/);
  assert.match(html, /<body[^>]*><div style="all:initial;[^"]*">A kept copy of <a href="http:\/\/www\.shop\.example\/"[^>]*>shop\.example<\/a>, as it was on 1 July 2026 at 09:30 UTC\./);
  assert.doesNotMatch(html, /<script/i);
  const packed = await packFolder(files.map((f) => ({ path: f.path, bytes: async () => f.bytes })));
  assert.match(packed.cid, /^b[a-z2-7]{50,}$/);
  t.diagnostic(`${files.length} files, ${packed.car.length} bytes packed, ${packed.cid}`);
});
