// The key in the real application under Xvfb: a first start makes the wallet file (0600),
// coin sent to the key shows in the balance, the copy buttons fill the clipboard, a restore
// without a secret keeps this computer's secret, a write that needs change from one a block
// ago waits and goes through; and the key group and both top-up dialogs, light and dark.
// Coin comes from the stand-in node's test controls. The page is driven through the test
// page-script hook; the key and secret never appear in what it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { until, tempDir } from './lib/harness.mjs';
import { App, appEnv, nodeBase } from './lib/app.mjs';
import { pageScript, shotWindow, xwindows } from './lib/window.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 180_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-wallet-shots';
// The page script: it runs the whole flow, waiting for what it can see itself, and reports
// each step to the console as "[test] ..."; before each picture it holds still a few seconds.
function walletScript(dir) {
  return pageScript(dir, 'page.js', `
    $('settingsBox').open = true;
    const w = await main.wallet.loadWallet();
    log('address ' + w.address + ' secret ' + (w.secret ? 'yes' : 'no'));
    new MutationObserver(() => log('walletBal ' + $('walletBal').textContent)).observe($('walletBal'), { childList: true, characterData: true, subtree: true });
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
    log('posts ' + $('keyPosts').textContent + ' / ' + $('keyZel').textContent);

    // Copy address, copy key: each held a few seconds for the test to read the clipboard.
    $('copyAddr').click();
    await until(() => $('copyAddr').textContent !== 'Copy address');
    log('copyAddr ' + $('copyAddr').textContent);
    await wait(4000);
    $('copyKey').click();
    await until(() => $('walletStatus').textContent.startsWith('Key copied'));
    log('walletStatus ' + $('walletStatus').textContent);
    await wait(4000);

    // A restore of this key without its secret keeps this computer's secret.
    const before = w.secret;
    $('restoreInput').value = w.key;
    $('restoreForm').requestSubmit();
    await until(() => $('walletStatus').textContent.startsWith("That's the key"));
    log('restored ' + (main.wallet.wallet().secret === before ? 'kept the secret' : 'changed the secret'));
    log('walletStatus ' + $('walletStatus').textContent);

    // Two writes a block apart: the second needs the first's change and waits for it.
    const node = main.shared.rpc;
    const ask = (n) => ({ app: { kind: 'propose', domain: 'zel.test', uri: 'test-write-' + n, expiresEpoch: 10000000n, payloadHash: new Uint8Array(32) }, fee: 25000000n, burn: 0n });
    try {
      const a = await main.wallet.send(node, w.key, ask(1));
      log('first write sent');
      let waited = 0;
      const b = await main.wallet.send(node, w.key, ask(2), () => { waited++; log('waiting for change'); });
      log('second write sent after ' + waited + ' waits');
    } catch (e) {
      log('write failed: ' + (e.code || '') + ' ' + e.message);
    }

    // Pictures: the key group, the top-up dialog, the progress dialog when done.
    await main.wallet.showBalance();
    $('keyBox').scrollIntoView();
    await wait(1000);
    log('shot key');
    await wait(5000);
    main.topup.openAdd();
    await wait(1500);
    log('shot add');
    await wait(5000);
    $('addDlg').close();
    main.topup.progress('done', 500000000n);
    await wait(2500);
    log('shot done');
  `);
}

const shot = (app, env, name) => shotWindow(app, env, join(shots, name));

async function post(base, path, body) {
  const r = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(r.status, 200, await r.text());
}

for (const [look, theme] of [['light', null], ['dark', 'Adwaita:dark']]) {
  test(`the key in the window (${look})`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-wallet-');
    const { env, data } = await appEnv(t);
    const app = App.start(t, {
      ...env,
      ...(theme ? { GTK_THEME: theme } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: walletScript(dir),
      // Blocks only when the test mines one, so that the second write finds its change unmined.
      ZEL_LOCAL_BLOCK_MS: '3600000',
    });
    await app.waitForLog(/\[test\] address (0x[0-9a-f]{40}) secret yes/, { ms: 60000 });
    const address = app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1];

    // The wallet file: the page's key, owner-only.
    const file = join(data, 'wallet.json');
    const stored = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(stored.address, address);
    assert.match(stored.secret, /^0x[0-9a-f]{64}$/);
    assert.equal(statSync(file).mode & 0o777, 0o600);

    // A gift of 1 ZEL arrives in the balance.
    const base = await until(() => nodeBase(data), 30000, 'the node');
    await post(base, '/test/ledger/fund', { address, value: '100000000' });
    await post(base, '/test/ledger/mine', {});
    await app.waitForLog(/\[test\] walletBal 1\n/, { ms: 30000 });
    await app.waitForLog(/\[test\] posts Enough for about 4 posts \/ 1 ZEL/, { ms: 10000 });

    // The copy buttons fill the desktop's clipboard: the address, then the key's backup.
    const clip = () => xwindows(env, 'clipboard');
    await app.waitForLog(/\[test\] copyAddr Copied/, { ms: 20000 });
    await until(async () => (await clip()) === address, 4000, 'the address in the clipboard');
    await app.waitForLog(/\[test\] walletStatus Key copied\. Keep it somewhere safe/, { ms: 20000 });
    const backup = stored.key.slice(2) + stored.secret.slice(2);
    await until(async () => (await clip()) === backup, 4000, 'the backup in the clipboard');
    await app.waitForLog(/\[test\] restored /, { ms: 20000 });
    assert.match(app.log, /\[test\] restored kept the secret/);
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).secret, stored.secret);

    // The second write waits for the first one's change, which the next block brings.
    // The block comes once the second write waits, never before it has looked for coin.
    await app.waitForLog(/\[test\] (waiting for change|write failed)/, { ms: 30000 });
    await post(base, '/test/ledger/mine', {});
    await app.waitForLog(/\[test\] (second write sent|write failed)/, { ms: 60000 });
    assert.match(app.log, /\[test\] second write sent after [1-9]\d* waits/);

    for (const name of ['key', 'add', 'done']) {
      await app.waitForLog(new RegExp(`\\[test\\] shot ${name}`), { ms: 30000 });
      await shot(app, env, `${name}-${look}.png`);
    }
    // Nothing the application or its page printed holds the key or its secret.
    const all = app.log.toLowerCase();
    assert.ok(!all.includes(stored.key.slice(2)) && !all.includes(stored.secret.slice(2)), 'no key in the output');
  });
}

// Register: once the node takes key records and the key has written, the new lock's row
// offers Register after the key is copied; the record goes out, and after mining the row
// says it is registered.
function registerScript(dir) {
  return pageScript(dir, 'register.js', `
    $('settingsBox').open = true;
    const w = await main.wallet.loadWallet();
    log('address ' + w.address);
    await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
    const ask = { app: { kind: 'propose', domain: 'zel.test', uri: 'test-write', expiresEpoch: 10000000n, payloadHash: new Uint8Array(32) }, fee: 25000000n, burn: 0n };
    await main.wallet.send(main.shared.rpc, w.key, ask);
    log('written');
    await until(async () => { await main.wallet.showKeyLock(); return !$('lockRegister').hidden; });
    log('lock ' + $('lockNote').textContent + ' | enabled ' + !$('lockRegister').disabled);
    $('copyKey').click();
    await until(async () => { await main.wallet.showKeyLock(); return !$('lockRegister').disabled; });
    $('lockRegister').click();
    await until(() => $('lockNote').textContent.startsWith('Registering.'));
    log('lock ' + $('lockNote').textContent);
    await until(async () => { await main.wallet.showKeyLock(); return $('lockNote').textContent.startsWith('Registered'); });
    log('lock ' + $('lockNote').textContent);
  `, { poll: 200 });
}

test('Register writes the key record, and the row says registered after mining', opts, async (t) => {
  const dir = tempDir(t, 'quorvel-register-');
  const { env, data } = await appEnv(t);
  const app = App.start(t, { ...env, QUORVEL_TEST_PAGE_SCRIPT: registerScript(dir), ZEL_LOCAL_BLOCK_MS: '3600000' });
  await app.waitForLog(/\[test\] address (0x[0-9a-f]{40})/, { ms: 60000 });
  const address = app.log.match(/\[test\] address (0x[0-9a-f]{40})/)[1];
  const base = await until(() => nodeBase(data), 30000, 'the node');
  await post(base, '/test/ledger/rules', { key_records_from: 1 });
  await post(base, '/test/ledger/fund', { address, value: '100000000' });
  await post(base, '/test/ledger/mine', {});
  await app.waitForLog(/\[test\] written/, { ms: 30000 });
  await post(base, '/test/ledger/mine', {});
  await app.waitForLog(/\[test\] lock .* \| enabled false/, { ms: 30000 });
  assert.match(app.log, /\[test\] lock The network is moving to signatures .*Copy your key first/);
  await app.waitForLog(/\[test\] lock Registering\. It's settled in a few minutes\./, { ms: 30000 });
  await post(base, '/test/ledger/mine', {});
  await app.waitForLog(/\[test\] lock Registered\. It takes over when the network changes over\./, { ms: 30000 });
  const stored = JSON.parse(readFileSync(join(data, 'wallet.json'), 'utf8'));
  const all = app.log.toLowerCase();
  assert.ok(!all.includes(stored.key.slice(2)) && !all.includes(stored.secret.slice(2)), 'no key in the output');
});
