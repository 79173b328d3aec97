// A write whose answer is lost, in the real application under Xvfb on the local network: the
// person opens their letterbox, the node takes its first record and the connection drops before
// the answer comes back. The window says it is checking, shows the letterbox as opening, offers
// nothing to pay for again, and a press on the section's own opening writes nothing more: the
// node holds one letterbox record, not two. Screenshots, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { root, build, until, tempDir } from './lib/harness.mjs';
import { App, appEnv } from './lib/app.mjs';
import { startLocalnet } from './lib/localnet.mjs';
import { pageScript, paintedAndStill, shotWindow, startGate } from './lib/window.mjs';

const net = await import(join(root, 'ui', 'net', 'index.js'));
const { UNKNOWN_TEXT } = await import(join(root, 'ui', 'net', 'node', 'write.js'));
const { letterAddress } = await import(join(root, 'tools', 'localnet', 'people.mjs'));
const L = net.letters;
const NET = net.profiles.local;

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 300_000 };
const shots = process.env.QUORVEL_SHOTS || join(build, 'screenshots');
const ann = { key: '0x' + 'b7'.repeat(32), secret: '0x' + 'b8'.repeat(32) };

const post = (base, path, body) =>
  fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());

// The node as the window reaches it: every request passed on to the local network's node, but
// the answer to the first letterbox record is never given back: the node has taken it, and
// the connection is cut.
async function losingNode(t, node) {
  const lost = [];
  const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': 'GET, POST, OPTIONS' };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
      try {
        const r = await fetch(node + req.url, {
          method: req.method,
          headers: { 'content-type': req.headers['content-type'] ?? 'application/json' },
          body: req.method === 'GET' || req.method === 'HEAD' ? undefined : Buffer.concat(chunks),
        });
        const body = Buffer.from(await r.arrayBuffer());
        const sent = req.url === '/tx/submit' ? JSON.parse(Buffer.concat(chunks).toString()).tx : null;
        if (sent?.app?.Propose?.domain === L.LETTERBOX && !lost.length) {
          lost.push(JSON.parse(body.toString()));
          return req.socket.destroy();
        }
        res.writeHead(r.status, { ...cors, 'content-type': r.headers.get('content-type') ?? 'application/json' }).end(body);
      } catch {
        res.writeHead(502).end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => (server.closeAllConnections(), server.close()));
  return { url: `http://127.0.0.1:${server.address().port}`, lost };
}

// The person opens their letterbox; once the window has said what it says, the test takes its
// picture, and the page then presses the section's own opening and checks the letters.
function lostScript(dir, gate, ln) {
  return pageScript(dir, 'page.js', `
    const gate = async (step) => { await until(async () => (await fetch(${JSON.stringify(gate)} + '/' + step).catch(() => null))?.status === 200, 300); };
    while ($('headline').textContent !== 'Ready') await wait(50);
    await main.lettersReady;
    await main.wallet.loadWallet();
    await main.letters.check();
    $('lettersBox').scrollIntoView();
    await until(() => $('openBoxBtn'));
    $('openBoxBtn').click();
    await until(() => !main.letters.busy && !/Opening your letterbox/.test($('lettersStatus').textContent));
    log('said ' + $('lettersStatus').textContent);
    log('inbox ' + $('lettersView').textContent);
    log('offered ' + Boolean($('openBoxBtn')));
    await gate('shot');
    // A press of an opening drawn before: nothing more goes out.
    await main.letters.openBox();
    log('pressed ' + $('lettersStatus').textContent);
    await main.letters.check();
    log('after check ' + $('lettersView').textContent + ' | offered ' + Boolean($('openBoxBtn')));
    log('done');
  `, { network: { networkId: NET.networkId, firstBlockHash: NET.firstBlockHash, doors: [ln.door], gateways: [], nameService: ln.door, lettersFrom: 0 } });
}

for (const theme of ['light', 'dark']) {
  test(`a letterbox whose first answer was lost is checked, not paid for again, in the real window (${theme})`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-lost-');
    const ln = await startLocalnet(t, { blockMs: 1_000 });
    const node = await losingNode(t, ln.node);
    const { env, data } = await appEnv(t);
    mkdirSync(data, { recursive: true });
    const me = letterAddress(ann);
    writeFileSync(join(data, 'wallet.json'), JSON.stringify({ address: me, key: ann.key, secret: ann.secret }));
    await post(ln.node, '/test/ledger/fund', { address: me, value: 3_000_000_000 });
    const gate = await startGate(t);
    const app = App.start(t, {
      ...env,
      ...(theme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: lostScript(dir, gate.url, ln),
      QUORVEL_TEST_CONNECT: `${gate.url} ${ln.door}`,
      // The application finds its node at the losing address and reads and writes through it.
      QUORVEL_NODE_PORT: new URL(node.url).port,
    });
    mkdirSync(shots, { recursive: true });
    t.after(() => writeFileSync(join(shots, `lost-answer-${theme}.log`), app.log));
    const said = (what) => [...app.log.matchAll(new RegExp(`\\[test\\] ${what} (.*)`, 'g'))].at(-1)?.[1];
    const api = net.nodeApi(ln.node);
    await until(async () => (await api.utxos(me)).length > 0, 30_000, 'the funds in a block');

    await app.waitForLog(/\[test\] (offered|failed)/, { ms: 180_000 });
    assert.doesNotMatch(app.log, /\[test\] failed/);
    assert.equal(node.lost.length, 1, 'the node took the first record and its answer was lost');
    assert.equal(said('said'), UNKNOWN_TEXT);
    assert.match(said('inbox'), /^Your letterbox is opening/);
    assert.equal(said('offered'), 'false');
    await shotWindow(app, env, join(shots, `lost-answer-${theme}.png`), { ready: paintedAndStill(env), ms: 30_000, what: 'the main window painted and still' });
    gate.go('shot');
    await app.waitForLog(/\[test\] (done|failed)/, { ms: 60_000 });
    assert.doesNotMatch(app.log, /\[test\] failed/);
    assert.equal(said('pressed'), "Your letterbox is opening. It's ready in a few minutes, and then anyone can write to you once you have a name.");
    assert.match(said('after check'), /^Your letterbox is opening.* \| offered false$/);

    // One letterbox record on the node, the one whose answer was lost: none paid twice.
    const boxes = (await api.activity(me, 500)).filter((a) => a.kind === 'proposal' && a.domain === L.LETTERBOX);
    assert.equal(boxes.length, 1, JSON.stringify(boxes));
  });
}
