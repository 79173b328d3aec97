// A kept copy made from a capture: the bundle read with care, the bar and marker as escaped
// text, kept.json, the short form of an address and what the box says about a copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  readBundle, shortForm, cutChars, keptPage, keptFiles, keptJson, topBar, yearsChoices, readySaid, buttonWord, isLink, SHORT_MAX,
} from '../kept-copy.js';
import { webAddress } from '../open.js';
import { pageKey, pageAsk } from '../../net/pages/rules.js';

const enc = new TextEncoder();
const dec = new TextDecoder();
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

// A bundle as the native side writes it; `header` overrides what the files would give and
// `extra` is appended after them.
export function bundleOf(files, { missing = 0, title = '', url = '', header = null, extra = [] } = {}) {
  const head = header ?? { files: files.map(([path, b]) => ({ path, size: enc.encode(b).length })), missing, title, url };
  const h = enc.encode(typeof head === 'string' ? head : JSON.stringify(head));
  const body = files.map(([, b]) => enc.encode(b));
  const total = 4 + h.length + body.reduce((n, b) => n + b.length, 0) + extra.length;
  const out = new Uint8Array(total);
  new DataView(out.buffer).setUint32(0, h.length, true);
  out.set(h, 4);
  let at = 4 + h.length;
  for (const b of body) {
    out.set(b, at);
    at += b.length;
  }
  out.set(extra, at);
  return out;
}

test('readBundle reads the page and its resources in the header\'s order', () => {
  const b = readBundle(bundleOf([['index.html', '<p>hi</p>'], ['r/10.png', 'PNG'], ['r/2.css', 'a{}']], { missing: 2, title: 'T', url: 'https://x.example/' }));
  assert.deepEqual(b.files.map((f) => [f.path, dec.decode(f.bytes)]), [['index.html', '<p>hi</p>'], ['r/10.png', 'PNG'], ['r/2.css', 'a{}']]);
  assert.deepEqual([b.missing, b.title, b.url], [2, 'T', 'https://x.example/']);
  // A page without resources, and an empty page.
  assert.equal(readBundle(bundleOf([['index.html', '']])).files.length, 1);
});

test('readBundle refuses what runs past the end and any file the capture has no business writing', () => {
  const page = ['index.html', '<p>x</p>'];
  const size = (path, n) => ({ files: [{ path: 'index.html', size: 8 }, { path, size: n }], missing: 0, title: '', url: '' });
  const long = bundleOf([page]);
  new DataView(long.buffer).setUint32(0, 0xffffffff, true);
  const cases = [
    ['too short for a length', new Uint8Array([1, 0])],
    ['a header length past the end', long],
    ['a header that is not JSON', bundleOf([page], { header: '{"files":' })],
    ['a file size past the end', bundleOf([page, ['r/1.png', 'abc']], { header: size('r/1.png', 4) })],
    ['a huge file size', bundleOf([page, ['r/1.png', 'abc']], { header: size('r/1.png', 2 ** 40) })],
    ['a negative size', bundleOf([page, ['r/1.png', '']], { header: size('r/1.png', -3) })],
    ['a size that is not a whole number', bundleOf([page, ['r/1.png', 'a']], { header: size('r/1.png', 0.5) })],
    ['bytes left over', bundleOf([page], { extra: [1, 2, 3] })],
    ['kept.json of its own', bundleOf([page, ['kept.json', '{"url":"x"}']])],
    ['a climb out of the site', bundleOf([page, ['../../outside.html', 'x']])],
    ['a climb through r/', bundleOf([page, ['r/../../x.png', 'x']])],
    ['an absolute path', bundleOf([page, ['/etc/passwd', 'x']])],
    ['a folder of its own', bundleOf([page, ['sub/index.html', 'x']])],
    ['a resource not named by number', bundleOf([page, ['r/a.png', 'x']])],
    ['a resource in capitals', bundleOf([page, ['R/1.png', 'x']])],
    ['a resource without a kind', bundleOf([page, ['r/1', 'x']])],
    ['a path with a NUL', bundleOf([page, ['r/1.png\u0000', 'x']])],
    ['a file twice', bundleOf([page, page])],
    ['no page first', bundleOf([['r/1.png', 'x'], page])],
    ['no files', bundleOf([])],
  ];
  for (const [what, bytes] of cases) {
    assert.throws(() => readBundle(bytes), (e) => e.code === 'BAD_BUNDLE', what);
  }
});

test('readBundle refuses a list of more files than a kept copy holds before reading any of them', () => {
  // The page and one file for each address a capture may save.
  const most = [['index.html', '<p>x</p>'], ...Array.from({ length: 600 }, (_, i) => [`r/${i}.png`, ''])];
  assert.equal(readBundle(bundleOf(most)).files.length, 601);
  const cases = [
    ['one file too many', [...most, ['r/600.png', '']]],
    // Refused for its length, not for the first entry that would be read.
    ['a long list whose first entry is bad', [['../x', ''], ...most.slice(1), ['r/600.png', '']]],
  ];
  for (const [what, files] of cases) {
    assert.throws(() => readBundle(bundleOf(files)), (e) => e.code === 'BAD_BUNDLE' && /602 files/.test(e.detail), what);
  }
});

test('shortForm: no www, no lone "/", the query kept, 90 characters never splitting one', () => {
  const cases = [
    ['https://www.example.com/', 'example.com'],
    ['https://www.example.com', 'example.com'],
    ['http://news.example.com/a/b/?x=1&y=2#top', 'news.example.com/a/b/?x=1&y=2'],
    ['https://example.com:8443/p', 'example.com:8443/p'],
    ['https://wwwexample.com/', 'wwwexample.com'],
    ['https://example.com/' + 'a'.repeat(200), ('example.com/' + 'a'.repeat(200)).slice(0, SHORT_MAX)],
    ['not an address', 'not an address'],
    ['', ''],
  ];
  for (const [address, short] of cases) assert.equal(shortForm(address), short, address);
  // Whatever parses comes out of the URL parser percent-encoded, so the cut is made by
  // characters of the text it is given.
  const cut = cutChars('é' + '😀'.repeat(100), SHORT_MAX);
  assert.equal(Array.from(cut).length, SHORT_MAX);
  assert.ok(!/[\ud800-\udbff]$/.test(cut), 'no half of a character at the end');
  assert.equal(cut, 'é' + '😀'.repeat(89));
});

test('a page record\'s long title is cut to 512 bytes between characters', () => {
  const title = '😀'.repeat(200) + 'é'.repeat(10);
  const ask = pageAsk(CID, 'https://example.com/a', 1000, title);
  const bytes = enc.encode(ask.app.uri);
  assert.ok(bytes.length <= 512 && bytes.length > 505);
  assert.ok(!ask.app.uri.includes('\ufffd'));
  assert.equal(dec.decode(bytes), ask.app.uri);
  assert.ok(title.startsWith(ask.app.uri.split(' ').slice(2).join(' ')));
});

test('the bar and the marker go right after the first body and head tags, else at the very start', () => {
  const at = Date.UTC(2026, 2, 5, 14, 3);
  const opts = { key: 'https://example.com/a', from: 'https://example.com/a', at };
  const bar = topBar(opts.from, at);
  const meta = '<meta name="zel-kept" content="https://example.com/a 2026-03-05T14:03:00.000Z">';
  const cases = [
    ['<!doctype html>\n<html><head><title>x</title></head><body><p>x</p></body></html>',
      `<!doctype html>\n<html><head>${meta}<title>x</title></head><body>${bar}<p>x</p></body></html>`],
    ['<HTML><HEAD lang="en"><header></header><BODY class="a"><body>',
      `<HTML><HEAD lang="en">${meta}<header></header><BODY class="a">${bar}<body>`],
    ['<p>no head or body</p>', `${meta}${bar}<p>no head or body</p>`],
    ['<head><bodyguard></bodyguard>', `${bar}<head>${meta}<bodyguard></bodyguard>`],
  ];
  for (const [html, want] of cases) assert.equal(keptPage(html, opts), want, html);
  assert.match(bar, /^<div style="all:initial;display:block;[^"]*z-index:2147483647">A kept copy of <a href="https:\/\/example\.com\/a" style="all:initial;color:#7fcbb0;text-decoration:underline;cursor:pointer;font:inherit">example\.com\/a<\/a>, as it was on 5 March 2026 at 14:03 UTC\. Nobody can change this copy\. The page itself may have changed since\.<\/div>$/);
});

test('a page\'s title and address stay text in the bar, the marker and kept.json', () => {
  const title = 'A "quoted" <b>title</b> </div><script>alert(1)</script> & more';
  const typed = 'https://example.com/a?x="1"&y=<z>';
  const from = 'https://example.com/b?q="</div><script>alert(1)</script>&r=\'1\'';
  const key = pageKey(typed);
  const at = Date.UTC(2026, 0, 2, 3, 4);
  const bundle = readBundle(bundleOf([['index.html', '<html><head></head><body><p>x</p></body></html>']], { title, url: from }));
  const files = keptFiles(bundle, { typed, key, at });
  const page = dec.decode(files[0].bytes);
  // Nothing of the address opens a tag or leaves an attribute.
  assert.equal((page.match(/<script/gi) || []).length, 0);
  assert.equal((page.match(/<div/g) || []).length, 1);
  const [, href] = /<a href="([^"]*)"/.exec(page);
  assert.ok(!/[<>"]/.test(href));
  const meta = /<meta name="zel-kept" content="([^"]*)">/.exec(page)[1];
  assert.equal(meta.replace(/&amp;/g, '&').replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>'), `${key} 2026-01-02T03:04:00.000Z`);
  const json = dec.decode(files.at(-1).bytes);
  assert.deepEqual(Object.keys(JSON.parse(json)), ['url', 'from', 'title', 'at']);
  assert.equal(JSON.parse(json).title, title);
  // An address that isn't a web page's never becomes the bar's link.
  const sly = readBundle(bundleOf([['index.html', '<body>']], { url: 'javascript:alert(1)' }));
  assert.match(dec.decode(keptFiles(sly, { typed, key, at })[0].bytes), /href="https:\/\/example\.com\/a\?x=%221%22&amp;y=%3Cz%3E"/);
});

test('the bar links only to a web page: any other address is said as text', () => {
  const at = Date.UTC(2026, 2, 5, 14, 3);
  const after = ', as it was on 5 March 2026 at 14:03 UTC.';
  const cases = [
    ['ftp://example.com/a', 'example.com/a'],
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['data:text/html,<b>hi</b>', 'data:text/html,&lt;b&gt;hi&lt;/b&gt;'],
    ['file:///etc/passwd', 'file:///etc/passwd'],
    ['not an address', 'not an address'],
  ];
  for (const [from, said] of cases) {
    const bar = topBar(from, at);
    assert.ok(!/<a[\s>]/i.test(bar) && !/href/i.test(bar), from);
    assert.ok(bar.includes(`A kept copy of ${said}${after}`), from);
  }
  assert.match(topBar('HTTPS://Example.com/a', at), /<a href="https:\/\/example\.com\/a"/);
  // Neither the capture's address nor the typed one is a web page's: the copy says where
  // it came from, and links nowhere.
  const bundle = readBundle(bundleOf([['index.html', '<body>']], { url: 'about:blank' }));
  const page = dec.decode(keptFiles(bundle, { typed: 'ftp://example.com/a', key: 'ftp://example.com/a', at })[0].bytes);
  assert.ok(!/<a[\s>]/i.test(page), page);
  assert.ok(page.includes(`A kept copy of example.com/a${after}`), page);
});

test('kept.json after a redirect: from is where it ended, url the typed page\'s key, one blank of indent', () => {
  const typed = 'https://Example.com/old/?utm_source=x&b=2&a=1#top';
  const at = Date.UTC(2026, 4, 6, 7, 8, 9);
  const bundle = readBundle(bundleOf([['index.html', '<p>x</p>'], ['r/0.png', 'p']], { title: 'New home', url: 'https://www.example.com/new' }));
  const files = keptFiles(bundle, { typed, key: pageKey(typed), at });
  assert.deepEqual(files.map((f) => f.path), ['index.html', 'r/0.png', 'kept.json']);
  assert.equal(dec.decode(files[2].bytes),
    '{\n "url": "https://example.com/old?a=1&b=2",\n "from": "https://www.example.com/new",\n "title": "New home",\n "at": "2026-05-06T07:08:09.000Z"\n}');
  // No address from the capture: the typed one.
  const bare = readBundle(bundleOf([['index.html', '']]));
  assert.equal(JSON.parse(dec.decode(keptFiles(bare, { typed, key: pageKey(typed), at })[1].bytes)).from, new URL(typed).href);
  assert.equal(keptJson({ key: 'k', from: 'f', title: '', at }), '{\n "url": "k",\n "from": "f",\n "title": "",\n "at": "2026-05-06T07:08:09.000Z"\n}');
});

test('the years choice: 1, 5, 25 and until 2100', () => {
  assert.deepEqual(yearsChoices(2026), [
    { years: 1, label: '1 year' }, { years: 5, label: '5 years' }, { years: 25, label: '25 years' }, { years: 74, label: 'Until 2100' },
  ]);
  assert.equal(yearsChoices(2099).at(-1).years, 1);
  assert.equal(yearsChoices(2100).length, 3);
});

test('the ready sentence: size, missing pictures or files', () => {
  const cases = [
    [{ title: 'Shop', url: 'https://x.example/', bytes: 99_999, missing: 0 }, 'Ready: Shop, saved as it is now (under 0.1 MB). '],
    [{ title: '', url: 'https://www.x.example/a', bytes: 100_000, missing: 1 }, "Ready: x.example/a, saved as it is now (0.1 MB, with 1 picture or file it couldn't get). "],
    [{ title: 'T', url: 'https://x.example/', bytes: 2_460_000, missing: 3 }, "Ready: T, saved as it is now (2.5 MB, with 3 pictures or files it couldn't get). "],
  ];
  for (const [copy, want] of cases) assert.equal(readySaid(copy), want);
});

test('Keep for links, Search for hosts and words', () => {
  const cases = [
    ['', 'Keep'],
    ['   ', 'Keep'],
    ['https://example.com', 'Keep'],
    ['http://example.com/a', 'Keep'],
    ['example.com/news/today', 'Keep'],
    ['example.com', 'Search'],
    ['www.example.com', 'Search'],
    ['socks', 'Search'],
    ['red socks', 'Search'],
    ['name.zel/x', 'Search'],
    ['a/b', 'Search'],
  ];
  for (const [text, word] of cases) assert.equal(buttonWord(text, webAddress), word, text);
  assert.equal(isLink('', webAddress), false);
});
