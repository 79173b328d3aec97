// Keeping a live page with no internet: a fixture site on documentation-range addresses
// inside a network namespace of the test's own, kept by the real keep window and the
// real fetching (keep-probe), with a trap on 127.0.0.1 that must see no request.
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, build, root, tempDir } from './lib/harness.mjs';

const inside = join(root, 'tests', 'e2e', 'keep', 'inside.mjs');
const canIsolate = spawnSync('unshare', ['-n', '-m', 'true']).status === 0;
const noNamespace = canIsolate ? false : 'needs unshare -n -m (root) for an isolated network';

// Runs keep-probe with these arguments ("{out}" standing for the folder of the bundles) in
// a fresh namespace; its output lines, the trap's requests and that folder.
async function probe(t, args) {
  const out = tempDir(t, 'quorvel-keep-');
  const child = spawn('unshare', ['-n', '-m', '--propagation', 'private', process.execPath, inside, build, out,
    ...args.map((a) => (a === '{out}' ? out : a))],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '', stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((res) => child.on('exit', res));
  assert.equal(code, 0, stderr);
  const report = JSON.parse(stdout.trim().split('\n').pop());
  assert.equal(report.code, 0, stderr);
  return { ...report, out };
}

function readBundle(path) {
  const bytes = readFileSync(path);
  const n = bytes.readUInt32LE(0);
  const headerText = bytes.subarray(4, 4 + n).toString('utf8');
  const header = JSON.parse(headerText);
  const files = new Map();
  let at = 4 + n;
  for (const f of header.files) {
    files.set(f.path, bytes.subarray(at, at + f.size));
    at += f.size;
  }
  assert.equal(at, bytes.length, 'the files fill the rest of the bundle exactly');
  return { headerText, header, files };
}

describe('keeping a fixture page in the real keep window', { skip: noNamespace || (!process.env.DISPLAY && 'needs a display') }, () => {
  let run;
  before(async () => {
    // Both at once: they run one after the other. The second never finishes loading.
    run = await probe(null, ['page', '--load-ms', '8000', '--settle-ms', '300', '--scroll-ms', '1500',
      '--capture-ms', '10000', '--out', '{out}', 'http://www.shop.example/', 'http://www.shop.example/slow']);
  });
  after(() => run && rmSync(run.out, { recursive: true, force: true }));

  it('keeps one page at a time, in keep-0 then keep-1', () => {
    const windows = run.lines.filter((l) => l.window).map((l) => l.window);
    assert.deepEqual(windows, ['keep-0', 'keep-1']);
    const lines = run.lines;
    const secondOpens = lines.findIndex((l) => l.window === 'keep-1');
    const firstDone = lines.findIndex((l) => l.event === 'keep-step' && l.payload.startsWith('Saving its pictures'));
    assert.ok(firstDone >= 0 && firstDone < secondOpens, 'the second window opens after the first keeping has finished');
    assert.equal(lines.filter((l) => 'answer' in l && 'size' in l).length, 2);
  });

  it('shows the steps, and the slow-load step only for the page that never finishes', () => {
    // One run of steps per keeping, each beginning with the window's opening.
    const runs = [];
    for (const l of run.lines.filter((x) => x.event === 'keep-step')) {
      if (l.payload.startsWith('Opening')) runs.push([]);
      runs.at(-1).push(l.payload);
    }
    assert.equal(runs.length, 2);
    const slowFirst = run.lines.find((l) => l.window === 'keep-0').url.endsWith('/slow');
    const [slow, fast] = slowFirst ? runs : [...runs].reverse();
    assert.deepEqual(fast, ['Opening it in a private window…', 'Letting it load everything…', 'Saving it as it stands…',
      'Saving its pictures and styles (8)…']);
    assert.deepEqual(slow, ['Opening it in a private window…', "It's slow to load. Keeping what has loaded so far…",
      'Letting it load everything…', 'Saving it as it stands…', 'Saving its pictures and styles (0)…']);
  });

  it('never reaches this computer', () => {
    assert.deepEqual(run.trap, []);
  });

  it('gives a self-contained bundle of the page', (t) => {
    const { headerText, header, files } = readBundle(join(run.out, '0.bundle'));
    assert.match(headerText, /^\{"files":\[\{"path":"index\.html","size":\d+\}.*\],"missing":3,"title":"Fixture shop","url":"http:\/\/www\.shop\.example\/"\}$/);
    const paths = header.files.map((f) => f.path);
    assert.equal(paths[0], 'index.html');
    const names = paths.slice(1);
    assert.deepEqual(names, [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
    const kinds = names.map((p) => p.split('.').pop()).sort();
    assert.deepEqual(kinds, ['css', 'css', 'css', 'gif', 'png', 'png', 'png', 'png', 'png', 'png', 'woff2']);

    const html = files.get('index.html').toString('utf8');
    for (const [path, body] of files) {
      const text = body.toString('latin1');
      assert.doesNotMatch(text, /<script/i, path);
      assert.doesNotMatch(text, /__zelkeep_/, path);
    }
    // Every reference is a saved file or "data:,".
    for (const [, ref] of html.matchAll(/(?:src|href)="(r\/[^"]+)"/g)) assert.ok(files.has(ref), ref);
    for (const path of names.filter((p) => p.endsWith('.css'))) {
      for (const [, ref] of files.get(path).toString().matchAll(/(?:url\(|@import )"([^"]+)"/g)) {
        assert.ok(ref === 'data:,' || files.has(`r/${ref}`), `${path}: ${ref}`);
      }
    }
    assert.equal((html.match(/src="data:,"/g) || []).length, 2, 'the private and the redirected picture');
    assert.match(html, /Added by script/);
    assert.match(html, /<img src="data:image\/png;base64,[^"]+" width="40" height="20"/, 'the canvas as a picture');
    assert.match(html, /<input type="password" name="pw">/);
    assert.doesNotMatch(html, /hunter2|typed-secret|hidden-token|onclick|javascript:/);
    assert.match(html, /<input type="text" name="q" value="socks">/);
    assert.match(html, /<a href="http:\/\/www\.shop\.example\/about" rel="noopener">/);
    assert.match(html, /^<!doctype html>\n<html><head><meta charset="utf-8">/);
    t.diagnostic(`${files.size} files, ${header.missing} missing`);
  });

  it('still keeps what loaded of a page that never finishes', () => {
    const { header, files } = readBundle(join(run.out, '1.bundle'));
    assert.equal(header.title, 'Slow');
    assert.deepEqual(header.files.map((f) => f.path), ['index.html']);
    assert.match(files.get('index.html').toString(), /<p>partial content<\/p>/);
  });
});

const site = (path) => `http://www.shop.example${path}`;

test('fetching resources: sizes, types, redirects, private hosts and style-sheet passes', { skip: noNamespace }, async (t) => {
  const list = [
    site('/exact.bin'), site('/over.bin'), site('/type/jpeg'), site('/type/photo.JPEG?w=3'), site('/type/untyped'),
    site('/type/icon'), site('/type/other'), site('/go-home.png'), site('/go-mapped.png'),
    'http://sneaky.shop.example/x.png', site('/bounce.png'), site('/to-ftp.png'), site('/loop.png'),
    site('/chain/a.css'), site('/nowhere.png'), 'http://127.0.0.1/direct.png', 'not an address',
  ];
  const { lines, trap } = await probe(t, ['fetch', ...list]);
  const result = lines[0];
  assert.deepEqual(result.names, {
    0: '0.bin', 2: '2.jpg', 3: '3.jpg', 4: '4.jpg', 5: '5.svg', 6: '6.bin', 10: '10.gif',
    13: '13.css', 17: '17.css', 18: '18.css', 19: '19.css',
  });
  // Files in the names' byte order; the chain's fifth sheet came up in the last pass.
  assert.deepEqual(result.files.map((f) => f.name),
    ['0.bin', '10.gif', '13.css', '17.css', '18.css', '19.css', '2.jpg', '3.jpg', '4.jpg', '5.svg', '6.bin']);
  assert.equal(result.files[0].size, 8388608);
  assert.equal(result.missing, 10);
  const css = Object.fromEntries(result.files.filter((f) => f.text).map((f) => [f.name, f.text]));
  assert.equal(css['13.css'], '@import "17.css"; .a { color: red }');
  assert.equal(css['17.css'], '@import url("18.css"); .b { color: red }');
  assert.equal(css['19.css'], '@import "data:,"; .d { color: red }');
  assert.deepEqual(trap, []);
});

test('fetching resources: the 600-address list and the 30 MiB total', { skip: noNamespace }, async (t) => {
  const many = [site('/chain/a.css'), ...Array.from({ length: 649 }, (_, i) => site(`/tiny/${i}.png`))];
  // Four of the largest resources: three fit under the total, whichever complete first.
  const big = [0, 1, 2, 3].map((i) => site(`/big/${i}`));
  const [listed, total] = await Promise.all([probe(t, ['fetch', ...many]), probe(t, ['fetch', ...big])]);
  const r = listed.lines[0];
  assert.equal(r.files.length, 600);
  assert.equal(r.missing, 50);
  assert.equal(r.files.find((f) => f.name === '0.css').text, '@import "b.css"; .a { color: red }',
    'no address from a style sheet joins a full list');
  const t2 = total.lines[0];
  assert.equal(t2.files.length, 3);
  assert.ok(t2.files.every((f) => f.size === 8388608 && f.name.endsWith('.bin')));
  assert.equal(t2.missing, 1);
});

test('page_capture refuses what it must not keep', async (t) => {
  const h = await Harness.start(t);
  const web = 'Only web pages (http and https) can be kept.';
  const local = "That's a page on this computer or your own network, so nobody else could check a copy of it.";
  const cases = [
    ['ftp://example.com/file.txt', web],
    ['http://localhost:8000/', local],
    ['http://192.168.1.5/', local],
    ['192.168.1.5', "That isn't a web address."],
    ['not a web address', "That isn't a web address."],
    // Past the checks, the harness has no window to keep it in.
    [' https://example.com/ ', "Couldn't open the page: the test harness has no windows"],
  ];
  for (const [url, error] of cases) assert.equal((await h.send('page_capture', { url })).error, error, url);
  assert.deepEqual(h.events('keep-step').map((l) => l.payload), ['Opening it in a private window…']);
});
