// Publishing and getting a name for it in the real application under Xvfb, on the local network
// with the test mining: a folder with a title and an icon published through the page, a door
// that answers 403 until a name points at the site and then takes it, a free name got through
// the publish box's own button (its commit, reveal, finalize and point sent by the window), and
// chromium opening the site at http://<name>.localhost:<port>/; pictures of the registration's
// steps and of the site up, light and dark. The window is handed the test network: its id, where
// its name service takes its fees, and names read on it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { until, tempDir } from './lib/harness.mjs';
import { App, appEnv, nodeBase, testNetworkId, testTreasury } from './lib/app.mjs';
import { fakeBrowser, pageScript, paintedAndStill, shotWindow } from './lib/window.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { nodeRelay, startLocalDoor } from './lib/door.mjs';


const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 300_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-win27-shots';
const NAME = 'orchardtest';
const ICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#3d8a73"/></svg>';

// In front of the local door: a POST of an archive is answered 403 until `takes()` says a name
// points at it, as a real door waits; everything else goes on to the door.
async function waitingDoor(t, door, takes) {
  const asked = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const cors = { 'access-control-allow-origin': '*', 'content-type': 'application/json' };
    if (req.method === 'POST' && /^\/sites\/[a-z0-9]+\.car$/.test(req.url) && !(await takes().catch(() => false))) {
      asked.push(`403 ${req.url}`);
      return res.writeHead(403, cors).end(JSON.stringify({ ok: false, message: 'Waiting for a name to point here.' }));
    }
    const headers = { ...req.headers };
    for (const h of ['host', 'connection', 'content-length', 'transfer-encoding']) delete headers[h];
    try {
      const r = await fetch(door + req.url, { method: req.method, headers, body: chunks.length ? Buffer.concat(chunks) : undefined });
      if (req.method === 'POST') asked.push(`${r.status} ${req.url}`);
      const back = {};
      r.headers.forEach((v, k) => {
        if (!['content-length', 'content-encoding', 'transfer-encoding', 'connection'].includes(k)) back[k] = v;
      });
      res.writeHead(r.status, back).end(Buffer.from(await r.arrayBuffer()));
    } catch {
      res.writeHead(502).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => new Promise((ok) => { server.closeAllConnections(); server.close(ok); }));
  return { url: `http://127.0.0.1:${server.address().port}`, asked };
}

// The page script: the folder published, one seeding pass, the name asked for and got through
// the publish box's button; the registration's steps are run as often as the test mines.
function publishScript(dir, door) {
  const tree = {
    'orchard/index.html': `<!doctype html><html><head><title>Orchard of the test</title><link rel="icon" href="icon.svg"></head><body><h1>Orchard of the test</h1></body></html>`,
    'orchard/icon.svg': ICON,
  };
  // The test network: its id, where its name service takes its fees, and names read on it.
  const network = { doors: [door], gateways: [], networkId: testNetworkId, treasury: testTreasury };
  return pageScript(dir, 'page.js', `
    main.readNamesOn('test', { doors: [${JSON.stringify(door)}], nameService: ${JSON.stringify(door)} });
    for (const id of ['pubStatus', 'regStatus', 'nameStatus']) {
      new MutationObserver(() => log(id + ' ' + $(id).textContent)).observe($(id), { childList: true, characterData: true, subtree: true });
    }
    await until(() => $('headline').textContent === 'Ready');
    const w = await main.wallet.loadWallet();
    log('address ' + w.address);
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
    log('funded');

    const files = Object.entries(${JSON.stringify(tree)}).map(([path, text]) => {
      const f = new File([text], path.split('/').pop(), { type: path.endsWith('.svg') ? 'image/svg+xml' : 'text/html' });
      Object.defineProperty(f, 'webkitRelativePath', { value: path });
      return f;
    });
    const cid = await main.sites.publish(files);
    log('published ' + cid);
    const count = await main.doors.seed(cid);
    log('first seed ' + count + ' refused ' + main.doors.refused.has(cid));

    $('pubName').value = ${JSON.stringify(NAME)};
    $('pubForm').requestSubmit();
    await until(() => $('pubGo').textContent === 'Get ${NAME}');
    log('button ' + $('pubGo').textContent);
    $('pubForm').requestSubmit();
    // The registration's steps as soon as each can go, not on the half-minute timer; their
    // line kept in sight for the pictures.
    while (!$('pubStatus').textContent.startsWith('✓')) {
      if (!$('regStatus').hidden) $('regStatus').scrollIntoView({ block: 'center' });
      await main.names.regTick().catch((e) => log('tick failed ' + e));
      await wait(300);
    }
    log('done');
  `, { network });
}

async function post(base, path, body = {}) {
  const r = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text);
}

for (const dark of [false, true]) {
  const look = dark ? 'dark' : 'light';
  test(`a published folder: the door waits for a name, the name is got through the window, chromium opens it (${look})`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-publish-');
    const { env, data } = await appEnv(t);
    const relay = await nodeRelay(t, () => nodeBase(data));
    const local = await startLocalDoor(t, { node: relay });
    // The door takes the site once the block after the window pointed the name has been mined.
    // The height is the one the test's last mining answered with: the door asks nothing of the
    // node, so a slow answer there can't hold its reply.
    let pointedAt = null;
    let height = 0;
    let base = null;
    const door = await waitingDoor(t, local, async () => pointedAt !== null && height > pointedAt);
    const opened = fakeBrowser(env, dir);
    const app = App.start(t, {
      ...env,
      ...(dark ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: publishScript(dir, door.url),
      QUORVEL_TEST_CONNECT: door.url,
      // The test mines.
      ZEL_LOCAL_BLOCK_MS: '3600000',
    });
    base = await until(() => nodeBase(data), 60000, 'the node');
    await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
    const address = app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1];
    // Past the rule changes, so names go by commit, reveal and finalize; then coin for the name.
    for (let i = 0; i < 5; i++) await post(base, '/test/ledger/mine', { count: 10_000 });
    await post(base, '/test/ledger/fund', { address, value: String(1_000n * 100_000_000n) });
    await post(base, '/test/ledger/mine');
    await app.waitForLog(/\[test\] first seed/, { ms: 60000 });
    assert.match(app.log, /\[test\] first seed 0 refused false/, 'a door that waits is not a refusal');
    assert.ok(door.asked.some((a) => a.startsWith('403 ')), door.asked.join(', '));

    await app.waitForLog(new RegExp(`\\[test\\] button Get ${NAME}`), { ms: 30000 });
    assert.match(app.log, new RegExp(`\\[test\\] pubStatus ${NAME} is free\\. Make it yours for a year`));

    // A block every second until the site is up; the window's steps go as each block allows.
    // The mining holds while the registration's steps are pictured.
    let mining = true;
    let held = false;
    const missed = [];
    const miner = (async () => {
      while (mining) {
        try {
          if (!held) height = (await post(base, '/test/ledger/mine')).height;
          if (pointedAt === null && new RegExp(`pubStatus Putting your site up at ${NAME}`).test(app.log)) pointedAt = height;
        } catch (e) {
          missed.push(String(e?.message ?? e));
        }
        await new Promise((r) => setTimeout(r, 1000));
      }
    })();
    t.after(() => { mining = false; return miner; });
    await app.waitForLog(/\[test\] regStatus Getting orchardtest: step 3 of 3 in about/, { ms: 120000 });
    held = true;
    await shotWindow(app, env, join(shots, `registering-${look}.png`), { ready: paintedAndStill(env) });
    held = false;
    await app.waitForLog(/\[test\] (done|failed)/, { ms: 240000 }).catch((e) => {
      throw new Error(`pointed at ${pointedAt}; the door was asked ${door.asked.join(', ')}; mining failed ${missed.length} times ${missed.slice(-3).join(' | ')}\n${e.message}`);
    });
    mining = false;
    await miner;
    const said = app.log.split('\n').filter((l) => l.includes('[test] '));
    assert.match(app.log, /\[test\] done/, said.join('\n'));
    for (const s of ['step 1 of 3, a sealed claim', 'step 2 of 3, claiming it', 'step 3 of 3, paying for the year'])
      assert.ok(said.some((l) => l.includes(`regStatus Getting ${NAME}: ${s}`)), s);
    assert.ok(said.some((l) => l.includes(`regStatus ✓ ${NAME} is yours, for a year.`)), said.join('\n'));
    assert.ok(said.some((l) => l.includes(`pubStatus ✓ It's up. Opening ${NAME}…`)));
    // The door refused it while no name pointed there, and then took it.
    const posts = door.asked.filter((a) => a.includes('/sites/'));
    assert.equal(posts.at(-1).split(' ')[0], '201', posts.join(', '));
    assert.ok(posts.slice(0, -1).every((a) => a.startsWith('403 ')), posts.join(', '));

    // The window opened the name in the browser; chromium gets the site there.
    const url = await until(() => opened().find((u) => u.startsWith(`http://${NAME}.localhost`)), 30000, 'the opener');
    assert.match(url, new RegExp(`^http://${NAME}\\.localhost:\\d+/$`));
    const browser = await launchBrowser();
    t.after(() => browser.close());
    const page = await browser.context.newPage();
    await page.goto(url);
    await until(async () => (await page.textContent('h1').catch(() => '')) === 'Orchard of the test', 30000, 'the site in chromium');
    await shotWindow(app, env, join(shots, `published-${look}.png`), { ready: paintedAndStill(env) });
  });
}
