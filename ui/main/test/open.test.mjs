// Opening what is typed: the input patterns, the name road with its answers to the
// browser, and the browser's questions kept to one at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readInput, makeOpener, FREE_TAIL, NAME_AGAIN_MS, SITE_FETCH_HOLD_MS } from '../open.js';
import { fakeBridge } from './fakes.mjs';
import * as rules from '../../net/sites/cid.js';
import { opened } from '../../net/names/lookup.js';

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

test('readInput: sites, programs, web addresses and names', () => {
  const b61 = 'b' + 'a'.repeat(61);
  const b62 = 'b' + 'a'.repeat(62);
  const cases = [
    [CID, { site: CID }],
    [`ipfs://${CID}/`, { site: CID }],
    [`  ${CID}  `, { site: CID }],
    [b61, { site: b61 }],
    [b62, { name: b62 }],
    [`ipfs://${b62}`, { name: `ipfs://${b62}` }],
    ['tolm:0xDEADBEEF01', { program: 'deadbeef01' }],
    ['web+tolm://ABCDEF12/', { program: 'abcdef12' }],
    ['tolm:', { program: null }],
    ['web+tolm:', { program: null }],
    ['tolm:1234567', { name: 'tolm:1234567' }],
    ['https://Example.com/a', { web: 'https://Example.com/a' }],
    ['HTTP://x', { web: 'HTTP://x' }],
    ['news.example.com/today', { web: 'https://news.example.com/today' }],
    ['example.org', { web: 'https://example.org' }],
    ['alice.zel', { name: 'alice.zel' }],
    ['alice.zel/', { name: 'alice.zel/' }],
    ['brackenmoor', { name: 'brackenmoor' }],
    ['web+zel://alice', { name: 'web+zel://alice' }],
    ['a.b c/d', { name: 'a.b c/d' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(readInput(input, rules), want, input);
});

function opener({ lookup, kept = false, answers = {}, clock = { t: 0 }, fetchSite } = {}) {
  const stored = [];
  const bridge = fakeBridge({
    site_kept: () => kept,
    site_ready: (a) => `http://${a.cid}.localhost:8800/`,
    site_open: (a) => `http://${a.name}.localhost:8800/`,
    site_put: (body, o) => stored.push([o.headers['x-path'], new TextDecoder().decode(body)]),
    site_keep_car: (body, o) => stored.push(['car', o.headers['x-cid']]),
    site_url: (a) => `http://brackenmoor.localhost:8800/?node=${encodeURIComponent(a.node ?? 'http://127.0.0.1:8789')}`,
    tolm_url: (a) => `http://tolm.quorvel.localhost:8800/?node=x${a.id ? '#' + a.id : ''}`,
    name_answer: null,
    ...answers,
  });
  const hints = [];
  const timers = [];
  const doors = { doorList: async () => ['https://d.example'], readingNode: async () => 'https://d.example' };
  const fetched = [];
  const o = makeOpener({
    rules,
    bridge,
    doors,
    lookup,
    network: { gateways: ['https://g.example'] },
    fetchSite: fetchSite ?? (async (cid, doorList, opts) => {
      fetched.push([cid, doorList, opts.gateways]);
      return { files: new Map([['index.html', new TextEncoder().encode('<h1>hi</h1>')], ['a b/c.css', new Uint8Array()]]), car: new Uint8Array([9]) };
    }),
    say: (t) => hints.push(t),
    now: () => clock.t,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
  });
  return { o, bridge, hints, stored, fetched, timers, clock };
}

test('openName: a held name with a site not stored yet is fetched, stored, opened', async () => {
  const { o, bridge, hints, stored, fetched } = opener({ lookup: async () => ({ name: 'alice', open: `ipfs://${CID}` }) });
  assert.equal(await o.openName('web+zel://alice'), 'http://alice.localhost:8800/');
  assert.deepEqual(hints, ['Looking up alice…', 'Opening alice…', 'Opening alice']);
  assert.deepEqual(fetched, [[CID, ['https://d.example'], ['https://g.example']]]);
  assert.deepEqual(stored, [['index.html', '<h1>hi</h1>'], ['a%20b%2Fc.css', ''], ['car', CID]]);
  assert.deepEqual(bridge.of('site_open').map((c) => c.args), [{ name: 'alice', cid: CID }]);
  assert.deepEqual(bridge.opened, ['http://alice.localhost:8800/']);
});

test('openName: a stored site is not fetched again; from the browser it is only made ready', async () => {
  const { o, bridge, hints, fetched } = opener({ kept: true, lookup: async () => ({ name: 'alice', open: `ipfs://${CID}` }) });
  await o.openName('alice', false);
  assert.deepEqual(fetched, []);
  assert.deepEqual(hints, ['Looking up alice…', 'alice is ready']);
  assert.deepEqual(bridge.opened, []);
});

test('openName: a free name typed says where to get it and stores nothing; from the browser it leaves a reason', async () => {
  const lookup = async () => ({ name: 'nobody', why: 'Nobody holds nobody.', free: true });
  const typed = opener({ lookup });
  assert.equal(await typed.o.openName('nobody'), null);
  assert.equal(typed.hints.at(-1), `Nobody holds nobody.${FREE_TAIL}`);
  assert.deepEqual(typed.bridge.of('name_answer'), []);
  const asked = opener({ lookup });
  await asked.o.openName('nobody', false);
  assert.deepEqual(asked.bridge.of('name_answer').map((c) => c.args), [{ name: 'nobody', why: 'Nobody holds nobody.' }]);
});

test('openName: a web link redirects the waiting page and opens in the browser', async () => {
  const { o, bridge } = opener({ lookup: async () => ({ name: 'shop', open: 'https://shop.example/' }) });
  assert.equal(await o.openName('shop'), 'https://shop.example/');
  assert.deepEqual(bridge.of('name_answer').map((c) => c.args), [{ name: 'shop', go: 'https://shop.example/' }]);
  assert.deepEqual(bridge.opened, ['https://shop.example/']);
});

test("openName: a holder's page opens in the carried site for the node it was read from", async () => {
  const { o, bridge } = opener({ lookup: async () => ({ name: 'bob', page: '0xabc', node: 'https://d.example', open: null }) });
  const url = await o.openName('bob');
  assert.equal(url, 'http://brackenmoor.localhost:8800/?node=https%3A%2F%2Fd.example#/p/0xabc');
  assert.deepEqual(bridge.of('name_answer').map((c) => c.args.go), [url]);
});

test('openName: "tolm" with nothing to open opens the program viewer; addresses skip the lookup', async () => {
  let looked = 0;
  const { o, bridge, hints } = opener({ lookup: async () => (looked++, { name: 'tolm', why: 'Nobody holds tolm.', free: true }) });
  assert.equal(await o.openName('tolm'), 'http://tolm.quorvel.localhost:8800/?node=x');
  assert.equal(hints.at(-1), 'Opening Tolm');
  await o.openName('tolm:0xABCDEF0123');
  assert.equal(bridge.opened.at(-1), 'http://tolm.quorvel.localhost:8800/?node=x#abcdef0123');
  assert.equal(hints.at(-1), 'Opening the program');
  await o.openName(`ipfs://${CID}/`);
  assert.equal(bridge.opened.at(-1), `http://${CID}.localhost:8800/`);
  assert.equal(looked, 1);
});

// The lookup's real answer, not one shaped like what this window expects: the two sides must
// agree on what `page` and `node` hold.
test("openName: a held name without site or link opens its holder's page as the lookup gives it", async () => {
  const carol = '0x' + 'CC'.repeat(20);
  const via = 'https://d.example/';
  const names = { bob: { name: 'bob', owner: '0x' + 'bb'.repeat(20), addr: carol, claimId: '0x01', height: 40000, effectiveHeight: 40000, locked: false, paidThroughEpoch: 9999 } };
  const { o, bridge } = opener({ lookup: async (text) => opened(text, names, via) });
  const url = await o.openName('bob');
  assert.deepEqual(bridge.of('site_url').map((c) => c.args), [{ node: via }]);
  assert.equal(url, `http://brackenmoor.localhost:8800/?node=${encodeURIComponent(via)}#/p/${carol.toLowerCase()}`);
  assert.deepEqual(bridge.opened, [url]);
});

test('openName: a failure from the browser keeps the waiting page trying, with the detail', async () => {
  const failing = async () => {
    const e = new Error('No door sent this site just now.');
    e.detail = 'd.example answered 500';
    throw e;
  };
  const { o, bridge, hints } = opener({ lookup: async () => ({ name: 'alice', open: `ipfs://${CID}` }), fetchSite: failing });
  await o.openName('alice.zel', false);
  assert.equal(hints.at(-1), 'No door sent this site just now.');
  assert.deepEqual(bridge.of('name_answer').map((c) => c.args), [{
    name: 'alice', why: "Couldn't open alice.zel: No door sent this site just now.", again: true, detail: 'd.example answered 500',
  }]);
});

test('openAddress: a failure says so in the hint', async () => {
  const { o, hints } = opener({ fetchSite: async () => { throw new Error('the site is incomplete'); } });
  assert.equal(await o.openAddress(CID), null);
  assert.deepEqual(hints, ['Opening the site…', "Couldn't get that site: the site is incomplete"]);
});

test('want-name: the same name within 60 seconds is ignored, at 60 seconds handled again', async () => {
  let looked = 0;
  const { o, clock } = opener({ lookup: async () => (looked++, { name: 'x', why: 'Nobody holds x.', free: true }) });
  await o.wantName('x');
  clock.t = NAME_AGAIN_MS - 1_000;
  await o.wantName('x');
  assert.equal(looked, 1);
  clock.t = NAME_AGAIN_MS;
  await o.wantName('x');
  assert.equal(looked, 2);
  await o.wantName('y');
  assert.equal(looked, 3);
});

test('want-site: once per site while its fetch runs and for 30 seconds after', async () => {
  let release;
  let fetches = 0;
  const slow = () => (fetches++, new Promise((r) => (release = r)));
  const { o, timers } = opener({
    fetchSite: async () => {
      await slow();
      return { files: new Map([['index.html', new Uint8Array()]]), car: new Uint8Array() };
    },
  });
  const first = o.wantSite(CID);
  await new Promise((r) => setImmediate(r));
  await o.wantSite(CID);
  assert.equal(fetches, 1);
  release();
  await first;
  await o.wantSite(CID);
  assert.equal(fetches, 1);
  assert.deepEqual(timers.map((t) => t.ms), [SITE_FETCH_HOLD_MS]);
  timers[0].fn();
  const again = o.wantSite(CID);
  await new Promise((r) => setImmediate(r));
  assert.equal(fetches, 2);
  release();
  await again;
});

test('submit: empty does nothing, a web address shows its kept copies, the rest is opened', async () => {
  const kept = [];
  const bridge = fakeBridge({});
  const o = makeOpener({ rules, bridge, doors: {}, lookup: async () => ({ name: 'a', why: 'Nobody holds a.' }), say: () => {}, showKept: (u) => kept.push(u) });
  assert.equal(await o.submit('   '), null);
  await o.submit('news.example.com/today');
  assert.deepEqual(kept, ['https://news.example.com/today']);
});

test('deep links: the current link and each new one open by name', async () => {
  const seen = [];
  const { o, bridge } = opener({ lookup: async (t) => (seen.push(t), { name: t, why: 'Nobody holds it.' }), answers: { links: ['web+zel:first', 'web+zel:second'] } });
  o.wireLinks();
  await new Promise((r) => setTimeout(r, 10));
  bridge.emit('link', ['web+zel:later']);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(seen, ['web+zel:first', 'web+zel:later']);
});

test('first start: the guestbook opens once its address answers, or after the last try', async () => {
  for (const [what, failures, tries] of [['answers on the third try', 2, 3], ['never answers', 99, 30]]) {
    let heads = 0;
    const bridge = fakeBridge({ first_run: true, name_url: (a) => `http://${a.name}.localhost:8800/` });
    const waits = [];
    const o = makeOpener({
      rules,
      bridge, doors: {}, lookup: null, say: () => {},
      fetch: async (url, init) => {
        assert.equal(init.method, 'HEAD');
        assert.equal(init.mode, 'no-cors');
        if (++heads <= failures) throw new TypeError('refused');
        return new Response(null);
      },
      setTimeout: (fn, ms) => (waits.push(ms), fn()),
    });
    await o.firstOpen();
    assert.equal(heads, tries, what);
    assert.equal(waits[0], 1500, what);
    assert.deepEqual(bridge.opened, ['http://guestbook.localhost:8800/'], what);
  }
  const later = fakeBridge({ first_run: false });
  await makeOpener({ rules, bridge: later, doors: {}, say: () => {} }).firstOpen();
  assert.deepEqual(later.of('name_url'), []);
});

test("a browser that doesn't open: the opener's sentence is said as it stands", async () => {
  const sentence = "Quorvel couldn't open your browser. Copy the address into it: http://x.localhost:8800/";
  const refuse = (b) => {
    b.openUrl = async () => {
      throw new Error(sentence);
    };
  };
  const cases = [
    ['a name', (o) => o.openName('alice')],
    ['an address', (o) => o.openAddress(CID)],
    ['a program', (o) => o.openProgram('abcd')],
  ];
  for (const [what, go] of cases) {
    const { o, bridge, hints } = opener({ lookup: async () => ({ name: 'alice', open: `ipfs://${CID}` }), kept: true });
    refuse(bridge);
    await go(o);
    assert.equal(hints.at(-1), sentence, what);
  }
  const bridge = fakeBridge({ first_run: true, name_url: (a) => `http://${a.name}.localhost:8800/` });
  refuse(bridge);
  const hints = [];
  const o = makeOpener({
    rules, bridge, doors: {}, lookup: null, say: (t) => hints.push(t), log: { error() {} },
    fetch: async () => new Response(null),
    setTimeout: (fn) => fn(),
  });
  await o.firstOpen();
  assert.deepEqual(hints, [sentence], 'the first start');
});
