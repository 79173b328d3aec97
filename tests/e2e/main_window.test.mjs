// The main road in the real application under Xvfb: the node's state in the header, a
// name typed and looked up on the local network of scripts/run (tools/localnet, its own
// ports), fetched from its door (past a door that sends a tampered archive), checked,
// stored and opened in the person's browser, and a name the browser asks for first. The page is driven through the test page-script hook; the person's browser is
// Debian's chromium, and the opener's default browser is a script that notes each address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { build, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, run } from './lib/app.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { startLocalnet } from './lib/localnet.mjs';
import { fakeBrowser, pageScript, shotWindow } from './lib/window.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 120_000 };
const shots = join(build, 'screenshots');

// A site of the local network's door, as { cid, car }.
async function siteOf(door, cid) {
  return { cid, car: new Uint8Array(await (await fetch(`${door}/sites/${cid}.car`)).arrayBuffer()) };
}

// A door that holds every site but sends each archive with one byte changed.
async function startTamperingDoor(t, sites) {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    const cors = { 'access-control-allow-origin': '*' };
    if (req.url === '/sites') return res.writeHead(200, cors).end(JSON.stringify({ ok: true }));
    const s = sites.find((x) => req.url === `/sites/${x.cid}.car`);
    if (!s) return res.writeHead(404, cors).end('{}');
    const bad = Buffer.from(s.car);
    bad[bad.length - 3] ^= 0x20;
    res.writeHead(200, { ...cors, 'content-type': 'application/vnd.ipld.car' }).end(bad);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, asked };
}

// The page script: the test's doors, names read with the real lookup on the local network
// when `local` names its door, and every change of the header and the
// hint line written to the console.
function mainScript(dir, { doors, local = null, type, openSettings = false }) {
  return pageScript(dir, 'page.js', `
    const local = ${JSON.stringify(local)};
    if (local) main.readNamesOn('local', { doors: [local], nameService: local });
    for (const id of ['headline', 'detail', 'nameStatus']) {
      const show = () => log(id + ' ' + $(id).textContent.replace(/\\n/g, ' / '));
      show();
      new MutationObserver(show).observe($(id), { childList: true, characterData: true, subtree: true });
    }
    ${openSettings ? "$('settingsBox').open = true; until(() => $('autostart').checked).then(() => log('autostart on'));" : ''}
    while ($('headline').textContent !== 'Ready') await wait(50);
    ${type ? `$('nameInput').value = ${JSON.stringify(type)}; $('nameForm').requestSubmit();` : ''}
  `, { network: { doors, gateways: [] } });
}

// The main window alone, once the page has painted its background (at the left edge) and
// the open settings' card, in the colours `want`.
async function screenshot(app, env, name, want) {
  let seen = '';
  // The background at the left edge, and the cards' colour somewhere: where a card stands
  // depends on which sections have something to show.
  const [ground, card] = want.split(' ');
  const painted = async (file) => {
    const edge = (await run('convert', [file, '-format', '%[pixel:p{5,400}]', 'info:'], { env })).stdout.trim();
    const colours = (await run('convert', [file, '-format', '%c', 'histogram:info:'], { env })).stdout;
    const rgb = card.replace(/^srgb/, '');
    const carded = colours.split('\n').some((l) => l.replace(/\s/g, '').includes(`:${rgb}`) && Number(l.trim().split(':')[0]) > 2000);
    seen = `${edge} ${carded ? card : 'no card'}`;
    return edge === ground && carded;
  };
  return shotWindow(app, env, join(shots, name), { ready: painted, what: `the main window painted ${want}` }).catch((e) => {
    throw new Error(`${e.message}; last seen ${seen}`);
  });
}

test('the main road: Getting ready, Ready, a typed name opened, a name the browser asks for', opts, async (t) => {
  const dir = tempDir(t, 'quorvel-main-');
  const { env } = await appEnv(t);
  const net = await startLocalnet(t);
  const wren = await siteOf(net.door, net.seeded.sites.wren);
  const guestbook = await siteOf(net.door, net.seeded.sites.guestbook);
  const tampering = await startTamperingDoor(t, [wren, guestbook]);
  const opened = fakeBrowser(env, dir);
  const script = mainScript(dir, {
    doors: [tampering.url, net.door],
    local: net.door,
    type: 'guestbook',
    openSettings: true,
  });
  // The application finds the local network's node at the address it is given, and shows it.
  const app = App.start(t, {
    ...env,
    QUORVEL_TEST_PAGE_SCRIPT: script,
    QUORVEL_TEST_CONNECT: `${tampering.url} ${net.door}`,
    QUORVEL_NODE_PORT: new URL(net.node).port,
  });
  await app.waitForLog(/\[test\] headline Ready/, { ms: 40000 });

  // Typed: looked up on the network, fetched past the tampering door, stored and opened (the
  // first start opens the guestbook's address too, whether or not it is there yet).
  await app.waitForLog(/\[test\] nameStatus Opening guestbook$/m, { ms: 60000 });
  const url = await until(() => opened().find((u) => u.startsWith('http://guestbook.localhost:')), 15000, 'the opener');
  // The person's browser starts with their own settings, not the window's software painting.
  assert.match(url, /^http:\/\/guestbook\.localhost:\d+\/$/);
  assert.ok(tampering.asked.includes(`GET /sites/${guestbook.cid}.car`), tampering.asked.join(', '));
  assert.match(app.log, /\[test\] nameStatus Looking up guestbook…/);

  // The first start turned starting at login on, and Settings says so.
  await app.waitForLog(/\[test\] autostart on$/m, { ms: 10000 });
  assert.ok(existsSync(join(env.XDG_CONFIG_HOME, 'autostart', 'org.quorvel.Quorvel.desktop')));

  await screenshot(app, env, 'main-light.png', 'srgb(251,247,240) srgb(255,255,255)');

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.context.newPage();
  await page.goto(url);
  assert.equal(await page.textContent('h1'), 'Guestbook');

  // Asked by the browser first: the waiting page, then the site once the window has it.
  const port = new URL(url).port;
  const first = await page.goto(`http://wren.localhost:${port}/`);
  assert.match(await first.text(), /Opening <b>wren<\/b>…/);
  await until(async () => (await page.textContent('h1').catch(() => '')) === "Wren's notebook", 60000,
    "wren's site after the waiting page");
  assert.match(app.log, /\[test\] nameStatus wren is ready/);
  assert.ok(!opened().some((u) => u.includes('wren')), 'a name the browser asked for is not opened again');
});

test('a node rebuilding its copy, then Ready; the main window in dark mode', opts, async (t) => {
  const dir = tempDir(t, 'quorvel-main-');
  const { env } = await appEnv(t);
  const script = mainScript(dir, { doors: [], openSettings: true });
  const app = App.start(t, {
    ...env,
    GTK_THEME: 'Adwaita:dark',
    QUORVEL_TEST_PAGE_SCRIPT: script,
    // Long enough for the page to see the rebuild on a loaded machine; then a block every
    // half second.
    ZEL_TEST_REBUILD: '250',
    ZEL_TEST_BLOCK_MS: '40',
    ZEL_LOCAL_BLOCK_MS: '500',
  });
  await app.waitForLog(/\[test\] headline Ready/, { ms: 40000 });
  const lines = app.log.split('\n').filter((l) => l.includes('[test] '));
  const ready = lines.findIndex((l) => l.includes('headline Ready'));
  const before = lines.slice(0, ready);
  assert.ok(before.some((l) => l.includes('headline Getting ready…')), lines.join('\n'));
  assert.ok(before.some((l) => /detail .*Block \d+ of 250/.test(l)), `the rebuild was shown: ${lines.join('\n')}`);
  await screenshot(app, env, 'main-dark.png', 'srgb(26,23,20) srgb(36,32,28)');
});
