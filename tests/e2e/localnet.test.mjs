// The local network of scripts/run, started the same way on ports of its own, read with the
// network client: a welcome gift claimed, wren's name, site, recommendations, kept page,
// talk and letterbox, a letter to wren answered, a top-up through the card and market
// stand-ins, and a second start on the same state that carries on without writing it again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './lib/harness.mjs';
import { startLocalnet } from './lib/localnet.mjs';
import {
  nodeApi, profiles, classicSigner, buildSendTx, SEND_FEE, nameReader, filesFromCar, letters as L, pages, wallet as W,
} from '../../ui/net/index.js';
import { makeBuy } from '../../ui/buy/buy.js';
import { wren, letterAddress, addressOf, WELCOME, KEPT_URL, TALK_TEXT } from '../../tools/localnet/people.mjs';

const NET = profiles.local;
const ZEL = 100_000_000n;
const sum = (coins) => coins.reduce((s, c) => s + c.value, 0n);
const newcomer = { key: '0x' + '7c'.repeat(32), secret: '0x' + '7d'.repeat(32) };

// The processes whose command line names `text`, by pid (a process gone meanwhile is skipped).
function processesNaming(text) {
  const found = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
      if (cmd.includes(text)) found.set(Number(pid), cmd);
    } catch {
      /* ended */
    }
  }
  return found;
}

// The codes of the welcome records, as a newcomer's window reads them.
async function invites(api) {
  const codes = [];
  for (const p of await api.proposalsIn(WELCOME, 200)) {
    const m = /^(?:[a-z0-9.]+:)?invites:(.*)$/.exec(p.uri);
    if (m) codes.push(...m[1].split(',').slice(0, 10));
  }
  return codes;
}

test('the local network: gifts, someone else, a letter answered, a top-up, and a second start', { timeout: 600_000 }, async (t) => {
  const net = await startLocalnet(t);
  const api = nodeApi(net.node);
  const opts = { network: NET };
  const me = letterAddress(newcomer);

  await t.test('an invite of the welcome records is claimable', async () => {
    const codes = await invites(api);
    assert.equal(codes.length, 10);
    const key = '0x' + Buffer.from(codes[0], 'base64url').toString('hex');
    assert.equal(key.length, 66);
    const invite = classicSigner(key);
    const coins = await api.utxos(invite.address);
    assert.equal(sum(coins), 2n * ZEL);
    await api.submit(buildSendTx(coins, invite, me, 'all', SEND_FEE, null, NET));
    const got = await until(async () => sum(await api.utxos(me)), 30_000, 'the gift at the newcomer');
    assert.equal(got, 2n * ZEL - SEND_FEE);
    assert.deepEqual(await api.utxos(invite.address), [], 'an invite is claimed once');
  });

  await t.test("wren's name, site, recommendations, kept page, talk and letterbox", async () => {
    const reader = nameReader({ network: { ...NET, nameService: net.door }, node: net.node, store: null });
    const found = await reader.lookup('wren', { doors: [net.door] });
    assert.equal(found.owner, addressOf(wren));
    assert.equal(found.open, `ipfs://${net.seeded.sites.wren}`);
    const car = new Uint8Array(await (await fetch(`${net.door}/sites/${net.seeded.sites.wren}.car`)).arrayBuffer());
    const files = await filesFromCar(car, net.seeded.sites.wren);
    assert.match(new TextDecoder().decode(files.get('index.html')), /Wren's notebook/);
    for (const name of ['brackenmoor', 'guestbook', 'ravelmesh'])
      assert.equal((await reader.lookup(name, { doors: [net.door] })).open, `ipfs://${net.seeded.sites[name]}`, name);

    const tip = await api.tip();
    const listed = await L.records(net.node, 'zel.sites', 0, tip, opts);
    assert.deepEqual(listed.filter((r) => r.proposer === addressOf(wren)).map((r) => r.uri), ['guestbook', 'brackenmoor']);
    const copies = await pages.copiesOf(net.node, KEPT_URL, opts);
    assert.deepEqual(copies.map((c) => [c.cid, c.by]), [[net.seeded.kept, addressOf(wren)]]);
    // Her kept page is kept up by a keep record of hers, as the window writes one: the
    // network's own records give it a kept-until years ahead.
    const keptUntil = (await W.kept(net.node)).sites.get(net.seeded.kept);
    assert.ok(keptUntil > tip + 4 * 262_800 && keptUntil <= tip + 5 * 262_800, `kept until ${keptUntil} at ${tip}`);
    const talk = await pages.talkOf(net.node, KEPT_URL, opts);
    assert.deepEqual(talk.map((r) => [r.copy, r.by, r.text]), [[net.seeded.kept, addressOf(wren), TALK_TEXT]]);
    const boxes = L.letterboxes(await L.records(net.node, L.LETTERBOX, L.LETTERS_FROM, tip, opts));
    assert.equal(boxes.get(letterAddress(wren))?.v, 3);
  });

  await t.test('a letter to wren is answered', async () => {
    const tip = await api.tip();
    const boxes = L.letterboxes(await L.records(net.node, L.LETTERBOX, L.LETTERS_FROM, tip, opts));
    const { uris, conversation } = await L.openingUris(newcomer, letterAddress(wren), boxes.get(letterAddress(wren)));
    const note = await L.noteUris(conversation, { subject: 'Hello', body: 'Are the curlews back?', name: 'newcomer' });
    const asks = [...uris, ...note].map((u) => L.recordAsk(L.LETTERS, u, tip));
    await L.writeAll(net.node, newcomer.key, asks, () => {}, () => {}, newcomer.secret, { ...opts, sleep: (ms) => new Promise((r) => setTimeout(r, Math.min(ms, 500))) });
    const reply = await until(async () => {
      const recs = await L.records(net.node, L.LETTERS, L.LETTERS_FROM, await api.tip(), opts);
      const all = await L.letters(await L.conversations(newcomer, recs), recs);
      return all.find((l) => l.from === letterAddress(wren));
    }, 120_000, "wren's answer");
    assert.equal(reply.subject, 'Re: Hello');
    assert.match(reply.body, /Thank you for your letter, newcomer!/);
    assert.ok(reply.re, 'an answer to the letter');
  });

  await t.test('a top-up: the card stand-in pays USDC, the market trades it for ZEL', async () => {
    const KEY = '0x' + '4c'.repeat(32);
    const storage = new Map();
    const buy = makeBuy({
      network: { ...NET, market: { ...NET.market, nodes: net.market, ethereum: net.ethereum } },
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v), removeItem: (k) => storage.delete(k) },
      timing: { answerMs: 15_000, answerEveryMs: 100, lockTries: 150, lockEveryMs: 100 },
    });
    const address = buy.ethAddress(KEY);
    const form = new URLSearchParams({ destination_currency: 'usdc', destination_network: 'ethereum', source_amount: '10.00', source_currency: 'usd', 'wallet_addresses[ethereum]': address });
    const session = await (await fetch(`${net.card}/agents/create_session`, { method: 'POST', body: form })).json();
    assert.match(session.redirect_url, /^http:\/\/127\.0\.0\.1:\d+\/pay\/[0-9a-f]{24}$/);
    assert.match(await (await fetch(session.redirect_url)).text(), /<button id="pay">Pay 10\.00 USD<\/button>/);
    assert.equal(await buy.held(KEY), 0);
    assert.match(await (await fetch(session.redirect_url, { method: 'POST' })).text(), /Paid 10\.00 USD/);
    assert.equal(await buy.held(KEY), 10);
    const got = await buy.buy(net.node, KEY);
    assert.equal(got.state, 'bought');
    const zel = await until(async () => sum(await api.utxos(classicSigner(KEY).address)), 30_000, 'the ZEL of the top-up');
    assert.equal(zel, got.zelUnits);
    // The window's page, of another origin, may read the market and post its order there.
    for (const base of [net.market[0], net.ethereum[0]]) {
      const asked = await fetch(base, { method: 'OPTIONS', headers: { origin: 'quorvel://app', 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' } });
      assert.equal(asked.status, 204);
      assert.equal(asked.headers.get('access-control-allow-origin'), '*');
      assert.match(asked.headers.get('access-control-allow-headers'), /content-type/);
      assert.equal((await fetch(`${base}/`, { headers: { origin: 'quorvel://app' } })).headers.get('access-control-allow-origin'), '*');
    }
  });

  await t.test('a second start on the same state carries on and writes nothing again', async () => {
    const tip = await api.tip();
    await net.stop();
    const again = await startLocalnet(t, { state: net.state });
    const api2 = nodeApi(again.node);
    assert.ok((await api2.tip()) >= tip);
    assert.equal(sum(await api2.utxos(me)) > 0n, true, "the newcomer's coin is still there");
    assert.equal(readFileSync(join(net.state, 'seed.log'), 'utf8').match(/^names:/gm).length, 1, 'seeded once');
    const reader = nameReader({ network: { ...NET, nameService: again.door }, node: again.node, store: null });
    assert.equal((await reader.lookup('wren', { doors: [again.door] })).owner, addressOf(wren));

    // A starter killed outright takes its pieces with it: nothing of this network is left
    // holding its ports or writing to its state.
    const pieces = () => [...processesNaming(net.state)].filter(([pid]) => pid !== again.pid).map(([, cmd]) => cmd);
    const before = pieces();
    for (const piece of ['door.mjs', 'answerer.mjs', ' node --datadir']) {
      assert.ok(before.some((cmd) => cmd.includes(piece)), `${piece} runs: ${before.join(' | ')}`);
    }
    process.kill(again.pid, 'SIGKILL');
    let left = before;
    await until(() => (left = pieces()).length === 0, 30_000, 'the pieces to end').catch((e) => {
      throw new Error(`${e.message}; still running: ${left.join(' | ')}`);
    });
  });
});
