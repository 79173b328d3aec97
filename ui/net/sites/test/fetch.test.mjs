// Fetching a site from doors and gateways: stand-in doors and gateways answer in-process
// under fake timers, and a last test runs against real servers on 127.0.0.1.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { fetchSite, NOT_ON_DOORS, NOT_FETCHED, BODY_LIMIT } from '../fetch.js';
import { car, smallSite, raw, folder } from '../../fixtures/cars.mjs';

const { root, blocks } = smallSite();
const ADDRESS = root.cid.toString();
const GOOD = car([root], blocks);
const otherIndex = raw('<h1>other</h1>');
const otherRoot = folder({ 'index.html': otherIndex });
const OTHER = car([otherRoot], [otherIndex, otherRoot]);

const doors = ['https://d0.example', 'https://d1.example:8443', 'https://d2.example'];
const gateways = ['https://g0.example', 'https://g1.example', 'https://g2.example'];

const flush = () => new Promise((r) => setImmediate(r));

// A fake network: `answer(url)` gives a Response, a promise of one, or 'hang' (answers
// only the abort). Every request is logged with the fake clock's time.
function network(answer) {
  let now = 0;
  const asked = [];
  const aborted = [];
  const fetch = (url, init) => {
    asked.push({ url, at: now, accept: init.headers.accept });
    const reply = answer(url);
    return new Promise((resolve, reject) => {
      init.signal.addEventListener('abort', () => {
        aborted.push(url);
        reject(init.signal.reason);
      });
      if (reply !== 'hang') Promise.resolve(reply).then(resolve, reject);
    });
  };
  const advance = async (ms) => {
    for (let t = 0; t < ms; t += 250) {
      await flush();
      now += 250;
      mock.timers.tick(250);
      await flush();
    }
  };
  return { fetch, asked, aborted, advance, times: () => asked.map((a) => [new URL(a.url).host, a.at]) };
}

const status = (code) => new Response('no', { status: code });
const body = (bytes) => new Response(bytes, { status: 200 });
const quiet = { warn: () => {} };

async function run(net, doorList, until = 130_000) {
  let outcome;
  const p = fetchSite(ADDRESS, doorList, { gateways, fetch: net.fetch, console: quiet }).then(
    (v) => (outcome = { value: v }),
    (e) => (outcome = { error: e }),
  );
  for (let t = 0; t < until && !outcome; t += 1_000) await net.advance(1_000);
  await p;
  return outcome;
}

test('the schedules: doors 1.5 s apart, gateways 2 s apart after the doors', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());

  const noDoors = network(() => status(404));
  const a = await run(noDoors, []);
  assert.deepEqual(noDoors.times(), [['g0.example', 0], ['g1.example', 2000], ['g2.example', 4000]]);
  assert.equal(a.error.message, NOT_ON_DOORS);
  assert.equal(a.error.detail, 'g0.example answered 404; g1.example answered 404; g2.example answered 404');

  const three = network(() => status(404));
  const b = await run(three, doors);
  assert.deepEqual(three.times(), [
    ['d0.example', 0], ['d1.example:8443', 1500], ['d2.example', 3000],
    ['g0.example', 6000], ['g1.example', 8000], ['g2.example', 10000],
  ]);
  assert.ok(three.asked.every((r) => r.accept === 'application/vnd.ipld.car'));
  assert.equal(three.asked[0].url, `https://d0.example/sites/${ADDRESS}.car`);
  assert.equal(three.asked[3].url, `https://g0.example/ipfs/${ADDRESS}?format=car`);
  assert.equal(b.error.message, NOT_ON_DOORS);
  assert.match(b.error.detail, /^d0\.example answered 404; d1\.example:8443 answered 404; .*g2\.example answered 404$/);
});

test('a first door that wins early leaves nobody else asked', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  const net = network((url) => (url.startsWith('https://d0.') ? body(GOOD) : status(500)));
  const { value } = await run(net, doors);
  assert.deepEqual([...value.files.keys()], ['css/site.css', 'index.html', 'notes.txt']);
  assert.deepEqual(value.car, GOOD);
  await net.advance(30_000);
  assert.deepEqual(net.times(), [['d0.example', 0]]);
});

test('a door with the wrong site loses to a later gateway; tries under way are aborted', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  const net = network((url) => {
    if (url.startsWith('https://d0.')) return body(OTHER);
    if (url.startsWith('https://g0.')) return body(GOOD);
    return 'hang';
  });
  const { value } = await run(net, doors);
  assert.equal(value.files.size, 3);
  assert.deepEqual(net.times().map(([h]) => h), ['d0.example', 'd1.example:8443', 'd2.example', 'g0.example']);
  assert.deepEqual(net.aborted.sort(), [`https://d1.example:8443/sites/${ADDRESS}.car`, `https://d2.example/sites/${ADDRESS}.car`]);
  await net.advance(20_000);
  assert.equal(net.asked.length, 4);
});

test('mixed failures: the general sentence, every reason in the detail', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  const net = network((url) => {
    if (url.startsWith('https://d0.')) return status(404);
    if (url.startsWith('https://d1.')) return 'hang';
    if (url.startsWith('https://g0.')) return body(OTHER);
    if (url.startsWith('https://g1.')) return body(new TextEncoder().encode('<html>busy</html>'));
    if (url.startsWith('https://g2.')) return Promise.reject(new TypeError('fetch failed'));
    return status(404);
  });
  const { error } = await run(net, doors.slice(0, 2), 200_000);
  assert.equal(error.message, NOT_FETCHED);
  const reasons = error.detail.split('; ');
  assert.equal(reasons.length, 5);
  assert.ok(reasons.includes('d0.example answered 404'));
  assert.ok(reasons.includes('the gateway sent a different site'));
  assert.ok(reasons.includes('fetch failed'));
  assert.ok(reasons.includes('d1.example:8443 took too long'));
  assert.equal(reasons.at(-1), 'd1.example:8443 took too long'); // 120 s after 1.5 s: the last to fail
});

test('an endless answer is dropped past the byte limit', async () => {
  let sent = 0;
  let cancelled = false;
  const endless = new ReadableStream({
    pull(c) {
      sent += 1_000_000;
      c.enqueue(new Uint8Array(1_000_000));
    },
    cancel() {
      cancelled = true;
    },
  });
  const fetch = async () => new Response(endless, { status: 200 });
  const error = await fetchSite(ADDRESS, ['https://d0.example'], { gateways: [], fetch, console: quiet }).catch((e) => e);
  assert.equal(error.message, NOT_FETCHED);
  assert.equal(error.detail, 'the site is larger than the app keeps (64 MB)');
  assert.ok(cancelled);
  assert.ok(sent <= BODY_LIMIT + 3_000_000, `${sent} bytes read`);
});

test('real doors on 127.0.0.1: the 404 door loses to the door that has the site', async (t) => {
  const servers = [];
  const serve = (handler) =>
    new Promise((resolve) => {
      const s = createServer(handler).listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${s.address().port}`));
      servers.push(s);
    });
  t.after(() => servers.forEach((s) => s.close()));
  const seen = [];
  const empty = await serve((req, res) => {
    seen.push(['empty', req.url, req.headers.accept]);
    res.writeHead(404).end();
  });
  const full = await serve((req, res) => {
    seen.push(['full', req.url, req.headers.accept]);
    res.writeHead(200, { 'content-type': 'application/vnd.ipld.car' }).end(GOOD);
  });
  const { files, car: bytes } = await fetchSite(ADDRESS, [empty, full], { gateways: [], console: quiet });
  assert.equal(files.size, 3);
  assert.deepEqual(bytes, GOOD);
  assert.deepEqual(seen, [
    ['empty', `/sites/${ADDRESS}.car`, 'application/vnd.ipld.car'],
    ['full', `/sites/${ADDRESS}.car`, 'application/vnd.ipld.car'],
  ]);
});

test('failures are told apart by their codes, not by words in a host name', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  // A door whose host says "stopped" and which fails for its own reason still counts.
  const net = network((url) => (url.startsWith('https://stopped.') ? status(500) : status(404)));
  const { error } = await run(net, ['https://stopped.example', 'https://d0.example']);
  assert.deepEqual([error.code, error.message], ['NOT_FETCHED', NOT_FETCHED]);
  assert.match(error.detail, /^stopped\.example answered 500; /);
  const absent = await run(network(() => status(404)), doors);
  assert.deepEqual([absent.error.code, absent.error.message], ['NOT_ON_DOORS', NOT_ON_DOORS]);
});
