// The conversation script in a real browser engine (Debian's chromium, driven by
// playwright-core), against a small page server on loopback that answers /kept.json, the
// script and POST /.quorvel/talk the way the name server and the main window would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, until } from './lib/harness.mjs';
import { launchBrowser } from './lib/browser.mjs';
const script = readFileSync(join(root, 'src', 'main', 'page', 'talk.js'));

const HERE = 'bafybei' + 'a'.repeat(52);
const OTHER = 'bafybei' + 'b'.repeat(52);
const KEPT = { url: 'https://example.org/news?id=7', title: 'News' };
const ME = '0x' + '1'.repeat(40);
const THEM = '0x' + '2'.repeat(40);

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = browser.context;
});
after(async () => {
  await browser?.close();
});

// Serves a kept copy's front page. `kept` is the body of /kept.json (a value is sent as JSON,
// a string as it stands, null gives 404); `talk(body)` gives the answer to each ask as
// {status, json} or {status, raw}. Every ask is recorded, and one that a browser would not
// send from the page itself (no matching Origin, no JSON type) is recorded as bad.
async function serve(t, { kept = KEPT, talk = () => ({ status: 200, json: read() }), page = 'once' } = {}) {
  const asks = [];
  const bad = [];
  const served = [];
  const server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    served.push(path);
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (req.method === 'GET' && path === '/') {
      let tags = page === 'twice'
        ? '<script src="/.quorvel/talk.js" defer></script><script src="/.quorvel/talk.js?again" defer></script>'
        : '<script src="/.quorvel/talk.js" defer></script>';
      // Names a copy's markup may give to try to pass for the script's flag.
      if (page === 'clobbered') tags = '<img name="__zelTalk"><form name="__zelTalk" id="quorvel.talk"></form>' + tags;
      return send(200, 'text/html; charset=utf-8', `<!doctype html><html><head><title>News</title>${tags}</head><body><p>A kept page.</p></body></html>`);
    }
    if (req.method === 'GET' && path === '/kept.json') {
      if (kept === null) return send(404, 'text/plain', 'Not here.');
      return send(200, 'application/json', typeof kept === 'string' ? kept : JSON.stringify(kept));
    }
    if (req.method === 'GET' && path === '/.quorvel/talk.js') return send(200, 'text/javascript; charset=utf-8', script);
    if (req.method === 'POST' && path === '/.quorvel/talk') {
      let data = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { data += d; });
      req.on('end', async () => {
        const body = JSON.parse(data);
        asks.push(body);
        if (req.headers.origin !== `http://${req.headers.host}` || req.headers['content-type'] !== 'application/json') {
          bad.push({ origin: req.headers.origin, type: req.headers['content-type'], body });
          return send(403, 'application/json', '{"error":"Only the site\'s own page can ask."}');
        }
        const a = await talk(body);
        send(a.status, 'application/json', a.raw ?? JSON.stringify(a.json));
      });
      return;
    }
    send(404, 'text/plain', 'No such thing.');
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => { server.closeAllConnections(); server.close(res); }));
  const host = `${HERE}.localhost:${server.address().port}`;
  const tab = await context.newPage();
  t.after(() => tab.close());
  return { tab, host, asks, bad, served, reads: () => asks.filter((a) => a.read) };
}

function read(said = [], extra = {}) {
  return { me: ME, page: 'the news page on example.org', said, ...extra };
}

function post(over = {}) {
  return { by: THEM, text: 'Interesting.', copy: HERE, name: 'ada', friendly: 'Calm Otter', when: '2 hours ago', copyWhen: '', ...over };
}

// The shadow root that the script added to the page, or null.
const shadow = 'document.documentElement.querySelector(":scope > div")?.shadowRoot ?? null';

async function openPanel(s) {
  await s.tab.goto(`http://${s.host}/`);
  await s.tab.locator('#open').click();
  await s.tab.locator('#panel').waitFor();
}

test('nothing is added without a kept.json that has a url', async (t) => {
  const cases = [
    ['no kept.json', null],
    ['kept.json without url', { title: 'News' }],
    ['kept.json with an empty url', { url: '' }],
    ['kept.json that is not JSON', '<html>oops</html>'],
    ['kept.json that is null', 'null'],
  ];
  for (const [name, kept] of cases) {
    await t.test(name, async (t) => {
      const s = await serve(t, { kept });
      await s.tab.goto(`http://${s.host}/`);
      await until(() => s.served.includes('/kept.json'));
      // Nothing tells when the script has given up, so look a moment after its answer.
      await s.tab.waitForTimeout(500);
      assert.equal(await s.tab.evaluate('window[Symbol.for("quorvel.talk")]'), true);
      assert.deepEqual(await s.tab.evaluate('[...document.documentElement.children].map((e) => e.tagName)'), ['HEAD', 'BODY']);
      assert.deepEqual(s.asks, []);
    });
  }
});

test('loaded twice, the script adds one button, on the root element, and reads once', async (t) => {
  const s = await serve(t, { page: 'twice' });
  await s.tab.goto(`http://${s.host}/`);
  await s.tab.locator('#open').waitFor();
  await s.tab.waitForLoadState('networkidle');
  assert.equal(await s.tab.evaluate('document.documentElement.querySelectorAll(":scope > div").length'), 1);
  assert.equal(await s.tab.evaluate('document.body.children.length'), 1);
  assert.deepEqual(s.reads(), [{ read: true, url: KEPT.url }]);
  assert.deepEqual(s.bad, []);
});

test('names in the copy\'s markup don\'t turn the panel off', async (t) => {
  const s = await serve(t, { page: 'clobbered' });
  await s.tab.goto(`http://${s.host}/`);
  await s.tab.locator('#open').waitFor();
  assert.deepEqual(s.reads(), [{ read: true, url: KEPT.url }]);
});

test('the room line and Post follow the UTF-8 bytes of the trimmed text', async (t) => {
  const s = await serve(t);
  await openPanel(s);
  const box = s.tab.locator('#text');
  const cases = [
    ['', "A post's worth", true],
    ['   \n ', "A post's worth", true],
    ['a'.repeat(360), "A post's worth", false],
    ['a'.repeat(361), '79 left', false],
    ['a'.repeat(440), '0 left', false],
    ['  ' + 'a'.repeat(440) + '\n\n', '0 left', false],
    ['a'.repeat(441), '1 too many', true],
    ['é'.repeat(220), '0 left', false],
    ['é'.repeat(221), '2 too many', true],
    ['€'.repeat(147), '1 too many', true],
    ['😀'.repeat(110), '0 left', false],
    ['😀'.repeat(100) + 'abc', '37 left', false],
  ];
  for (const [text, line, disabled] of cases) {
    await box.fill(text);
    assert.equal(await s.tab.locator('#room').textContent(), line, `${text.length} characters`);
    assert.equal(await s.tab.locator('#post').isDisabled(), disabled, `${text.length} characters`);
  }
});

test('a room given by the read answer replaces the 440 bytes, and 0 does not', async (t) => {
  for (const [room, line] of [[100, '70 left'], [0, "A post's worth"], [20, '10 too many']]) {
    await t.test(`room ${room}`, async (t) => {
      const s = await serve(t, { talk: () => ({ status: 200, json: read([], { room }) }) });
      await openPanel(s);
      await s.tab.locator('.empty', { hasText: 'Nobody has said' }).waitFor();
      await s.tab.locator('#text').fill('a'.repeat(30));
      assert.equal(await s.tab.locator('#room').textContent(), line);
    });
  }
});

test('hostile texts from the answer are shown as text, never as markup', async (t) => {
  const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><script>window.__pwned='${tag}'</script>"'&`;
  const said = [
    post({ by: '" onmouseover="window.__pwned=1" x="', name: evil('name'), text: evil('text'), when: evil('when'), copy: OTHER, copyWhen: evil('copyWhen') }),
    post({ by: THEM, name: '', friendly: evil('friendly'), text: 'two\nlines' }),
  ];
  const s = await serve(t, { talk: (b) => ({ status: 200, json: b.read ? read(said, { page: evil('page') }) : {} }) });
  await openPanel(s);
  await s.tab.locator('.post').nth(1).waitFor();
  const seen = await s.tab.evaluate(`(() => {
    const r = ${shadow};
    const posts = [...r.querySelectorAll('.post')];
    return {
      injected: r.querySelectorAll('img, script, iframe, [onerror], [onmouseover], [x]').length,
      about: r.getElementById('about').textContent,
      names: posts.map((p) => p.querySelector('.top').textContent),
      avatar: posts.map((p) => p.querySelector('.av').textContent),
      texts: posts.map((p) => p.querySelector('.say').textContent),
      link: posts[0].querySelector('a').textContent,
      by: posts[0].querySelector('.mute').dataset.by,
      pwned: window.__pwned,
    };
  })()`);
  assert.equal(seen.injected, 0);
  assert.equal(seen.pwned, undefined);
  assert.equal(seen.about, `About ${evil('page')}. Anyone with Quorvel can join in, and nobody can delete what's said.`);
  assert.deepEqual(seen.names, [evil('name') + evil('when'), evil('friendly') + 'no name2 hours ago']);
  assert.deepEqual(seen.avatar, ['<', '?']);
  assert.deepEqual(seen.texts, [evil('text'), 'two\nlines']);
  assert.equal(seen.link, 'on the copy from ' + evil('copyWhen'));
  assert.equal(seen.by, said[0].by);

  // Muting sends the author's address exactly as it came, then reads again.
  await s.tab.locator('.post').first().hover();
  await s.tab.locator('.mute').first().click();
  await until(() => s.reads().length === 3);
  assert.deepEqual(s.asks.filter((a) => 'mute' in a), [{ mute: said[0].by }]);
  assert.equal(await s.tab.evaluate('window.__pwned'), undefined);
  assert.deepEqual(s.bad, []);
});

test('own posts have no Mute, and only a different, well-formed copy gets a link', async (t) => {
  const cases = [
    // [post, link text or null, link address or null, plain meta text or null, has Mute]
    [post({ by: ME }), null, null, null, false],
    [post({ copy: HERE }), null, null, null, true],
    [post({ copy: OTHER, copyWhen: 'March 3' }), 'on the copy from March 3', `http://${OTHER}.localhost:PORT/`, null, true],
    [post({ by: ME, copy: OTHER }), 'on another copy', `http://${OTHER}.localhost:PORT/`, null, false],
    [post({ copy: 'javascript:alert(1)//' }), null, null, 'on another copy', true],
    [post({ copy: 'evil.example/x?', copyWhen: 'May 1' }), null, null, 'on the copy from May 1', true],
    [post({ copy: 'b' + 'a'.repeat(63) }), null, null, 'on another copy', true],
    [post({ copy: 'b' + 'a'.repeat(48) }), null, null, 'on another copy', true],
    [post({ copy: OTHER.toUpperCase() }), null, null, 'on another copy', true],
    [post({ copy: 'b' + 'a'.repeat(62) }), 'on another copy', `http://b${'a'.repeat(62)}.localhost:PORT/`, null, true],
  ];
  const s = await serve(t, { talk: () => ({ status: 200, json: read(cases.map((c) => c[0])) }) });
  await openPanel(s);
  await s.tab.locator('.post').nth(cases.length - 1).waitFor();
  const port = s.host.split(':')[1];
  const seen = await s.tab.evaluate(`[...(${shadow}).querySelectorAll('.post')].map((p) => {
    const a = p.querySelector('.meta a');
    const span = p.querySelector('.meta span');
    return [a?.textContent ?? null, a?.getAttribute('href') ?? null, span?.textContent ?? null, !!p.querySelector('.mute')];
  })`);
  assert.deepEqual(seen, cases.map(([, text, href, plain, mute]) => [text, href?.replace('PORT', port) ?? null, plain, mute]));
  assert.equal(await s.tab.evaluate(`(${shadow}).getElementById('n').textContent`), String(cases.length));
});

test('the badge, the empty line, and reloading while the panel is open', async (t) => {
  let said = [];
  const s = await serve(t, { talk: () => ({ status: 200, json: read(said) }) });
  await s.tab.clock.install();
  await s.tab.goto(`http://${s.host}/`);
  await s.tab.locator('#open').waitFor();
  await until(() => s.reads().length === 1);
  assert.equal(await s.tab.locator('#n').isHidden(), true);

  said = [post(), post({ by: ME })];
  await s.tab.locator('#open').click();
  await s.tab.locator('.post').nth(1).waitFor();
  assert.equal(await s.tab.locator('#open').isHidden(), true);
  assert.deepEqual(await s.tab.evaluate(`(() => { const n = (${shadow}).getElementById('n'); return [n.textContent, n.hidden]; })()`), ['2', false]);
  assert.equal(s.reads().length, 2);

  await s.tab.clock.runFor(60_000);
  await until(() => s.reads().length === 3);
  said = [];
  await s.tab.clock.runFor(60_000);
  await s.tab.locator('.empty', { hasText: 'Nobody has said anything about this page yet.' }).waitFor();
  assert.equal(s.reads().length, 4);

  await s.tab.locator('#close').click();
  assert.equal(await s.tab.locator('#panel').isHidden(), true);
  assert.equal(await s.tab.locator('#open').isVisible(), true);
  assert.equal(await s.tab.evaluate(`(${shadow}).getElementById('n').hidden`), true);
  await s.tab.clock.runFor(300_000);
  await s.tab.waitForLoadState('networkidle');
  assert.equal(s.reads().length, 4);
});

test('a failed read shows its error as the only line of the list', async (t) => {
  const cases = [
    ['with an error text', { status: 502, json: { error: '<b>The reading node is away.</b>' } }, '<b>The reading node is away.</b>'],
    ['without an error text', { status: 500, json: { nothing: true } }, 'Quorvel answered 500'],
    ['not JSON', { status: 404, raw: 'Not here' }, 'Quorvel answered 404'],
  ];
  for (const [name, answer, line] of cases) {
    await t.test(name, async (t) => {
      const s = await serve(t, { talk: () => answer });
      await s.tab.goto(`http://${s.host}/`);
      await s.tab.locator('#open').waitFor();
      await until(() => s.reads().length === 1);
      await s.tab.locator('#open').click();
      await until(() => s.reads().length === 2);
      await s.tab.locator('#list .empty', { hasText: line }).waitFor();
      assert.deepEqual(await s.tab.evaluate(`[...(${shadow}).getElementById('list').children].map((e) => e.outerHTML)`),
        [`<p class="empty">${line.replace(/</g, '&lt;').replace(/>/g, '&gt;')}</p>`]);
    });
  }
});

test('a declined post shows the refusal and keeps the text', async (t) => {
  let release;
  const s = await serve(t, {
    talk: (b) => (b.read ? { status: 200, json: read() }
      : new Promise((res) => { release = () => res({ status: 403, json: { error: 'Declined in Quorvel.' } }); })),
  });
  await openPanel(s);
  await s.tab.locator('#text').fill('  What a page.\n');
  await s.tab.locator('#post').click();
  await s.tab.locator('#said', { hasText: 'Quorvel is asking you…' }).waitFor();
  assert.equal(await s.tab.locator('#post').isDisabled(), true);
  assert.equal(await s.tab.locator('#text').getAttribute('readonly'), '');
  await until(() => release);
  release();
  await s.tab.locator('#said', { hasText: 'Declined in Quorvel.' }).waitFor();
  assert.equal(await s.tab.locator('#text').inputValue(), '  What a page.\n');
  assert.equal(await s.tab.locator('#text').getAttribute('readonly'), null);
  assert.equal(await s.tab.locator('#post').isDisabled(), false);
  assert.deepEqual(s.asks.filter((a) => 'text' in a), [{ text: 'What a page.', url: KEPT.url }]);
  assert.deepEqual(s.bad, []);
});

test('a post that is accepted empties the box and reads again after 90 and 150 seconds', async (t) => {
  const s = await serve(t, { talk: (b) => ({ status: 200, json: b.read ? read() : { ok: true } }) });
  await s.tab.clock.install();
  await openPanel(s);
  await until(() => s.reads().length === 2);
  await s.tab.locator('#text').fill('Seen it.');
  await s.tab.locator('#post').click();
  await s.tab.locator('#said', { hasText: 'Posted. It shows here in a minute or two.' }).waitFor();
  assert.equal(await s.tab.locator('#text').inputValue(), '');
  assert.equal(await s.tab.locator('#post').isDisabled(), true);
  // With the panel closed only the two reloads after the post are left.
  await s.tab.locator('#close').click();
  // The page's clock also runs on by itself, so the steps leave a margin of seconds.
  await s.tab.clock.runFor(80_000);
  await s.tab.waitForLoadState('networkidle');
  assert.equal(s.reads().length, 2);
  await s.tab.clock.runFor(20_000);
  await until(() => s.reads().length === 3);
  await s.tab.clock.runFor(55_000);
  await until(() => s.reads().length === 4);
  await s.tab.clock.runFor(600_000);
  await s.tab.waitForLoadState('networkidle');
  assert.equal(s.reads().length, 4);
  assert.deepEqual(s.bad, []);
});

