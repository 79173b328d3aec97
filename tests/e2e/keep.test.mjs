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
  // On a starved machine the web engine now and then aborts its keep process while starting
  // its page process ("web process failed to launch"). That is the engine's, not the
  // keeping's, and fails that keeping alone: such a run is started again, twice at most.
  for (let attempt = 1; ; attempt++) {
    const { code, stdout, stderr } = await runInside(out, args);
    assert.equal(code, 0, stderr);
    const report = JSON.parse(stdout.trim().split('\n').pop());
    const stopped = report.lines.some((l) => l.error?.startsWith('The private window stopped unexpectedly'));
    if (stopped && attempt < 3) {
      console.log(`# a keep process aborted (attempt ${attempt}); running the probe again`);
      continue;
    }
    assert.equal(report.code, 0, stderr);
    return { ...report, out };
  }
}

function runInside(out, args) {
  const child = spawn('unshare', ['-n', '-m', '--propagation', 'private', process.execPath, inside, build, out,
    ...args.map((a) => (a === '{out}' ? out : a))],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '', stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((res) => child.on('exit', (code) => res({ code, stdout, stderr })));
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

describe('keeping fixture pages in the real keep window', { skip: noNamespace || (!process.env.DISPLAY && 'needs a display') }, () => {
  const pages = ['/', '/slow', '/edge', '/picture.svg'];
  let run, scrolling;
  // The steps of each keeping by page, in the order the keepings ran.
  const keepings = [];
  before(async () => {
    // All at once: they run one after the other. /slow never finishes loading. Then two
    // pages with the time to scroll all the way.
    run = await probe(null, ['page', '--load-ms', '8000', '--settle-ms', '300', '--scroll-ms', '1500',
      '--capture-ms', '10000', '--out', '{out}', ...pages.map((p) => `http://www.shop.example${p}`)]);
    scrolling = await probe(null, ['page', '--load-ms', '8000', '--settle-ms', '300', '--scroll-ms', '9000',
      '--capture-ms', '10000', '--out', '{out}', 'http://www.shop.example/short', 'http://www.shop.example/tall']);
    for (const l of run.lines) {
      if (l.event === 'keep-step' && l.payload.startsWith('Opening')) keepings.push({ steps: [] });
      if (l.event === 'keep-step') keepings.at(-1).steps.push(l.payload);
      if (l.window) Object.assign(keepings.at(-1), { window: l.window, page: new URL(l.url).pathname });
    }
  });
  after(() => {
    for (const r of [run, scrolling]) if (r) rmSync(r.out, { recursive: true, force: true });
  });
  const bundle = (page) => readBundle(join(run.out, `${pages.indexOf(page)}.bundle`));

  it('keeps one page at a time, in keep-0, keep-1, ... and shows each keeping\'s steps', () => {
    assert.deepEqual(keepings.map((k) => k.window), ['keep-0', 'keep-1', 'keep-2', 'keep-3']);
    const steps = Object.fromEntries(keepings.map((k) => [k.page, k.steps]));
    const opening = 'Opening it in a private window…', letting = 'Letting it load everything…', saving = 'Saving it as it stands…';
    // Each keeping's steps come together: none began before the previous one ended.
    assert.deepEqual(steps, {
      '/': [opening, letting, saving, 'Saving its pictures and styles (8)…'],
      '/slow': [opening, "It's slow to load. Keeping what has loaded so far…", letting, saving, 'Saving its pictures and styles (0)…'],
      '/edge': [opening, letting, saving, 'Saving its pictures and styles (9)…'],
      '/picture.svg': [opening, letting, saving],
    });
  });

  it('never reaches this computer', () => {
    assert.deepEqual([...run.trap, ...scrolling.trap], []);
  });

  it('gives a self-contained bundle of the page', (t) => {
    const { headerText, header, files } = bundle('/');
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
    const { header, files } = bundle('/slow');
    assert.equal(header.title, 'Slow');
    assert.deepEqual(header.files.map((f) => f.path), ['index.html']);
    assert.match(files.get('index.html').toString(), /<p>partial content<\/p>/);
  });

  it('flattens what the page holds: base address, pictures, videos, links, styles, vector references, canvas', () => {
    const { header, files } = bundle('/edge');
    assert.equal(header.missing, 0);
    const html = files.get('index.html').toString('utf8');
    const name = (re) => {
      const m = re.exec(html);
      assert.ok(m, String(re));
      assert.ok(files.has(m[1]), m[1]);
      return m[1];
    };
    // Pictures resolve against the base address; links after it is gone, against the page.
    assert.match(name(/<img id="based" src="([^"]+)"/), /^r\/0\.png$/);
    const a = name(/<img id="dup1" src="([^"]+)"/);
    assert.match(html, new RegExp(`<img id="dup2" src="${a}">\\s*<img id="pictured" src="${a}">`));
    assert.match(html, /<img id="inline" src="data:image\/png;base64,/);
    assert.match(html, /<img src="r\/2\.png"[^>]* style="width: 10px; max-width: 100%;">/, 'the poster in place of the video');
    assert.match(html, /<link rel="icon" href="r\/3\.png">/, 'an icon keeps no integrity');
    assert.match(html, /<link rel="stylesheet" href="r\/4\.css">/);
    assert.match(html, /\.dyn-added-rule \{[^}]*url\("r\/5\.png"\)/, 'rules added by script');
    assert.match(html, /<div id="styled" style="background: url\(&quot;r\/6\.png&quot;\);?">/);
    assert.match(html, /<div id="datastyle" style="background: url\(data:image\/png;base64,AAAA\)">/);
    assert.match(html, /<use href="r\/7\.svg"><\/use><use href="#local"><\/use>/);
    assert.match(html, /<style>\.adopted \{[^}]*url\("r\/8\.png"\)[^}]*\}<\/style><\/head>/, 'adopted sheets land in the head');
    assert.match(html, /<input type="text" id="typed" value="typed text">/);
    assert.doesNotMatch(html, /<base|<video|<picture|<source|<canvas|<iframe|ftp:|integrity|crossorigin|<script/);
  });

  it('scrolls in steps of 800 pixels to the page\'s end, at least 2000 and at most 40,000, then back', () => {
    const title = (i) => readBundle(join(scrolling.out, `${i}.bundle`)).header.title;
    assert.equal(title(0), '4 calls: 800,1600,2400 ... 2400,0');
    assert.equal(title(1), '51 calls: 800,1600,2400 ... 40000,0');
  });

  it('fails cleanly on a document without a head', () => {
    const answer = run.lines.find((l) => l.answer === pages.indexOf('/picture.svg'));
    assert.match(answer.error, /^The page couldn't be saved: ./);
  });
});

test('a hostile page reaches nothing private and leaves nothing that could run', { skip: noNamespace || (!process.env.DISPLAY && 'needs a display') }, async (t) => {
  const { lines, trap, out } = await probe(t, ['page', '--load-ms', '8000', '--settle-ms', '1500', '--scroll-ms', '1500',
    '--capture-ms', '10000', '--out', '{out}', 'http://www.shop.example/hostile',
    // A redirect to this computer, which the navigation filter stops, and a public name
    // that leads there, which the way out refuses: both fail, neither is kept.
    'http://www.shop.example/go-home.png', 'http://sneaky.shop.example/']);
  t.after(() => rmSync(out, { recursive: true, force: true }));
  const answer = (i) => lines.find((l) => l.answer === i);
  assert.equal(answer(0).error, undefined);
  assert.equal(answer(1).error, "That's a page on this computer or your own network, so nobody else could check a copy of it.");
  assert.match(answer(2).error, /^Couldn't open the page: ./);
  // Loopback in both families and mapped, link-local, private ranges, and names that lead
  // there: no request of the page's own reached any of them.
  assert.deepEqual(trap, []);
  const { files } = readBundle(join(out, '0.bundle'));
  const html = files.get('index.html').toString('utf8');
  assert.doesNotMatch(html, /TRAP-SECRET/);
  assert.doesNotMatch(html, /<script/i);
  assert.doesNotMatch(html, /<[^>]*\son[a-z]+\s*=/i, 'an event-handler attribute');
  // No address that would run; words that only mention it stay.
  assert.doesNotMatch(html, /\s(?:href|src|action|formaction|xlink:href)="[\s\u0001]*j\s*a\s*v\s*a\s*s\s*c\s*r\s*i\s*p\s*t\s*:/i);
  assert.equal((html.match(/javascript:/gi) ?? []).length, 1, 'only the words');
  assert.doesNotMatch(html, /<animate|<set/i);
  assert.match(html, /<a id="tab">tab<\/a> <a id="ctl">ctl<\/a>/);
  assert.match(html, /<img id="how" alt="javascript: a how-to"> <form id="f"><\/form>/);
  assert.match(html, /<a id="mail">mail<\/a> <a id="fine" href="http:\/\/www\.shop\.example\/about" rel="noopener">/);
  assert.match(html, /<sly-box style="background: url\(&quot;r\/\d+\.png&quot;\);?" title="x">box<\/sly-box>/);
});

const site = (path) => `http://www.shop.example${path}`;

test('fetching resources: sizes, types, redirects, private hosts and style-sheet passes', { skip: noNamespace }, async (t) => {
  const list = [
    site('/exact.bin'), site('/over.bin'), site('/type/jpeg'), site('/type/photo.JPEG?w=3'), site('/type/untyped'),
    site('/type/icon'), site('/type/other'), site('/go-home.png'), site('/go-mapped.png'),
    'http://sneaky.shop.example/x.png', site('/bounce.png'), site('/to-ftp.png'), site('/loop.png'),
    site('/chain/a.css'), site('/nowhere.png'), 'http://127.0.0.1/direct.png', 'not an address',
    site('/chunked/8388608'), site('/chunked/8388609'),
  ];
  const { lines, trap } = await probe(t, ['fetch', ...list]);
  const result = lines[0];
  assert.deepEqual(result.names, {
    0: '0.bin', 2: '2.jpg', 3: '3.jpg', 4: '4.jpg', 5: '5.svg', 6: '6.bin', 10: '10.gif',
    13: '13.css', 17: '17.bin', 19: '19.css', 20: '20.css', 21: '21.css',
  });
  // Files in the names' byte order; the chain's fifth sheet came up in the last pass.
  assert.deepEqual(result.files.map((f) => f.name),
    ['0.bin', '10.gif', '13.css', '17.bin', '19.css', '2.jpg', '20.css', '21.css', '3.jpg', '4.jpg', '5.svg', '6.bin']);
  assert.equal(result.files[0].size, 8388608);
  assert.equal(result.files[3].size, 8388608);
  assert.equal(result.missing, 11);
  const css = Object.fromEntries(result.files.filter((f) => f.text).map((f) => [f.name, f.text]));
  assert.equal(css['13.css'], '@import "19.css"; .a { color: red }');
  assert.equal(css['19.css'], '@import url("20.css"); .b { color: red }');
  assert.equal(css['21.css'], '@import "data:,"; .d { color: red }');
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
