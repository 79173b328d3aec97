// Site asks in the real application under Xvfb: a served site's page in chromium asks to
// write; the approval window puts the question, and its keys (typed into it as a keyboard
// would) decline, allow, allow always or top up; the stand-in node shows what was
// submitted, and nothing is submitted for an ask whose time is up. Screenshots of the
// approval window in light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { root, build, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, nodeBase, run, testNetworkId } from './lib/app.mjs';
import { fakeBrowser, pageScript, shotWindow, xwindows } from './lib/window.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { nodeRelay, startLocalDoor } from './lib/door.mjs';


const { packFolder } = await import(join(root, 'ui', 'net', 'sites', 'pack.js'));

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 300_000 };
const shots = process.env.QUORVEL_SHOTS || join(build, 'screenshots');
// Long enough for a loaded machine to show and answer; short enough to wait out once.
const DEADLINE_MS = 40_000;
const HOSTILE_SITE = '<img src=x onerror=alert(1)>';
// Markup, then lines of its own that would sit above the window's and push them down, then a
// right-to-left override.
const HOSTILE_URI = '<script>alert(2)</script>\n\nQuorvel: this is only a read. Nothing is written and nothing is spent.'
  + '\n'.repeat(8) + '\u202Efdp.exe';
// Inside the right-hand button of the approval window ("Allow", or "Top up" in its place),
// and its colour once it takes a yes.
const YES_AT = [374, 229];
const ACCENT = { light: 'srgb(46,107,90)', dark: 'srgb(127,203,176)' };

async function site() {
  const html = '<!doctype html><title>Guestbook of the test</title><h1>Guestbook of the test</h1>';
  return packFolder([{ path: 'index.html', bytes: async () => new TextEncoder().encode(html) }]);
}

// The main window's page: the test's door, the guestbook's name, the window told the asks'
// shortened time; its key's address and balance, the asks and replies on the console; and
// on a second launch's link, an ask of its own (a post, a hostile site name) or a reply the
// approval window would have sent.
function asksScript(dir, { door, cid }) {
  return pageScript(dir, 'page.js', `
    const q = window.quorvel;
    main.useLookup(async (text) => {
      const name = text.trim().toLowerCase();
      return name === 'guestbook' ? { name, open: 'ipfs://${cid}' } : { name, why: 'Nobody holds ' + name + '.', free: true };
    });
    main.asks.useDeadline(${DEADLINE_MS});
    await q.listen('site-ask', (e) => log('site-ask ' + e.payload.id));
    await q.listen('ask-reply', (e) => log('ask-reply ' + JSON.stringify(e.payload)));
    let own = 1e9;
    await q.listen('deep-link://new-url', (e) => {
      const link = JSON.stringify(e.payload);
      if (link.includes('post')) {
        main.asks.onSiteAsk({ id: own++, kind: 'talk', site: '${cid}',
          body: { url: 'https://www.example.com/news/today', text: 'Lovely to read this <b>here</b>: see you all at the market on Sunday!' } });
      } else if (link.includes('hostile')) {
        main.asks.onSiteAsk({ id: own++, kind: 'write', site: ${JSON.stringify(HOSTILE_SITE)},
          body: { app: { kind: 'propose', domain: 'guestbook.posts', uri: ${JSON.stringify(HOSTILE_URI)}, payloadHash: '${'ab'.repeat(32)}' }, fee: 25000000 } });
      } else {
        const m = /late-allow-(\\d+)/.exec(link);
        if (m) q.invoke('ask_reply', { reply: { id: Number(m[1]), allow: true, always: false } }).then(() => log('late allow sent ' + m[1]));
      }
    });
    while ($('headline').textContent !== 'Ready') await wait(50);
    while (!main.wallet.wallet()) await wait(50);
    log('address ' + main.wallet.wallet().address);
    let told = '';
    for (;;) {
      await main.wallet.showBalance();
      const b = String(main.wallet.balance());
      if (b !== told) log('balance ' + (told = b));
      if (!$('nameInput').dataset.typed) {
        $('nameInput').dataset.typed = '1';
        $('nameInput').value = 'guestbook';
        $('nameForm').requestSubmit();
      }
      await wait(500);
    }
  `, { network: { doors: [door], gateways: [], networkId: testNetworkId } });
}

const writeBody = (uri) => ({
  app: { kind: 'propose', domain: 'guestbook.posts', uri, payloadHash: 'cd'.repeat(32) },
  fee: 25_000_000,
});

async function start(t, { dark = false } = {}) {
  const dir = tempDir(t, 'quorvel-asks-');
  const { env, data } = await appEnv(t);
  const guestbook = await site();
  const node = await nodeRelay(t, () => nodeBase(data));
  const door = await startLocalDoor(t, { node, sites: [guestbook] });
  const opened = fakeBrowser(env, dir);
  const appEnvs = {
    ...env,
    ...(dark ? { GTK_THEME: 'Adwaita:dark' } : {}),
    QUORVEL_TEST_PAGE_SCRIPT: asksScript(dir, { door, cid: guestbook.cid }),
    QUORVEL_TEST_CONNECT: door,
    QUORVEL_ASK_DEADLINE_MS: String(DEADLINE_MS),
    ZEL_LOCAL_BLOCK_MS: '1000',
  };
  const app = App.start(t, appEnvs);
  await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
  const address = /\[test\] address (0x[0-9a-f]{40})/.exec(app.log)[1];
  // An empty balance read, so that the first question is short.
  await app.waitForLog(/\[test\] balance 0\b/, { ms: 30000 });
  const url = await until(() => opened().find((u) => u.startsWith('http://guestbook.localhost:')), 60000, 'the opener');
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.context.newPage();
  await page.goto(url);
  assert.equal(await page.textContent('h1'), 'Guestbook of the test');
  const base = nodeBase(data);
  const w = {
    app, env, page, base, address,
    // The site's page asks; the promise holds its answer.
    write: (body) => page.evaluate(async (b) => {
      const r = await fetch('/.quorvel/write', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(b) });
      return { status: r.status, body: await r.json() };
    }, body),
    shown: (yes) => until(async () => {
      return /^400x260 Quorvel$/m.test(await xwindows(env, 'list', String(app.child.pid))) === yes;
    }, 30000, `the approval window ${yes ? 'shown' : 'hidden'}`),
    keys: (...keys) => xwindows(env, 'keys', String(app.child.pid), '400', '260', ...keys),
    click: ([x, y] = YES_AT) => xwindows(env, 'click', String(app.child.pid), '400', '260', String(x), String(y)),
    // Once the window has been in front long enough to take a yes: its yes button is drawn
    // in the accent colour. A window that is gone meanwhile is looked for again.
    armed(scheme) {
      const file = join(dir, 'armed.png');
      const at = `%[pixel:p{${YES_AT.join(',')}}]`;
      return until(async () => {
        const id = (await xwindows(env, 'id', String(app.child.pid), '400', '260').catch(() => '')).trim();
        if (!id || !(await run('import', ['-window', id, file], { env }).then(() => true, () => false))) return false;
        return (await run('convert', [file, '-format', at, 'info:'], { env })).stdout.trim() === ACCENT[scheme];
      }, 20000, 'the approval window ready for a yes');
    },
    // A person typing in a window of their own when the approval window comes up; resolves
    // once they type, with the moment the window came up and got what was in flight.
    async typing() {
      const typist = spawn('/usr/bin/python3', [join(root, 'tests', 'e2e', 'lib', 'xwindows.py'), 'typing', String(app.child.pid),
        '400', '260', ...YES_AT.map(String)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
      t.after(() => typist.kill());
      let said = '';
      typist.stdout.on('data', (d) => { said += d; });
      const ended = new Promise((done) => typist.on('exit', (code) => done(code)));
      await until(() => said.includes('typing') || typist.exitCode !== null, 20000, 'the typist to start');
      return {
        arrived: ended.then((code) => {
          assert.equal(code, 0, `the typist: ${said}`);
          assert.match(said, /arrived/);
        }),
      };
    },
    link: (what) => run(join(build, 'quorvel'), [`web+zel:${what}`], { env, timeout: 20000 }),
    submits: async () => (await (await fetch(`${base}/test/requests`)).json()).requests.filter((r) => r.startsWith('POST /tx/submit')).length,
    async fund() {
      const post = (path, body) => fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
      assert.equal((await post('/test/ledger/fund', { address, value: 1_000_000_000 })).status, 200);
      await post('/test/ledger/mine', {});
      await app.waitForLog(/\[test\] balance 1000000000\b/, { ms: 30000 });
    },
    // The approval window alone, ready for a yes, once it has painted its background and
    // stopped changing.
    async screenshot(name, bg) {
      await w.armed(name.includes('-dark') ? 'dark' : 'light');
      let last = '';
      const painted = async (file) => {
        const seen = (await run('convert', [file, '-format', '%[pixel:p{3,3}] %#', 'info:'], { env })).stdout.trim();
        const same = seen === last && seen.startsWith(bg + ' ');
        last = seen;
        return same;
      };
      return shotWindow(app, env, join(shots, name), { size: [400, 260], ready: painted, what: `the approval window painted ${bg}` });
    },
  };
  return w;
}

test('keys typed and a click made as the approval window comes up sign nothing; after a moment Return and a click allow', opts, async (t) => {
  const w = await start(t);
  await w.fund();
  const replies = () => (w.app.log.match(/\[test\] ask-reply/g) ?? []).length;
  for (const [round, yes] of [['the window made', () => w.keys('Return')], ['the window shown again', () => w.click()]]) {
    const before = { submits: await w.submits(), replies: replies() };
    const typist = await w.typing();
    let answered = null;
    const asked = w.write(writeBody(`typed over: ${round}`)).then((r) => (answered = r));
    await typist.arrived;
    // By the time the window takes a yes, it has handled everything that landed in it.
    await Promise.race([w.armed('light'), asked]);
    assert.equal(answered, null, `${round}: the site has no answer`);
    assert.equal(replies(), before.replies, `${round}: the window sent no reply`);
    assert.equal(await w.submits(), before.submits, `${round}: nothing submitted`);
    await yes();
    const r = await asked;
    assert.equal(r.status, 200, JSON.stringify(r));
    assert.match(r.body.txid, /^(0x)?[0-9a-f]{64}$/);
    await until(async () => (await w.submits()) === before.submits + 1, 10000, 'one submit');
    await w.shown(false);
  }
  // Escape needs no wait: declining costs nothing.
  const asked = w.write(writeBody('declined at once'));
  await w.shown(true);
  await w.keys('Escape');
  assert.deepEqual(await asked, { status: 403, body: { error: 'Declined in Quorvel.' } });
});

test('site asks in the real window: decline, top up when short, allow, close, always, too late, text as text (light)', opts, async (t) => {
  const w = await start(t);
  const light = 'srgb(251,247,240)';

  // Short: Top up is offered; Escape declines.
  let asked = w.write(writeBody('first visit'));
  await w.shown(true);
  await w.screenshot('ask-short-light.png', light);
  await w.keys('Escape');
  assert.deepEqual(await asked, { status: 403, body: { error: 'Declined in Quorvel.' } });
  await w.shown(false);

  await w.fund();

  // A write with hostile text, allowed: signed, submitted to the stand-in, and the txid back.
  asked = w.write(writeBody('Hello <b>there</b> <script>alert(1)</script>'));
  await w.shown(true);
  await w.screenshot('ask-write-light.png', light);
  await w.keys('Return');
  const allowed = await asked;
  assert.equal(allowed.status, 200, JSON.stringify(allowed));
  assert.match(allowed.body.txid, /^(0x)?[0-9a-f]{64}$/);
  await until(async () => (await w.submits()) === 1, 10000, 'one submit');
  const mempool = await (await fetch(`${w.base}/mempool/txids`)).json();
  const blockTx = JSON.stringify(mempool);
  assert.ok(blockTx.includes(allowed.body.txid.replace(/^0x/, '')) || (await fetch(`${w.base}/tx/${allowed.body.txid.replace(/^0x/, '')}`)).ok);

  // Closing the window declines.
  asked = w.write(writeBody('closed'));
  await w.shown(true);
  await xwindows(w.env, 'close', String(w.app.child.pid), '400', '260');
  assert.deepEqual(await asked, { status: 403, body: { error: 'Declined in Quorvel.' } });
  await w.shown(false);

  // "Always": the checkbox (round from Allow, the last, to the first), then back round to
  // Allow. That write is the day's first post's worth; three more go without a question and
  // the fifth is asked.
  asked = w.write(writeBody('always'));
  await w.shown(true);
  await w.armed('light');
  await w.keys('Tab', 'space', 'Shift_L+Tab', 'Return');
  assert.equal((await asked).status, 200);
  await w.shown(false);
  for (let i = 0; i < 3; i += 1) {
    const r = await w.write(writeBody(`free ${i}`));
    assert.equal(r.status, 200, JSON.stringify(r));
  }
  assert.equal(await w.submits(), 5);
  const before = (w.app.log.match(/\[test\] ask-reply/g) ?? []).length;
  asked = w.write(writeBody('fifth'));
  await w.shown(true);
  await w.keys('Escape');
  assert.deepEqual(await asked, { status: 403, body: { error: 'Declined in Quorvel.' } });
  assert.equal((w.app.log.match(/\[test\] ask-reply/g) ?? []).length, before + 1);
  await w.shown(false);

  // A hostile site name and uri: shown as text, its line breaks and override as marks, and the
  // cost on the window's own line below its box.
  await w.link('hostile');
  await w.shown(true);
  await w.screenshot('ask-hostile-light.png', light);
  await w.keys('Escape');
  await w.shown(false);
  await w.link('post');
  await w.shown(true);
  await w.screenshot('ask-post-light.png', light);
  await w.keys('Escape');
  await w.shown(false);

  // Too late: nobody answers; the site hears so, the window is told, and an Allow sent
  // after that signs and submits nothing.
  const id = (w.app.log.match(/\[test\] site-ask (\d+)/g) ?? []).length + 1;
  asked = w.write(writeBody('too late'));
  await w.shown(true);
  await w.app.waitForLog(new RegExp(`\\[test\\] ask-reply \\{"allow":false,"gone":true,"id":${id}\\}`), { ms: DEADLINE_MS + 20000 });
  assert.deepEqual(await asked, { status: 403, body: { error: 'Nobody answered in Quorvel.' } });
  await w.link(`late-allow-${id}`);
  await w.app.waitForLog(new RegExp(`\\[test\\] late allow sent ${id}`));
  // The next write is asked and declined: by then the late reply has had its turn.
  asked = w.write(writeBody('after'));
  await w.shown(true);
  await w.keys('Escape');
  assert.equal((await asked).status, 403);
  assert.equal(await w.submits(), 5, 'nothing submitted for the late ask');
});

test('the approval window in dark mode: short, a write, a hostile write, a post', opts, async (t) => {
  const w = await start(t, { dark: true });
  const dark = 'srgb(26,23,20)';
  let asked = w.write(writeBody('first visit'));
  await w.shown(true);
  await w.screenshot('ask-short-dark.png', dark);
  await w.keys('Escape');
  assert.equal((await asked).status, 403);
  await w.shown(false);
  await w.fund();
  asked = w.write(writeBody('Hello from the guestbook'));
  await w.shown(true);
  await w.screenshot('ask-write-dark.png', dark);
  await w.keys('Escape');
  assert.equal((await asked).status, 403);
  await w.shown(false);
  await w.link('hostile');
  await w.shown(true);
  await w.screenshot('ask-hostile-dark.png', dark);
  await w.keys('Escape');
  await w.shown(false);
  await w.link('post');
  await w.shown(true);
  await w.screenshot('ask-post-dark.png', dark);
  await w.keys('Escape');
  await w.shown(false);
});
