// Top-up in the real application under Xvfb, on the local network with its market and
// card-payment stand-ins: the welcome gift of a first start arrives in the balance; a top-up
// walks waiting → trading → done (Europe/Berlin pays in €) and its coin shows in the balance;
// a reload while the order is out resumes the watch to done and the maker is paid once; and
// the top-up and progress dialogs, light and dark. The window is built for the release network
// and handed the local one; the page is driven through the test page-script hook, which runs
// on every load of the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { root, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, run } from './lib/app.mjs';
import { fakeBrowser, pageScript, shotWindow } from './lib/window.mjs';
import { startLocalnet } from './lib/localnet.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 300_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-topup-shots';
const local = JSON.parse(readFileSync(join(root, 'settings', 'settings.json'), 'utf8')).network.local;

// The local network as handed to the window: its id, market and door.
const localNetwork = (net) => ({
  networkId: local.networkId,
  firstBlockHash: local.firstBlockHash,
  market: { ...local.market, nodes: net.market, ethereum: net.ethereum },
  doors: [net.door],
  gateways: [],
});

// The page script, on every load: handed the local network, with every change of the progress
// dialog and the balance printed, and every connection the window's policy refuses said, so
// that a test sees why nothing came.
const script = (dir, name, net, body) => pageScript(dir, name, `
  document.addEventListener('securitypolicyviolation', (e) => log('refused ' + e.violatedDirective + ' ' + e.blockedURI));
  const said = () => $('tuTitle').textContent + ' | ' + $('tuText').textContent;
  new MutationObserver(() => log('tu ' + ($('tuDlg').open ? 'open ' : 'closed ') + said())).observe($('tuDlg'), { attributes: true, childList: true, characterData: true, subtree: true });
  new MutationObserver(() => log('walletBal ' + $('walletBal').textContent)).observe($('walletBal'), { childList: true, characterData: true, subtree: true });
  ${body}
`, { network: localNetwork(net), poll: 200 });

// The window is built for the release network, whose policy names none of the local one's
// loopback servers: the test names the door, market nodes and Ethereum endpoints it hands the
// page, and no others. The card stand-in is reached by the native side only.
const connectFor = (net) => [net.door, ...net.market, ...net.ethereum].map((u) => new URL(u).origin).join(' ');

// A picture of the main window once it is drawn: a window not drawn yet is one plain colour.
const shot = (app, env, name) =>
  shotWindow(app, env, join(shots, name), {
    ms: 60000,
    what: 'the main window, drawn',
    ready: async (file) => Number((await run('identify', ['-format', '%k', file], { env })).stdout.trim()) > 50,
  });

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

// The application in Berlin's time zone on the local network, its card stand-in and market
// reachable from the page; answers once the page has said its key's address.
async function startInBerlin(t, env, page, net) {
  const app = App.start(t, {
    ...env,
    TZ: 'Europe/Berlin',
    QUORVEL_TEST_PAGE_SCRIPT: page,
    QUORVEL_NODE_PORT: new URL(net.node).port,
    QUORVEL_PAYMENT_BASE: net.card,
    QUORVEL_TEST_CONNECT: connectFor(net),
  });
  await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
  return { app, address: app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1] };
}

test('a first start gets the welcome gift; a top-up by card walks to done and shows in the balance', opts, async (t) => {
  const net = await startLocalnet(t);
  const dir = tempDir(t, 'quorvel-topup-');
  const { env } = await appEnv(t);
  const opened = fakeBrowser(env, dir);
  const page = script(dir, 'page.js', net, `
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
  const { app, address } = await startInBerlin(t, env, page, net);

  // The gift: an invite of the welcome records swept to the new key, in the balance.
  await app.waitForLog(/\[test\] gift \d+/, { ms: 90000 });
  assert.match(app.log, /\[test\] gift \d+ \| Welcome! You're ready to go \| [\d.]+/);

  // Euros in Berlin; the pay button opens the card page, the person pays there.
  await app.waitForLog(/\[test\] amounts /, { ms: 30000 });
  assert.match(app.log, /\[test\] amounts €5 €10\* €20 \| Enough for about [\d,]+ posts\./);
  await app.waitForLog(/\[test\] shot waiting/, { ms: 30000 });
  await shot(app, env, 'walk-waiting-light.png');
  await payOnCardPage(opened, net.card);

  await app.waitForLog(/\[test\] balance /, { ms: 120000 });
  const states = [...app.log.matchAll(/\[test\] tu open ([^|\n]+) \|/g)].map((m) => m[1]);
  const walk = states.filter((s, i) => s !== states[i - 1]);
  assert.deepEqual(walk, ['Waiting for your payment', 'Payment received', "You're topped up"], states.join(', '));
  assert.match(app.log, /\[test\] tu open Payment received \| Topping up…/);
  assert.match(app.log, /\[test\] done \+[\d,]+ posts' worth, added/);
  assert.equal(paidTo(net, address).length, 1, 'one payment by the maker');
  await app.waitForLog(/\[test\] shot done/, { ms: 30000 });
  await shot(app, env, 'walk-done-light.png');
});

test('a reload while the order is out resumes the watch to done, and the maker pays once', opts, async (t) => {
  const net = await startLocalnet(t);
  const dir = tempDir(t, 'quorvel-topup-');
  const { env } = await appEnv(t);
  const opened = fakeBrowser(env, dir);
  const page = script(dir, 'page.js', net, `
    const w = await main.wallet.loadWallet();
    if (sessionStorage.getItem('reloaded')) {
      log('reloaded, watching ' + main.topup.watching());
      await until(() => main.topup.state() === 'done');
      log('resumed done ' + said() + ' | ' + $('tuSmall').textContent);
      // The ZEL of the one trade arrives on top of the welcome gift.
      const before = BigInt(sessionStorage.getItem('before'));
      await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > before; });
      log('resumed: ' + (main.wallet.balance() - before) + ' units more');
      return;
    }
    log('address ' + w.address);
    // The gift first, so that the balance after the trade tells of the trade alone.
    await main.welcome.welcomeOnce();
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
    sessionStorage.setItem('before', String(main.wallet.balance()));
    // From the moment the order is kept as signed this page is as good as gone: nothing it
    // keeps after that stays, as when it ends there, and then it reloads.
    const setItem = Storage.prototype.setItem;
    const removeItem = Storage.prototype.removeItem;
    let gone = null;
    Storage.prototype.setItem = function (k, v) {
      if (gone && this === localStorage) return;
      setItem.call(this, k, v);
      if (gone || this !== localStorage || k !== 'quorvel.buy.trade' || !String(v).includes('"stage":"signed"')) return;
      gone = JSON.parse(v).orders.find((o) => o.stage === 'signed').pexaHash;
      log('order out: ' + said());
    };
    Storage.prototype.removeItem = function (k) {
      if (!(gone && this === localStorage)) removeItem.call(this, k);
    };
    main.topup.openAdd();
    await until(() => $('addSaid').textContent.startsWith('Enough for about'));
    $('addPay').click();
    // It goes once the order has reached the market, which the maker answers at once.
    await until(() => gone);
    await until(async () => (await fetch(${JSON.stringify(net.market[0])} + '/v1/objects/' + gone)).ok);
    sessionStorage.setItem('reloaded', '1');
    location.reload();
  `);
  const { app, address } = await startInBerlin(t, env, page, net);
  await payOnCardPage(opened, net.card);
  await app.waitForLog(/\[test\] order out: Payment received \| Topping up…/, { ms: 120000 });
  await app.waitForLog(/\[test\] reloaded, watching true/, { ms: 30000 });
  // The resumed watch finds the order locked and tells of it; the ZEL of the one trade arrives.
  await app.waitForLog(/\[test\] resumed done You're topped up \| .* \| posts' worth, added/, { ms: 120000 });
  await app.waitForLog(/\[test\] resumed: [1-9]\d* units more/, { ms: 180000 });
  assert.equal(paidTo(net, address).length, 1, paidTo(net, address).join('\n'));
  assert.ok(!/\[test\] (failed|refused)/.test(app.log), app.log);
});

// The test's side of a screenshot: the page asks it on loopback whether a state's shot is
// taken before it draws the next.
async function shotsTaken(t) {
  const taken = new Set();
  const server = createServer((req, res) => {
    res.writeHead(taken.has(req.url.slice(1)) ? 200 : 404, { 'access-control-allow-origin': '*' }).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, take: (name) => taken.add(name) };
}

// The top-up dialog with the local market's estimate and the progress dialog's states, in the
// light look and the dark one.
test('the top-up dialog and the progress dialog waiting, trading and done, light and dark', opts, async (t) => {
  const net = await startLocalnet(t);
  for (const look of ['light', 'dark']) {
    const dir = tempDir(t, 'quorvel-topup-');
    const { env } = await appEnv(t);
    const taken = await shotsTaken(t);
    const page = script(dir, 'page.js', net, `
      // Frames the page has drawn since the change: by then the window on the screen shows it.
      const drawn = async (frames = 20) => {
        for (let i = 0; i < frames; i++) await new Promise((r) => requestAnimationFrame(r));
      };
      const shotOf = async (name) => {
        await drawn();
        log('shot ' + name);
        await until(async () => (await fetch(${JSON.stringify(taken.url)} + '/' + name)).ok);
      };
      main.topup.openAdd();
      await until(() => $('addSaid').textContent.startsWith('Enough for about'));
      await shotOf('add');
      $('addClose').click();
      for (const [state, units] of [['waiting'], ['trading'], ['done', 1000000000n]]) {
        main.topup.progress(state, units ?? null);
        // The done state counts up to its posts.
        if (state === 'done') await until(() => $('tuNum').textContent === '+40');
        await shotOf(state);
      }
    `);
    const app = App.start(t, {
      ...env,
      ...(look === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}),
      TZ: 'Europe/Berlin',
      QUORVEL_TEST_PAGE_SCRIPT: page,
      QUORVEL_NODE_PORT: new URL(net.node).port,
      QUORVEL_TEST_CONNECT: `${connectFor(net)} ${taken.url}`,
    });
    for (const state of ['add', 'waiting', 'trading', 'done']) {
      await app.waitForLog(new RegExp(`\\[test\\] shot ${state}`), { ms: 60000 });
      await shot(app, env, `${state}-${look}.png`);
      taken.take(state);
    }
    assert.ok(!/\[test\] (failed|refused)/.test(app.log), app.log);
    await app.kill();
  }
});
