// Letters in the real application under Xvfb, on the local network of scripts/run (started the
// way tests/e2e/lib/localnet.mjs starts it): the person opens their letterbox, writes to wren
// by her name through the window's own form, gets her answerer's reply in the Inbox with the
// count, starts a group with her and both say something in it (the letters drawn again with
// the group open leave the page where it is), keeps a diary entry, and reloads the page while a
// letter is on its way. The person goes by the name they got here: their letterbox is told by
// it and their letters and group messages carry it; everyone else is known by name or made-up
// name as the client makes it, in the tiles' colours. wren's side of the group is run here with
// the same sections and the real client. Screenshots, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, build, until, tempDir } from './lib/harness.mjs';
import { App, appEnv, run } from './lib/app.mjs';
import { startLocalnet } from './lib/localnet.mjs';

const net = await import(join(root, 'ui', 'net', 'index.js'));
const { makeLetters } = await import(join(root, 'ui', 'main', 'letters.js'));
const { tint } = await import(join(root, 'ui', 'main', 'names.js'));
const { makeDom, memoryStorage } = await import(join(root, 'ui', 'main', 'test', 'letters-dom.mjs'));
const { wren, letterAddress } = await import(join(root, 'tools', 'localnet', 'people.mjs'));
const L = net.letters;
const NET = net.profiles.local;

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 480_000 };
const shots = process.env.QUORVEL_SHOTS || join(build, 'screenshots');

const ann = { key: '0x' + 'a7'.repeat(32), secret: '0x' + 'a8'.repeat(32) };
// The name ann goes by in her window, and someone who wrote to nobody.
const ANN_NAME = 'annwick';
const NOBODY = '0x' + '12'.repeat(20);

const post = (base, path, body) =>
  fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());

// The blocks: the local network is started without its own rhythm, and the test mines one every
// 700 ms, except while it holds them back (a letter kept in the pool across a reload).
function miner(t, node) {
  let held = false;
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      if (!held) await post(node, '/test/ledger/mine', { count: 1, spacing: 120 }).catch(() => {});
      await new Promise((r) => setTimeout(r, 700));
    }
  })();
  t.after(async () => {
    stopped = true;
    await loop;
  });
  return { hold: () => (held = true), go: () => (held = false) };
}

// The test's side of the page script: the page tells the test each step, and waits for the
// test's answer before the next (a screenshot taken, wren's message said, the blocks held).
async function controller(t) {
  const waiting = new Map();
  const server = createServer((req, res) => {
    const step = new URL(req.url, 'http://x').searchParams.get('step');
    res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'application/json' });
    const answer = () => res.end('{}');
    if (waiting.has(step)) waiting.get(step).push(answer);
    else waiting.set(step, [answer]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    reached: (step) => until(() => waiting.has(step), 180_000, `the page at ${step}`),
    go: (step) => waiting.get(step).splice(0).forEach((f) => f()),
  };
}

function pageScript(dir, ctl, ln) {
  const file = join(dir, 'page.js');
  writeFileSync(file, `
    (async () => { try {
      const log = (t) => console.log('[test] ' + t);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const $ = (id) => document.getElementById(id);
      // Before a screenshot the page has painted what it shows.
      const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300))));
      const step = async (s) => (s.startsWith('shot') ? await painted() : null, fetch(${JSON.stringify(ctl)} + '/?step=' + s).then((r) => r.json()));
      const until = async (ok) => { while (!(await ok())) await wait(100); };
      // Checks the letters now and then while it waits for something the network brings.
      const checking = async (ok) => { let n = 0; await until(() => (n++ % 5 === 0 && !main.letters.busy && main.letters.check(), ok())); };
      const type = (id, v) => { $(id).value = v; $(id).dispatchEvent(new Event('input')); };
      while (!window.quorvelMain) await wait(20);
      const main = window.quorvelMain;
      // The local network's settings, with the addresses this run took.
      main.useNetwork({ networkId: ${JSON.stringify(NET.networkId)}, firstBlockHash: ${JSON.stringify(NET.firstBlockHash)},
        doors: [${JSON.stringify(ln.door)}], gateways: [], nameService: ${JSON.stringify(ln.door)}, lettersFrom: 0 });
      main.readNamesOn('local', { doors: [${JSON.stringify(ln.door)}], nameService: ${JSON.stringify(ln.door)} });
      let lastStatus = null;
      new MutationObserver(() => {
        const s = $('lettersStatus')?.textContent ?? '';
        if (s !== lastStatus) log('lettersStatus ' + (lastStatus = s));
      }).observe($('lettersBox'), { childList: true, subtree: true, characterData: true });
      while ($('headline').textContent !== 'Ready') await wait(50);
      // the letters are loaded after the page's start
      await main.lettersReady;
      await main.wallet.loadWallet();
      const nav = performance.getEntriesByType?.('navigation')?.[0]?.type ?? (performance.navigation?.type === 1 ? 'reload' : 'navigate');
      const row = (subject) => [...document.querySelectorAll('#lettersView .lrow')].find((r) => r.querySelector('.subj')?.textContent === subject);

      if (nav === 'reload') {
        // After the reload: the letter on its way is in Sent, still sending.
        $('lettersBox').scrollIntoView();
        $('tabOut').click();
        await until(() => row('Across a reload'));
        log('after reload ' + row('Across a reload').textContent);
        await step('shot-reloaded');
        await checking(() => row('Across a reload') && !row('Across a reload').querySelector('.mark'));
        log('landed ' + row('Across a reload').textContent);
        return;
      }

      await step('ready');
      // The name she got here, as the names section keeps it.
      localStorage.setItem('quorvel.names', JSON.stringify([${JSON.stringify(ANN_NAME)}]));
      log('made up ' + main.letters.who(${JSON.stringify(NOBODY)}).text);
      await main.letters.check();
      $('lettersBox').scrollIntoView();
      await until(() => $('openBoxBtn'));
      await step('shot-box');
      $('openBoxBtn').click();
      await until(() => /^Your letterbox is opening/.test($('lettersStatus').textContent));
      log('opened ' + $('lettersStatus').textContent);
      await checking(() => JSON.parse(localStorage.getItem('quorvel.letterbox2') ?? 'null')?.seen === true);
      log('box seen');

      // Writing to wren by her name, through the form.
      $('writeBtn').click();
      type('writeTo', 'wren'); type('writeSubject', 'Hello <b>wren</b>'); type('writeBody', 'Are the curlews back on the moor yet?');
      log('cost ' + $('writeCost').textContent);
      await step('shot-write');
      $('writeForm').requestSubmit();
      await until(() => /^Sent\\./.test($('lettersStatus').textContent) || /n't|Nobody|can't/.test($('lettersStatus').textContent));
      log('sent ' + $('lettersStatus').textContent);
      // Her answerer's reply, in the Inbox with the count.
      await checking(() => $('tabIn').getAttribute('aria-label') === 'Inbox, 1 new');
      log('inbox ' + $('tabIn').getAttribute('aria-label') + ' | ' + $('tabIn').textContent);
      // A name of the person's: its badge in the letters bar, its panel open under the bar.
      main.names.renderMyName();
      $('lme').querySelector('button').click();
      const bar = $('writeBtn').parentElement;
      log('bar ' + [...bar.children].map((e) => e.id || e.tagName).join(',') + ' | ' + $('lme').textContent +
        ' | panel under the bar ' + (bar.nextElementSibling === $('mePanel') && !$('mePanel').hidden));
      $('tabIn').click();
      // wren's avatar in the colour the tiles give her address
      const probe = document.createElement('span');
      probe.style.background = ${JSON.stringify(tint(letterAddress(wren)))};
      const face = document.querySelector('#lettersView .lrow .avatar');
      log('avatar ' + face.textContent + ' ' + (face.style.background === probe.style.background));
      await step('shot-inbox');
      // and closed again
      $('lme').querySelector('button').click();
      document.querySelector('#lettersView .lrow').click();
      log('letter ' + $('letterSubject').textContent + ' / ' + $('letterBody').textContent + ' / ' + $('lettersView').textContent);
      await step('shot-letter');

      // A group with wren, and something said in it at once, while the invitation is on its way.
      $('lettersBox').scrollIntoView();
      $('tabGroups').click();
      await step('shot-groups');
      $('startGroupBtn').click();
      await step('shot-group-form');
      type('groupName', 'Tea club'); type('groupWith', 'wren');
      $('groupGo').click();
      await until(() => $('groupGo').textContent === 'Start the group' || $('lettersStatus').textContent.length > 0 && !/Looking/.test($('lettersStatus').textContent));
      log('checked ' + $('groupCost').textContent + ' ' + $('lettersStatus').textContent);
      $('groupGo').click();
      await until(() => /^Started\\./.test($('lettersStatus').textContent));
      log('started ' + $('lettersStatus').textContent);
      await until(() => !main.letters.busy);
      type('groupText', 'Hello, tea club');
      $('groupSend').click();
      // typed on while it goes out: that stays in the box
      type('groupText', 'Hello, tea club Scones too?');
      await until(() => !main.letters.busy && document.querySelector('.gmsg.own'));
      log('said in group ' + document.querySelector('.gmsg.own').textContent + ' | status ' + $('lettersStatus').textContent + ' | box ' + JSON.stringify($('groupText').value));
      await step('group-said');
      // wren's answer in the group, read from its records.
      await checking(() => document.querySelector('.gmsg:not(.own)'));
      log('heard ' + document.querySelector('.gmsg:not(.own)').textContent);
      // The page stays where the person has it while the letters are checked and drawn again:
      // at its top, where the sites are, and at its foot.
      const places = [];
      for (const y of [0, document.documentElement.scrollHeight]) {
        window.scrollTo(0, y);
        await painted();
        const at = window.scrollY;
        const last = document.querySelector('#groupMessages .gmsg:last-child').getBoundingClientRect();
        await main.letters.check();
        main.letters.draw();
        await painted();
        places.push({ at, shown: last.bottom > 0 && last.top < innerHeight, after: window.scrollY });
      }
      log('page stays ' + JSON.stringify(places));
      $('lettersBox').scrollIntoView();
      await step('shot-group');

      // The diary.
      type('diaryText', 'Wrote to wren today. <i>markup</i> stays text.');
      $('diaryKeep').click();
      await until(() => /^Kept\\./.test($('diaryStatus').textContent));
      log('diary ' + $('diaryStatus').textContent);
      await checking(() => !main.letters.busy && $('diaryEntries').textContent.includes('Wrote to wren') && !document.querySelector('#diaryEntries .mark'));
      $('diaryBox').scrollIntoView();
      await step('shot-diary');

      // A letter on its way when the page reloads: the test holds the blocks back first.
      await step('hold');
      $('lettersBox').scrollIntoView();
      $('writeBtn').click();
      type('writeTo', 'wren'); type('writeSubject', 'Across a reload'); type('writeBody', 'Sent once.');
      $('writeForm').requestSubmit();
      await until(() => /^Sent\\./.test($('lettersStatus').textContent) || /n't|Nobody|can't/.test($('lettersStatus').textContent));
      log('reloading ' + $('lettersStatus').textContent);
      location.reload();
    } catch (e) { console.log('[test] failed ' + e.message + ' ' + e.stack); } })();
  `);
  return file;
}

// A grab of the window that hangs (it once did, now and then) is ended and taken again.
async function screenshot(app, env, name) {
  mkdirSync(shots, { recursive: true });
  const file = join(shots, name);
  let tries = 0;
  await until(async () => {
    tries++;
    try {
      const { stdout } = await run('/usr/bin/python3', [join(root, 'tests', 'e2e', 'lib', 'xwindows.py'), 'ids', String(app.child.pid)], { env, timeout: 15_000 });
      await run('import', ['-window', stdout.trim().split('\n')[0], file], { env, timeout: 15_000 });
      return true;
    } catch (e) {
      if (tries >= 3) throw e;
      return false;
    }
  }, 60_000, `the screenshot ${name}`);
  return file;
}

// wren's side: the same sections, with the real client, on the local network's node.
function wrenWindow(t, node) {
  const doc = makeDom(['lettersBox', 'diaryBox']);
  const held = { ...wren, address: letterAddress(wren) };
  const win = makeLetters({
    $: (id) => doc.getElementById(id), doc, net, storage: memoryStorage(),
    // a write's waits for its coins look again every 600 ms
    clock: { now: () => Date.now(), setTimeout: (fn, ms) => (ms === 15000 ? setTimeout(fn, 600) : 0), setInterval: () => 0 },
    wallet: { wallet: () => held, loadWallet: async () => held, showBalance() {} },
    network: { ...NET, lettersFrom: 0 }, topup: { openAdd() {} }, console: { warn() {} },
    doors: { readingNode: async () => node, doorList: async () => [] }, myName: () => 'wren',
    lookup: async () => ({ why: 'none' }),
  });
  win.start();
  t.after(() => win.stopListening());
  return { doc, win };
}

for (const theme of ['light', 'dark']) {
  test(`letters in the real window on the local network (${theme}): letterbox, a letter to wren and her reply, a group, the diary, a reload`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-letters-');
    const ln = await startLocalnet(t, { blockMs: 3_600_000 });
    const blocks = miner(t, ln.node);
    const { env, data } = await appEnv(t);
    mkdirSync(data, { recursive: true });
    const me = letterAddress(ann);
    writeFileSync(join(data, 'wallet.json'), JSON.stringify({ address: me, key: ann.key, secret: ann.secret }));
    await post(ln.node, '/test/ledger/fund', { address: me, value: 3_000_000_000 });
    // wren's own coin for what the test says in the group, beside her answerer's
    await post(ln.node, '/test/ledger/fund', { address: letterAddress(wren), value: 1_000_000_000 });
    const ctl = await controller(t);
    const app = App.start(t, {
      ...env,
      ...(theme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: pageScript(dir, ctl.url, ln),
      QUORVEL_TEST_CONNECT: `${ctl.url} ${ln.door}`,
      // The application finds the local network's node at this address and reads through it.
      QUORVEL_NODE_PORT: new URL(ln.node).port,
    });
    mkdirSync(shots, { recursive: true });
    t.after(() => writeFileSync(join(shots, `letters-app-${theme}.log`), app.log));
    const said = (what) => [...app.log.matchAll(new RegExp(`\\[test\\] ${what} (.*)`, 'g'))].at(-1)?.[1];
    const api = net.nodeApi(ln.node);
    await until(async () => (await api.utxos(me)).length > 0, 30_000, 'the funds in a block');
    await ctl.reached('ready');
    ctl.go('ready');

    await ctl.reached('shot-box');
    await screenshot(app, env, `letters-box-${theme}.png`);
    ctl.go('shot-box');

    await ctl.reached('shot-write');
    assert.equal(said('opened'), `Your letterbox is opening. It's ready in a few minutes, and then anyone can write to you at ${ANN_NAME}.`);
    assert.equal(said('made up'), net.friendlyName(NOBODY));
    assert.match(app.log, /\[test\] box seen/);
    assert.equal(said('cost'), "5 posts' worth");
    await screenshot(app, env, `letters-write-${theme}.png`);
    ctl.go('shot-write');

    await ctl.reached('shot-inbox');
    assert.equal(said('sent'), 'Sent. wren will have it in a minute or two.');
    assert.equal(said('inbox'), 'Inbox, 1 new | Inbox 1');
    assert.equal(said('bar'), `tabIn,tabOut,tabGroups,writeBtn,lme | A You're ${ANN_NAME} Done | panel under the bar true`);
    assert.equal(said('avatar'), 'W true');
    await screenshot(app, env, `letters-inbox-${theme}.png`);
    ctl.go('shot-inbox');
    await ctl.reached('shot-letter');
    // the answerer's reply, its subject holding the markup as text, greeting ann by the name her
    // letter carried
    assert.match(said('letter'), /^Re: Hello <b>wren<\/b> \/ Thank you for your letter, annwick! It found me out on the moor\. Write again any time\. — Wren \/ .*In reply to “Hello <b>wren<\/b>”/);
    await screenshot(app, env, `letters-letter-${theme}.png`);
    ctl.go('shot-letter');

    await ctl.reached('shot-groups');
    await screenshot(app, env, `letters-groups-${theme}.png`);
    ctl.go('shot-groups');
    await ctl.reached('shot-group-form');
    await screenshot(app, env, `letters-group-form-${theme}.png`);
    ctl.go('shot-group-form');

    await ctl.reached('group-said');
    assert.equal(said('checked'), "1 post' worth ");
    assert.equal(said('started'), 'Started. Everyone in it can read along in a minute or two.');
    // said at once after the start: when it waited for the invitation's change (as the blocks
    // fall), the line doesn't stay at the wait once it is out
    assert.match(said('said in group'), /^Hello, tea club.* \| status /);
    assert.match(said('said in group'), / \| box " Scones too\?"$/, 'what was typed while it went out stays');
    assert.doesNotMatch(said('said in group'), /Waiting a moment/);
    // wren finds the group and ann's message, and answers in it
    const w = wrenWindow(t, ln.node);
    const group = await until(async () => {
      await w.win.check();
      return w.win.groups.rows().find((r) => r.title === 'Tea club');
    }, 90_000, 'wren in the group');
    await until(async () => {
      await w.win.check();
      return w.win.groups.messagesOf(group.id).some((m) => m.body === 'Hello, tea club' && m.from === me);
    }, 90_000, "ann's message at wren");
    // Her letter and her group message carry the name she goes by; wren, who can't confirm it,
    // knows her by her made-up name.
    assert.equal(w.win.held().find((l) => l.subject === 'Hello <b>wren</b>')?.name, ANN_NAME);
    assert.equal(w.win.groups.messagesOf(group.id).find((m) => m.body === 'Hello, tea club')?.name, ANN_NAME);
    assert.deepEqual(w.win.who(me), { text: net.friendlyName(me), named: false });
    w.win.tab('groups');
    w.win.groups.showGroup(group.id);
    await w.doc.getElementById('groupText').type('Hello from the moor');
    await w.doc.getElementById('groupSend').click();
    await until(() => !w.win.busy, 90_000, "wren's message out");
    assert.ok(w.win.groups.messagesOf(group.id).some((m) => m.body === 'Hello from the moor'), w.doc.getElementById('lettersStatus').textContent);
    ctl.go('group-said');

    await ctl.reached('shot-group');
    assert.match(said('heard'), /wren.*Hello from the moor/);
    // At the top the group is out of sight, and at the foot the page has moved down.
    const places = JSON.parse(said('page stays'));
    assert.deepEqual(places.map((p) => p.after), places.map((p) => p.at), said('page stays'));
    assert.equal(places[0].at, 0);
    assert.equal(places[0].shown, false);
    assert.ok(places[1].at > 0);
    await screenshot(app, env, `letters-group-${theme}.png`);
    ctl.go('shot-group');

    await ctl.reached('shot-diary');
    assert.equal(said('diary'), 'Kept. Only you will ever read it.');
    await screenshot(app, env, `letters-diary-${theme}.png`);
    ctl.go('shot-diary');

    // The reload with a letter on its way: the blocks held until the page shows it after the
    // reload, so that it is still in the node's pool then.
    await ctl.reached('hold');
    blocks.hold();
    ctl.go('hold');
    await ctl.reached('shot-reloaded');
    assert.match(said('reloading'), /^Sent\. wren will have it/);
    assert.match(said('after reload'), /wren\s*Sending\s*Across a reload/);
    await screenshot(app, env, `letters-reloaded-${theme}.png`);
    blocks.go();
    ctl.go('shot-reloaded');
    await app.waitForLog(/\[test\] (landed|failed)/, { ms: 90_000 });
    assert.doesNotMatch(app.log, /\[test\] failed/);
    assert.doesNotMatch(said('landed'), /Sending/);

    // Every letters record ann wrote, once: the first letter and its opening (5), the
    // invitation (1), the group message (1), the diary entry (1) and the letter across the
    // reload (1); and wren reads that last letter once.
    const written = async () => (await (await fetch(`${ln.node}/address/${me.slice(2)}/activity?limit=500`)).json())
      .activity.filter((a) => a.kind === 'proposal' && a.domain === L.LETTERS).length;
    await until(async () => (await written()) >= 9, 30_000, 'all in blocks');
    assert.equal(await written(), 9);
    await until(async () => (await w.win.check(), w.win.held().some((l) => l.subject === 'Across a reload')), 60_000, 'the letter at wren');
    assert.equal(w.win.held().filter((l) => l.subject === 'Across a reload').length, 1);
    assert.doesNotMatch(app.log, /\[test\] failed/);
  });
}
