// Top-up in the real application under Xvfb, on the local network with its market and
// card-payment stand-ins: the welcome gift of a first start arrives in the balance; a top-up
// walks waiting → trading → done (Europe/Berlin pays in €) and its coin shows in the balance;
// a reload while the order is out resumes the watch and the maker is paid once; and the
// progress dialog's states, light and dark. The window is built for the release network and
// handed the local one; the page is driven through the test page-script hook, which runs on
// every load of the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, run } from './lib/app.mjs';
import { startLocalnet } from './lib/localnet.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 300_000 };
// Not passing yet: the top-up dialog shows no market price in the window (no estimate, so the
// script waits), though the gift arrives.
const walkOpts = { ...opts, todo: 'the top-up dialog reads no market price in the window yet' };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-topup-shots';
const local = JSON.parse(readFileSync(join(root, 'settings', 'settings.json'), 'utf8')).network.local;

// The desktop's browser: notes the addresses it is asked to open.
function fakeBrowser(env, dir) {
  const noted = join(dir, 'opened.txt');
  const script = join(dir, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\necho "$1" >> '${noted}'\n`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');
  return () => (existsSync(noted) ? readFileSync(noted, 'utf8').split('\n').filter(Boolean) : []);
}

// The page script's start, on every load: the local network handed to the window (its id,
// market and door), and every change of the progress dialog and the balance printed.
const handTheNetwork = (net) => `
  const log = (t) => console.log('[test] ' + t);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f) => { while (!(await f())) await wait(200); };
  while (!window.quorvelMain) await wait(20);
  const main = window.quorvelMain;
  main.useNetwork(${JSON.stringify({
    networkId: local.networkId,
    firstBlockHash: local.firstBlockHash,
    market: { ...local.market, nodes: net.market, ethereum: net.ethereum },
    doors: [net.door],
    gateways: [],
  })});
  const $ = (id) => document.getElementById(id);
  const said = () => $('tuTitle').textContent + ' | ' + $('tuText').textContent;
  new MutationObserver(() => log('tu ' + ($('tuDlg').open ? 'open ' : 'closed ') + said())).observe($('tuDlg'), { attributes: true, childList: true, characterData: true, subtree: true });
  new MutationObserver(() => log('walletBal ' + $('walletBal').textContent)).observe($('walletBal'), { childList: true, characterData: true, subtree: true });
`;

function script(dir, name, body) {
  const file = join(dir, name);
  writeFileSync(file, `(async () => {\n${body}\n})().catch((e) => console.log('[test] failed ' + e.message));`);
  return file;
}

async function shot(app, env, name) {
  mkdirSync(shots, { recursive: true });
  const file = join(shots, name);
  await until(async () => {
    const { stdout } = await run('/usr/bin/python3', [join(root, 'tests', 'e2e', 'lib', 'xwindows.py'), 'ids', String(app.child.pid)], { env });
    const id = stdout.trim().split('\n')[0];
    if (!id) return false;
    await run('import', ['-window', id, file], { env });
    return true;
  }, 20000, 'the main window');
  return file;
}

// The maker's payments, as the market stand-in's log names them, to `address`.
const paidTo = (net, address) =>
  (existsSync(join(net.state, 'market.log')) ? readFileSync(join(net.state, 'market.log'), 'utf8') : '')
    .split('\n').filter((l) => l.startsWith('paid ') && l.toLowerCase().includes(address.toLowerCase()));

// The person pays on the card stand-in's page the window opened.
async function payOnCardPage(opened, card) {
  const url = await until(() => opened().find((u) => u.startsWith(card)), 30000, 'the card page in the browser');
  assert.match(url, /\/pay\/[0-9a-f]{24}$/);
  assert.match(await (await fetch(url)).text(), /Pay 10\.00 EUR/);
  assert.match(await (await fetch(url, { method: 'POST' })).text(), /Paid 10\.00 EUR/);
}

test('a first start gets the welcome gift; a top-up by card walks to done and shows in the balance', walkOpts, async (t) => {
  const net = await startLocalnet(t);
  const dir = tempDir(t, 'quorvel-topup-');
  const { env } = await appEnv(t);
  const opened = fakeBrowser(env, dir);
  const page = script(dir, 'page.js', `${handTheNetwork(net)}
    $('settingsBox').open = true;
    const w = await main.wallet.loadWallet();
    log('address ' + w.address);
    // The first start's claim may have gone out before the window was handed the network.
    await main.welcome.welcomeOnce();
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
    const gift = main.wallet.balance();
    log('gift ' + gift + ' | ' + $('welcomeHead').textContent + ' | ' + $('walletBal').textContent);
    main.topup.openAdd();
    await until(() => $('addSaid').textContent.startsWith('Enough for about'));
    log('amounts ' + [...$('addAmounts').children].map((b) => b.textContent + (b.getAttribute('aria-pressed') === 'true' ? '*' : '')).join(' ') + ' | ' + $('addSaid').textContent);
    $('addPay').click();
    await until(() => $('tuDlg').open && $('tuTitle').textContent === 'Waiting for your payment');
    log('shot waiting');
    await until(() => main.topup.state() === 'done');
    log('done ' + $('tuNum').textContent + ' ' + $('tuSmall').textContent);
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > gift; });
    log('balance ' + main.wallet.balance() + ' | ' + $('walletBal').textContent + ' | ' + $('keyPosts').textContent);
    await wait(1500);
    log('shot done');
  `);
  const app = App.start(t, {
    ...env,
    TZ: 'Europe/Berlin',
    QUORVEL_TEST_PAGE_SCRIPT: page,
    QUORVEL_NODE_PORT: new URL(net.node).port,
    QUORVEL_PAYMENT_BASE: net.card,
  });
  await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
  const address = app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1];

  // The gift: an invite of the welcome records swept to the new key, in the balance.
  await app.waitForLog(/\[test\] gift \d+/, { ms: 90000 });
  assert.match(app.log, /\[test\] gift \d+ \| Welcome! You're ready to go \| [\d.]+/);

  // Euros in Berlin; the pay button opens the card page, the person pays there.
  await app.waitForLog(/\[test\] amounts /, { ms: 30000 });
  assert.match(app.log, /\[test\] amounts €5 €10\* €20 \| Enough for about [\d,]+ posts\./);
  await app.waitForLog(/\[test\] shot waiting/, { ms: 30000 });
  await shot(app, env, 'waiting-light.png');
  await payOnCardPage(opened, net.card);

  await app.waitForLog(/\[test\] balance /, { ms: 120000 });
  const states = [...app.log.matchAll(/\[test\] tu open ([^|\n]+) \|/g)].map((m) => m[1]);
  const walk = states.filter((s, i) => s !== states[i - 1]);
  assert.deepEqual(walk, ['Waiting for your payment', 'Payment received', "You're topped up"], states.join(', '));
  assert.match(app.log, /\[test\] tu open Payment received \| Topping up…/);
  assert.match(app.log, /\[test\] done \+[\d,]+ posts' worth, added/);
  assert.equal(paidTo(net, address).length, 1, 'one payment by the maker');
  await app.waitForLog(/\[test\] shot done/, { ms: 30000 });
  await shot(app, env, 'done-light.png');
});

test('a reload while the order is out resumes the watch, and the maker pays once', walkOpts, async (t) => {
  const net = await startLocalnet(t);
  const dir = tempDir(t, 'quorvel-topup-');
  const { env } = await appEnv(t);
  const opened = fakeBrowser(env, dir);
  const page = script(dir, 'page.js', `${handTheNetwork(net)}
    const w = await main.wallet.loadWallet();
    if (sessionStorage.getItem('reloaded')) {
      log('reloaded, watching ' + main.topup.watching());
      // The balance before the trade's ZEL: the welcome gift, if it came.
      const before = Number(sessionStorage.getItem('before') || 0);
      await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > BigInt(before); });
      log('resumed: ' + main.wallet.balance() + ' units');
      return;
    }
    log('address ' + w.address);
    main.topup.openAdd();
    await until(() => $('addSaid').textContent.startsWith('Enough for about'));
    $('addPay').click();
    // Once the order is signed and kept, the page goes away mid-trade.
    await until(() => (localStorage.getItem('quorvel.buy.trade') || '').includes('"stage":"signed"'));
    log('order out: ' + said());
    await main.wallet.showBalance();
    sessionStorage.setItem('before', String(main.wallet.balance() ?? 0n));
    sessionStorage.setItem('reloaded', '1');
    location.reload();
  `);
  const app = App.start(t, {
    ...env,
    TZ: 'Europe/Berlin',
    QUORVEL_TEST_PAGE_SCRIPT: page,
    QUORVEL_NODE_PORT: new URL(net.node).port,
    QUORVEL_PAYMENT_BASE: net.card,
  });
  await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
  const address = app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1];
  await payOnCardPage(opened, net.card);
  await app.waitForLog(/\[test\] order out: Payment received \| Topping up…/, { ms: 90000 });
  await app.waitForLog(/\[test\] reloaded, watching true/, { ms: 30000 });
  // The ZEL of the one trade arrives, and the resumed watch placed no second one.
  await app.waitForLog(/\[test\] resumed: [1-9]\d* units/, { ms: 180000 });
  assert.equal(paidTo(net, address).length, 1, paidTo(net, address).join('\n'));
  assert.ok(!/\[test\] failed/.test(app.log), app.log);
});

// The progress dialog's three states drawn in the dark look (the light ones are the walk's).
test('the progress dialog waiting, trading and done, dark', opts, async (t) => {
  const dir = tempDir(t, 'quorvel-topup-');
  const { env } = await appEnv(t);
  const page = script(dir, 'page.js', `
    const log = (t) => console.log('[test] ' + t);
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    while (!window.quorvelMain) await wait(20);
    const main = window.quorvelMain;
    for (const [state, units] of [['waiting'], ['trading'], ['done', 1000000000n]]) {
      main.topup.progress(state, units ?? null);
      await wait(2000);
      log('shot ' + state);
      await wait(5000);
    }
  `);
  const app = App.start(t, { ...env, GTK_THEME: 'Adwaita:dark', QUORVEL_TEST_PAGE_SCRIPT: page });
  for (const state of ['waiting', 'trading', 'done']) {
    await app.waitForLog(new RegExp(`\\[test\\] shot ${state}`), { ms: 60000 });
    await shot(app, env, `${state}-dark.png`);
  }
});
