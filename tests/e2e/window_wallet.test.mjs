// The key in the real application under Xvfb: a first start makes the wallet file (0600),
// coin sent to the key shows in the balance, the copy buttons fill the clipboard, a restore
// without a secret keeps this computer's secret, a write that needs change from one a block
// ago waits and goes through; and the key group and both top-up dialogs, light and dark.
// Coin comes from the stand-in node's test controls. The page is driven through the test
// page-script hook; the key and secret never appear in what it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, nodeBase, run } from './lib/app.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 180_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-wallet-shots';

// The page script: it runs the whole flow, waiting for what it can see itself, and reports
// each step to the console as "[test] ..."; before each picture it holds still a few seconds.
function pageScript(dir) {
  const file = join(dir, 'page.js');
  writeFileSync(file, `
    (async () => {
      const log = (t) => console.log('[test] ' + t);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (f) => { while (!(await f())) await wait(100); };
      while (!window.quorvelMain) await wait(20);
      const main = window.quorvelMain;
      main.useNetwork({ doors: [], gateways: [] });
      const $ = (id) => document.getElementById(id);
      $('settingsBox').open = true;
      const w = await main.wallet.loadWallet();
      log('address ' + w.address + ' secret ' + (w.secret ? 'yes' : 'no'));
      new MutationObserver(() => log('walletBal ' + $('walletBal').textContent)).observe($('walletBal'), { childList: true, characterData: true, subtree: true });
      await until(async () => { await main.wallet.showBalance(); return main.wallet.balance() > 0n; });
      log('posts ' + $('keyPosts').textContent + ' / ' + $('keyZel').textContent);

      // Copy address, copy key: the clipboard holds them.
      $('copyAddr').click();
      await wait(300);
      const read = async () => { try { return await navigator.clipboard.readText(); } catch { return null; } };
      let got = await read();
      log('clipboard address ' + (got === null ? 'unreadable' : got === w.address ? 'ok' : 'wrong'));
      log('copyAddr ' + $('copyAddr').textContent);
      $('copyKey').click();
      await wait(300);
      got = await read();
      const want = w.key.slice(2) + w.secret.slice(2);
      log('clipboard key ' + (got === null ? 'unreadable' : got === want ? 'ok' : 'wrong'));
      log('walletStatus ' + $('walletStatus').textContent);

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
    })();
  `);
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
      QUORVEL_TEST_PAGE_SCRIPT: pageScript(dir),
      ZEL_LOCAL_BLOCK_MS: '500',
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

    await app.waitForLog(/\[test\] clipboard key /, { ms: 20000 });
    // Not asserted yet: the web view refuses the clipboard to a click made by a script (the
    // copy then does nothing, as a failed copy should); the copies are shown in the log.
    await app.waitForLog(/\[test\] restored /, { ms: 20000 });
    assert.match(app.log, /\[test\] restored kept the secret/);
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).secret, stored.secret);

    // The second write waits for the first one's change, which the next block brings.
    await app.waitForLog(/\[test\] (first write sent|write failed)/, { ms: 30000 });
    await post(base, '/test/ledger/mine', {});
    await app.waitForLog(/\[test\] (second write sent|write failed)/, { ms: 60000 });
    assert.match(app.log, /\[test\] second write sent after [1-9]\d* waits/);

    for (const name of ['key', 'add', 'done']) {
      await app.waitForLog(new RegExp(`\\[test\\] shot ${name}`), { ms: 30000 });
      await shot(app, env, `${name}-${look}.png`);
    }
    for (const line of app.log.split('\n').filter((l) => l.includes('[test] '))) {
      const l = line.toLowerCase();
      assert.ok(!l.includes(stored.key.slice(2)) && !l.includes(stored.secret.slice(2)), 'no key in the output');
    }
  });
}
