// Kept pages in the real application under Xvfb, with the fixture web site on a network
// namespace of the test's own (the whole run, app and browser included, is inside it) and
// the stand-in node mining: a page kept through the window's box and buttons becomes a site
// with kept.json and the bar, its keep and page records land on the stand-in, the door takes
// it; chromium opens the copy at its local address with the bar and the conversation panel
// (no other script), a post written in the panel is approved in the approval window and
// shows after mining; a word of the title finds it, and its address shows its one copy.
// Screenshots of the kept-pages box light and dark, and of the copy in chromium.
import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { root, build, until, tempDir } from './lib/harness.mjs';

const inside = process.env.QUORVEL_KEPT_NETNS === '1';
const canIsolate = spawnSync('unshare', ['-n', '-m', 'true']).status === 0;
const skip = !canIsolate ? 'needs unshare -n -m (root) for an isolated network' : !process.env.DISPLAY && 'needs a display';

if (!inside) {
  // Out here: the same file again, in a fresh network and mount namespace.
  test('kept pages in the real window, on a network of their own', { skip, timeout: 1_200_000 }, async () => {
    // Run as a plain script, not as a child of this test runner, which would skip it.
    const env = { ...process.env, QUORVEL_KEPT_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['-n', '-m', '--propagation', 'private', process.execPath, '--test-reporter=spec',
      fileURLToPath(import.meta.url)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; process.stderr.write(d); });
    child.stderr.on('data', (d) => process.stderr.write(d));
    const code = await new Promise((res) => child.on('exit', (c, s) => res(c ?? s)));
    assert.equal(code, 0, 'the run inside the namespace passed');
    assert.match(out, /pass 2\b/, 'both tests ran inside');
  });
} else {
  await insideTests();
}

async function insideTests() {
  const { hosts, startSite, traps } = await import('./keep/site.mjs');
  const { App, appEnv, nodeBase, testNetworkId } = await import('./lib/app.mjs');
  const { fakeBrowser, pageScript, paintedAndStill, shotWindow, startGate, xwindows } = await import('./lib/window.mjs');
  const { launchBrowser } = await import('./lib/browser.mjs');
  const { nodeRelay, startLocalDoor } = await import('./lib/door.mjs');
  const { pageReader } = await import(join(root, 'ui', 'net', 'pages', 'records.js'));
  const { kept: keptOn } = await import(join(root, 'ui', 'net', 'wallet', 'kept.js'));
  const { mineUp } = await import(join(root, 'tools', 'localnet', 'seed.mjs'));
  const { defaultNetwork } = await import(join(root, 'ui', 'net', 'index.js'));

  const shots = process.env.QUORVEL_SHOTS || join(build, 'screenshots');
  const PAGE = 'http://www.shop.example/';

  // This namespace's loopback carries the fixture's hosts, named in a hosts file of its own.
  let site;
  before(async () => {
    const dir = tempDir(null, 'quorvel-kept-ns-');
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
    for (const address of new Set([...Object.values(hosts), ...traps])) {
      if (address.startsWith('127.') || address === '::1') continue;
      const v6 = address.includes(':');
      execFileSync('ip', [...(v6 ? ['-6'] : []), 'addr', 'add', `${address}/${v6 ? 128 : 32}`, 'dev', 'lo', ...(v6 ? ['nodad'] : [])]);
    }
    const hostsFile = join(dir, 'hosts');
    writeFileSync(hostsFile, ['127.0.0.1 localhost', '::1 localhost',
      ...Object.entries(hosts).map(([name, address]) => `${address} ${name}`)].join('\n') + '\n');
    execFileSync('mount', ['--bind', hostsFile, '/etc/hosts']);
    // The displays' socket files of our own too. The abstract sockets a display listens on are
    // this namespace's, its socket file is the computer's: a display of a test outside could
    // take over that file, and a client that tries the file first (python-xlib) would then
    // look at that display's windows instead of ours.
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'mode=1777', 'tmpfs', '/tmp/.X11-unix']);
    site = await startSite();
  });
  after(() => site?.close());

  // The page script: it keeps the page through the box and its buttons, and with `full` opens
  // the copy from the list, searches a word of its title and types its address in the main
  // box; each step on the console as "[test] ...", and at each picture it waits until the
  // test has taken it.
  function keepScript(dir, { door, gate, full }) {
    return pageScript(dir, 'page.js', `
      const gate = async (step) => { await until(async () => (await fetch(${JSON.stringify(gate)} + '/' + step).catch(() => null))?.status === 200, 300); };
      const w = await main.wallet.loadWallet();
      log('address ' + w.address);
      await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; }, 500);
      log('funded');
      let said = '';
      new MutationObserver(() => {
        const t = $('keptStatus').textContent;
        if (t && t !== said) log('keptStatus ' + (said = t));
      }).observe($('keptStatus'), { childList: true, characterData: true, subtree: true });
      const yours = () => [...$('sites').querySelectorAll('.title')].map((t) => t.textContent);
      await main.sites.renderSites(false);
      const yoursBefore = yours();
      $('keptBox').scrollIntoView({ block: 'start' });
      $('keptInput').value = ${JSON.stringify(PAGE)};
      $('keptInput').dispatchEvent(new Event('input'));
      log('button ' + $('keptGo').textContent);
      $('keptGo').click();
      await until(() => $('keptKeep'));
      // The copy waiting to be kept is stored here, and no tile.
      await main.sites.renderSites(false);
      log('tiles ' + JSON.stringify({ before: yoursBefore, waiting: yours() }));
      [...$('keptYears').children].find((b) => b.textContent === '25 years').click();
      $('keptBox').scrollIntoView({ block: 'start' });
      log('shot years');
      await gate('years shot');
      $('keptKeep').click();
      await until(() => $('keptStatus').textContent.startsWith('Kept.'));
      await until(() => $('keptList').textContent && !$('keptList').textContent.includes('on its way'));
      log('list ' + $('keptList').textContent);
      $('keptBox').scrollIntoView({ block: 'start' });
      log('shot list');
      await gate('list shot');
      if (!${full}) return;
      [...$('keptList').querySelectorAll('button')].find((b) => b.textContent === 'Open').click();
      // A word of the title, once the page record is in a block.
      for (;;) {
        $('keptInput').value = 'fixture';
        $('keptInput').dispatchEvent(new Event('input'));
        const word = $('keptGo').textContent;
        $('keptGo').click();
        await until(() => !$('keptStatus').textContent.startsWith('Searching'));
        if ($('keptStatus').textContent.includes('Fixture shop')) { log('search ' + word + ': ' + $('keptStatus').textContent); break; }
        await wait(1000);
      }
      $('nameInput').value = ${JSON.stringify(PAGE)};
      $('nameForm').requestSubmit();
      await until(() => /^(One kept copy|\\d+ kept copies|Nobody has kept)/.test($('nameStatus').textContent));
      log('copies ' + $('nameStatus').textContent);
    `, { network: { doors: [door], gateways: [], networkId: testNetworkId } });
  }

  // A window of the application (the main one, or the one of `size`), once painted and still.
  const shot = (w, name, size = null) =>
    shotWindow(w.app, w.env, join(shots, name), { size, ready: paintedAndStill(w.env), ms: 30000, what: `${name} painted and still` });

  async function start(t, { dark, full }) {
    const dir = tempDir(t, 'quorvel-kept-');
    const { env, data } = await appEnv(t);
    const node = await nodeRelay(t, () => nodeBase(data));
    const doorDir = join(dir, 'door');
    const door = await startLocalDoor(t, { node, dir: doorDir });
    const opened = fakeBrowser(env, dir);
    const gate = await startGate(t);
    const app = App.start(t, {
      ...env,
      ...(dark ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: keepScript(dir, { door, gate: gate.url, full }),
      QUORVEL_TEST_CONNECT: `${door} ${gate.url}`,
      // The fixture's public hosts sit on this namespace's loopback; the traps stay refused.
      QUORVEL_TEST_KEEP_HOSTS: Object.values(hosts).filter((a) => !traps.includes(a)).join(' '),
      ZEL_LOCAL_BLOCK_MS: '2000',
    });
    await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 90000 });
    const address = /\[test\] address (0x[0-9a-f]{40})/.exec(app.log)[1];
    const base = await until(() => nodeBase(data), 30000, 'the node');
    // Past the heights from which page and talk records are read, as the local network is.
    await mineUp(base);
    const r = await fetch(`${base}/test/ledger/fund`, { method: 'POST', body: JSON.stringify({ address, value: '2000000000' }) });
    assert.equal(r.status, 200, await r.text());
    await app.waitForLog(/\[test\] funded/, { ms: 60000 });
    return { app, env, data, base, address, door, doorDir, opened, gate };
  }

  // The years choice and the list, as pictures; the box's text along the way.
  async function keepThroughTheBox(w, look) {
    await w.app.waitForLog(/\[test\] button Keep\n/, { ms: 30000 });
    await w.app.waitForLog(/\[test\] shot years/, { ms: 120000 });
    assert.match(w.app.log, /\[test\] keptStatus Looking for copies already kept…/);
    assert.match(w.app.log, /\[test\] keptStatus Opening it in a private window…/);
    assert.match(w.app.log, /\[test\] keptStatus Ready: Fixture shop, saved as it is now \([^)]*with 3 pictures or files it couldn't get\)\./);
    assert.match(w.app.log, /Kept until 20\d\d, for \d+ posts' worth\./);
    const tiles = JSON.parse(/\[test\] tiles (.*)/.exec(w.app.log)[1]);
    assert.deepEqual(tiles.waiting, tiles.before, 'the copy waiting to be kept is no tile');
    await shot(w, `kept-years-${look}.png`);
    w.gate.go('years shot');
    await w.app.waitForLog(/\[test\] shot list/, { ms: 120000 });
    assert.match(w.app.log, /\[test\] keptStatus Kept\. It goes to the doors in a minute or two, and stays there until 20\d\d\./);
    assert.match(w.app.log, /\[test\] list Fixture shopshop\.example, kept \d+ \w+ 20\d\d(, until \w+ 20\d\d)?Open/);
    await shot(w, `kept-list-${look}.png`);
    w.gate.go('list shot');
  }

  test('a page kept through the box: the copy, its records, the door, the bar and the panel, search and copies (light)',
    { timeout: 900_000 }, async (t) => {
      const w = await start(t, { dark: false, full: true });
      // The application's output, for a failure's reading.
      t.after(() => writeFileSync(join(shots, 'kept-app.log'), w.app.log));
      await keepThroughTheBox(w, 'light');

      // The keep and the page record, each once, in blocks on the stand-in.
      const reader = pageReader(w.base, { network: { ...defaultNetwork, networkId: testNetworkId } });
      const copies = await until(async () => {
        const c = await reader.copiesOf(PAGE);
        return c.length ? c : null;
      }, 60000, 'the page record in a block');
      assert.equal(copies.length, 1);
      const [{ cid, by, title }] = copies;
      assert.equal(by, w.address.toLowerCase());
      assert.equal(title, 'Fixture shop');
      const kept = await until(async () => {
        const k = await keptOn(w.base);
        return k.sites.get(cid) > k.tip ? k : null;
      }, 60000, 'the keep record in a block');
      t.diagnostic(`kept until height ${kept.sites.get(cid)} at tip ${kept.tip}`);
      const submits = (await (await fetch(`${w.base}/test/requests`)).json()).requests.filter((q) => q.startsWith('POST /tx/submit'));
      assert.equal(submits.length, 2, 'one keep and one page record');

      // A door takes it.
      await until(() => existsSync(join(w.doorDir, `${cid}.car`)), 150000, 'the door to hold the copy');

      // The list's Open: the copy at its local address, in chromium.
      const url = await until(() => w.opened().find((u) => u.startsWith(`http://${cid}.localhost:`)), 60000, 'the copy opened');
      const browser = await launchBrowser();
      t.after(() => browser.close());
      const tab = await browser.context.newPage();
      await tab.setViewportSize({ width: 1100, height: 800 });
      await tab.goto(url);
      assert.match(await tab.locator('meta[name="zel-kept"]').getAttribute('content'), /^http:\/\/www\.shop\.example\/ 20\d\d-/);
      assert.match(await tab.textContent('body > div'), /^A kept copy of shop\.example, as it was on /);
      const keptJson = await tab.evaluate(async () => (await fetch('/kept.json')).text());
      assert.match(keptJson, /^\{\n? ?"url": ?"http:\/\/www\.shop\.example\/",\n? ?"from": ?"http:\/\/www\.shop\.example\/",\n? ?"title": ?"Fixture shop",\n? ?"at": ?"20\d\d-/);
      // The panel, and no other script: the page's own was left behind, the name server's runs.
      const shadow = 'document.documentElement.querySelector(":scope > div")?.shadowRoot';
      await tab.waitForFunction(`${shadow}?.getElementById("open") != null`);
      assert.deepEqual(await tab.evaluate('[...document.scripts].map((s) => new URL(s.src, location.href).pathname)'), ['/.quorvel/talk.js']);
      assert.equal(await tab.evaluate('window.appLoaded === undefined'), true);

      // A post written in the panel, approved in the approval window.
      await tab.locator('#open').click();
      await tab.locator('#panel').waitFor();
      await tab.locator('#text').fill('A fine shop, kept for good.');
      const asked = w.app.log.length;
      await tab.locator('#post').click();
      const pid = String(w.app.child.pid);
      const keys = (...k) => xwindows(w.env, 'keys', pid, '400', '260', ...k);
      const approvalShown = async () => /^400x260 Quorvel$/m.test(await xwindows(w.env, 'list', pid));
      await until(approvalShown, 60000, 'the approval window');
      // The window maps before its page has loaded and read the question: a key typed then
      // is lost. Its page has the question once the native side has answered it.
      await w.app.waitForLog(/\[ipc\] ask ask_current -> ok/, { from: asked, ms: 60000 });
      await shot(w, 'kept-ask.png', [400, 260]);
      // Return is Allow once the page has focused it; until then it is lost, and once the
      // answer is taken the page ignores another, so it is typed again until the window goes.
      let typed = 0;
      await until(async () => {
        if (!(await approvalShown())) return true;
        typed += 1;
        await keys('Return').catch(() => {});
        return until(async () => !(await approvalShown()), 3000, 'the approval window to go').then(() => true, () => false);
      }, 60000, 'the post allowed');
      t.diagnostic(`Return typed ${typed} time(s)`);
      const said = await until(async () => {
        const text = await tab.locator('#said').textContent();
        return text && !/asking you/.test(text) ? text : null;
      }, 90000, 'the post answered');
      assert.match(said, /^Posted\./, `${said}\n${w.app.log.split('\n').filter((l) => /ask|talk|\[test\]/i.test(l)).join('\n')}`);
      // After mining, the panel reads it.
      await until(async () => {
        await tab.reload();
        await tab.locator('#open').click();
        await tab.locator('#panel').waitFor();
        await tab.locator('#list').filter({ hasNotText: 'Reading the conversation' }).waitFor({ timeout: 20000 });
        return (await tab.locator('#list').textContent()).includes('A fine shop, kept for good.');
      }, 120000, 'the post in the panel');
      await tab.evaluate(() => document.fonts.ready);
      mkdirSync(shots, { recursive: true });
      await tab.screenshot({ path: join(shots, 'kept-copy-chromium.png') });

      // A word of its title finds it; its address shows its one copy.
      await w.app.waitForLog(/\[test\] search /, { ms: 120000 });
      assert.match(w.app.log, /\[test\] search Search: Fixture shopshop\.exampleOpen/);
      await w.app.waitForLog(/\[test\] copies /, { ms: 60000 });
      assert.match(w.app.log, /\[test\] copies One kept copy of shop\.example: \d+ \w+ 20\d\d Keep it as it is now/);
    });

  test('the kept-pages box, dark', { timeout: 600_000 }, async (t) => {
    const w = await start(t, { dark: true, full: false });
    await keepThroughTheBox(w, 'dark');
  });
}
