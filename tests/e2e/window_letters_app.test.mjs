// Letters in the real application under Xvfb, on the application's own node (test mode): the
// person opens their letterbox, writes to a second key by its name through the window's form,
// gets its reply in the Inbox, starts a group with it and keeps a diary entry. The second key
// is run here, with the same sections and the real client. Screenshots, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, build, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, nodeBase, run } from './lib/app.mjs';

const net = await import(join(root, 'ui', 'net', 'index.js'));
const { makeLetters } = await import(join(root, 'ui', 'main', 'letters.js'));
const { makeDom, memoryStorage } = await import(join(root, 'ui', 'main', 'test', 'letters-dom.mjs'));
const L = net.letters;

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 240_000 };
const shots = process.env.QUORVEL_SHOTS || join(build, 'screenshots');

const ann = { key: '0x' + 'a7'.repeat(32), secret: '0x' + 'a8'.repeat(32) };
const bob = { key: '0x' + 'b7'.repeat(32) };
const addrOf = (w) => L.diary(w).a;

// The test's side of the page script: it tells the test each step, and waits for the test's
// answer before the next (a screenshot taken, the second key's reply sent).
async function controller(t) {
  const steps = [];
  const waiting = new Map();
  const server = createServer((req, res) => {
    const step = new URL(req.url, 'http://x').searchParams.get('step');
    steps.push(step);
    res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'application/json' });
    const w = waiting.get(step);
    const answer = () => res.end('{}');
    if (w) w.push(answer);
    else waiting.set(step, [answer]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    reached: (step) => until(() => waiting.has(step), 120_000, `the page at ${step}`),
    go: (step) => waiting.get(step).splice(0).forEach((f) => f()),
  };
}

function pageScript(dir, ctl, bobAddr) {
  const file = join(dir, 'page.js');
  writeFileSync(file, `
    (async () => { try {
      const log = (t) => console.log('[test] ' + t);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const $ = (id) => document.getElementById(id);
      // Before a screenshot the page has painted what it shows.
      const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300))));
      const step = async (s) => (s.startsWith('shot') ? await painted() : null, fetch(${JSON.stringify(ctl)} + '/?step=' + s).then((r) => r.json()));
      const until = async (ok) => { while (!ok()) { await wait(100); } };
      while (!window.quorvelMain) await wait(20);
      const main = window.quorvelMain;
      main.useNetwork({ doors: [], gateways: [], lettersFrom: 0, networkId: ${JSON.stringify(net.profiles.test.networkId)} });
      main.useLookup(async (text) => (text.trim().toLowerCase() === 'bob' ? { name: 'bob', owner: ${JSON.stringify(bobAddr)} } : { why: 'Nobody holds ' + text + '.' }));
      for (const id of ['lettersStatus', 'tabIn', 'diaryStatus']) {
        const show = () => log(id + ' ' + ($(id)?.getAttribute('aria-label') || $(id)?.textContent || ''));
        new MutationObserver(show).observe($(id === 'tabIn' ? 'lettersBox' : id === 'diaryStatus' ? 'diaryBox' : 'lettersBox'), { childList: true, subtree: true, characterData: true, attributes: true });
      }
      while ($('headline').textContent !== 'Ready') await wait(50);
      await step('ready');
      await main.wallet.loadWallet();
      await main.letters.check();
      $('lettersBox').scrollIntoView();
      await until(() => $('openBoxBtn'));
      $('openBoxBtn').click();
      await until(() => /^Your letterbox is opening/.test($('lettersStatus').textContent));
      log('opened');
      await step('opened');
      await until(() => { main.letters.check(); return /^Your letterbox is open/.test($('lettersStatus').textContent) || !main.letters.state.busy && main.letters.held && document.querySelector('#lettersView')?.textContent.includes('No letters yet'); });
      log('box seen');
      // Writing to bob by name, through the form.
      $('writeBtn').click();
      const type = (id, v) => { $(id).value = v; $(id).dispatchEvent(new Event('input')); };
      type('writeTo', 'bob'); type('writeSubject', 'Hello <b>bob</b>'); type('writeBody', 'A first letter, sealed here.');
      log('cost ' + $('writeCost').textContent);
      await step('shot-write');
      $('writeForm').requestSubmit();
      await until(() => /^Sent\\./.test($('lettersStatus').textContent) || /n't|Nobody|can't/.test($('lettersStatus').textContent));
      log('sent ' + $('lettersStatus').textContent);
      await step('sent');
      // bob's reply: checked until it is in the Inbox
      await until(() => { if (!main.letters.busy) main.letters.check(); return $('tabIn').getAttribute('aria-label') === 'Inbox, 1 new'; });
      log('inbox ' + $('tabIn').getAttribute('aria-label'));
      $('tabIn').click();
      await step('shot-inbox');
      document.querySelector('#lettersView .lrow').click();
      log('letter ' + $('letterSubject').textContent + ' / ' + $('letterBody').textContent + ' / ' + document.querySelector('#lettersView').textContent);
      await step('shot-letter');
      // A group with bob.
      $('tabGroups').click();
      $('startGroupBtn').click();
      type('groupName', 'Tea club'); type('groupWith', 'bob');
      $('groupGo').click();
      await until(() => $('groupGo').textContent === 'Start the group' || $('lettersStatus').textContent.length > 0 && !/Looking/.test($('lettersStatus').textContent));
      log('group check ' + $('groupCost').textContent + ' ' + $('lettersStatus').textContent);
      $('groupGo').click();
      await until(() => /^Started\\./.test($('lettersStatus').textContent));
      log('group ' + $('lettersStatus').textContent);
      await until(() => !main.letters.busy);
      // the invitations in a block: the group is no longer pending
      await until(() => { main.letters.check(); return main.letters.groups.rows().every((r) => !r.pending); });
      type('groupText', 'Hello, tea club');
      $('groupSend').click();
      await until(() => !main.letters.busy && document.querySelector('.gmsg'));
      await step('shot-group');
      // The diary.
      type('diaryText', 'Kept a first entry today. <i>markup</i> stays text.');
      $('diaryKeep').click();
      await until(() => /^Kept\\./.test($('diaryStatus').textContent));
      await until(() => { main.letters.check(); return !document.querySelector('#diaryEntries .mark'); });
      log('diary ' + $('diaryStatus').textContent);
      await until(() => !main.letters.busy && !document.querySelector('#diaryEntries .mark'));
      $('diaryBox').scrollIntoView();
      await step('shot-diary');
      // A letter on its way when the page reloads.
      $('lettersBox').scrollIntoView();
      $('writeBtn').click();
      type('writeTo', 'bob'); type('writeSubject', 'Across a reload'); type('writeBody', 'Sent once.');
      $('writeForm').requestSubmit();
      await until(() => /^Sent\\./.test($('lettersStatus').textContent));
      await step('reload');
      location.reload();
    } catch (e) { console.log('[test] failed ' + e.message + ' ' + e.stack); } })();
  `);
  return file;
}

async function screenshot(app, env, name) {
  mkdirSync(shots, { recursive: true });
  const file = join(shots, name);
  const { stdout } = await run('/usr/bin/python3', [join(root, 'tests', 'e2e', 'lib', 'xwindows.py'), 'ids', String(app.child.pid)], { env });
  await run('import', ['-window', stdout.trim().split('\n')[0], file], { env });
  return file;
}

for (const theme of ['light', 'dark']) {
  test(`letters in the real window (${theme}): letterbox, a letter by name, its reply, a group, the diary`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-letters-');
    const { env, data } = await appEnv(t);
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'wallet.json'), JSON.stringify({ address: addrOf(ann), key: ann.key, secret: ann.secret }));
    const ctl = await controller(t);
    const bobAddr = addrOf(bob);
    const app = App.start(t, {
      ...env,
      ...(theme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: pageScript(dir, ctl.url, bobAddr),
      QUORVEL_TEST_CONNECT: ctl.url,
      ZEL_TEST_MODE: '1',
      ZEL_LOCAL_BLOCK_MS: '500',
    });
    t.after(() => writeFileSync(join(shots, `letters-app-${theme}.log`), app.log));
    mkdirSync(shots, { recursive: true });
    await ctl.reached('ready');
    const node = nodeBase(data);
    const fund = (address) => fetch(`${node}/test/ledger/fund`, { method: 'POST', body: JSON.stringify({ address, value: 3_000_000_000 }) }).then((r) => r.json());
    await fund(addrOf(ann));
    await fund(bobAddr);
    // bob: the same sections, with the real client, against the application's node.
    const api = net.nodeApi(node);
    await until(async () => (await api.utxos(addrOf(ann))).length > 0 && (await api.utxos(bobAddr)).length > 0, 30_000, 'the funds in a block');
    const doc = makeDom(['lettersBox', 'diaryBox']);
    const bobStore = memoryStorage();
    const held = { ...bob, address: bobAddr };
    const bobWin = makeLetters({
      $: (id) => doc.getElementById(id), doc, net, storage: bobStore,
      clock: { now: () => Date.now(), setTimeout: (fn, ms) => (ms === 15000 ? setTimeout(fn, 600) : 0), setInterval: () => 0 },
      wallet: { wallet: () => held, loadWallet: async () => held, showBalance() {} },
      network: { ...net.profiles.test, lettersFrom: 0 }, topup: { openAdd() {} }, console: { warn() {} },
      doors: { readingNode: async () => node, doorList: async () => [] }, myName: () => 'bob',
      lookup: async () => ({ why: 'none' }),
    });
    bobWin.start();
    t.after(() => bobWin.stopListening());
    await bobWin.openBox();
    await until(async () => (await bobWin.check(), JSON.parse(bobStore.getItem('quorvel.letterbox2'))?.seen === true), 60_000, "bob's letterbox");
    ctl.go('ready');

    await ctl.reached('opened');
    assert.match(app.log, /\[test\] opened/);
    ctl.go('opened');
    await ctl.reached('shot-write');
    assert.match(app.log, /\[test\] cost 5 posts' worth/);
    await screenshot(app, env, `letters-write-${theme}.png`);
    ctl.go('shot-write');
    await ctl.reached('sent');
    assert.match(app.log, /\[test\] sent Sent\. bob will have it in a minute or two\./);
    ctl.go('sent');
    // bob reads it and replies
    await until(async () => (await bobWin.check(), bobWin.held().some((l) => l.from === addrOf(ann))), 60_000, 'bob has the letter');
    const got = bobWin.held().find((l) => l.from === addrOf(ann));
    assert.equal(got.subject, 'Hello <b>bob</b>');
    bobWin.show(got.id);
    await doc.getElementById('replyBtn').click();
    await doc.getElementById('writeBody').type('Thanks, ann!');
    await doc.getElementById('writeForm').fire('submit');
    await until(() => !bobWin.busy, 60_000, 'bob replied');
    await ctl.reached('shot-inbox');
    assert.match(app.log, /\[test\] inbox Inbox, 1 new/);
    await screenshot(app, env, `letters-inbox-${theme}.png`);
    ctl.go('shot-inbox');
    await ctl.reached('shot-letter');
    assert.match(app.log, /\[test\] letter Re: Hello <b>bob<\/b> \/ Thanks, ann!/);
    await screenshot(app, env, `letters-letter-${theme}.png`);
    ctl.go('shot-letter');
    await ctl.reached('shot-group');
    assert.match(app.log, /\[test\] group Started\./);
    await screenshot(app, env, `letters-group-${theme}.png`);
    ctl.go('shot-group');
    await until(async () => (await bobWin.check(), bobWin.groups.rows().some((r) => r.title === 'Tea club')), 60_000, 'bob in the group');
    await ctl.reached('shot-diary');
    assert.match(app.log, /\[test\] diary Kept\. Only you will ever read it\./);
    await screenshot(app, env, `letters-diary-${theme}.png`);
    ctl.go('shot-diary');
    // The reload with a letter on its way: Sending after the reload, and sent once.
    await ctl.reached('reload');
    ctl.go('reload');
    await until(async () => {
      await bobWin.check();
      return bobWin.held().filter((l) => l.subject === 'Across a reload').length === 1;
    }, 60_000, 'the letter across the reload');
    // Every letters record ann wrote, once: the first letter and its opening (5), the
    // invitation (1), the group message (1), the diary entry (1) and the letter across the reload (1).
    const written = async () => (await (await fetch(`${node}/address/${addrOf(ann).slice(2)}/activity?limit=500`)).json())
      .activity.filter((a) => a.kind === 'proposal' && a.domain === 'zel.letters').length;
    await until(async () => (await written()) >= 9, 30_000, 'all in blocks');
    assert.equal(await written(), 9);
  });
}
