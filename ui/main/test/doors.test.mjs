// Doors: which announced doors are kept, the list and its cache, the reading node, and
// handing a site over with every outcome a door can give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDoors, LIST_FOR_MS, FULL_PASS_MS, RETRY_MS } from '../doors.js';
import * as rules from '../../net/sites/hosts.js';
import { fakeBridge, json } from './fakes.mjs';
import * as http from '../../net/base/http.js';

// A network of doors: `routes[url]` is a Response, a function giving one, or missing (refused).
function network(routes) {
  const asked = [];
  const fetch = async (url, init = {}) => {
    asked.push(`${init.method ?? 'GET'} ${url}`);
    const r = routes[`${init.method ?? 'GET'} ${url}`] ?? routes[url];
    if (!r) throw new TypeError('fetch failed');
    return typeof r === 'function' ? r(init) : r.clone();
  };
  return { fetch, asked };
}

function doorsWith({ builtIn = ['https://d1.example', 'https://d2.example'], routes = {}, ownReady = false, clock = { t: 0 }, car } = {}) {
  const bridge = fakeBridge({ doors: builtIn, site_car: car ?? (() => new Uint8Array([1, 2, 3]).buffer), site_url: (a) => `http://brackenmoor.localhost:8800/?node=${a.node}` });
  const net = network(routes);
  const shared = { rpc: 'http://127.0.0.1:8789', ownReady };
  const doors = makeDoors({ bridge, fetch: net.fetch, http, now: () => clock.t, shared, rules });
  return { doors, net, bridge, clock, shared };
}

const ok = () => json({ ok: true });

test('doorList: built-in doors first, then announced ones newest first, only those that answer', async () => {
  const routes = {
    'https://d1.example/proposals/zel.doors/200': json({ proposals: [
      { uri: 'https://old.example/', height: 3 },
      { uri: 'https://new.example', height: 9 },
      { uri: 'https://127.0.0.1', height: 10 },
      { uri: 'https://d2.example/', height: 8 },
      { uri: 'https://deep.example/x', height: 7 },
    ] }),
    'https://d1.example/sites': ok(),
    'https://d2.example/sites': json({ ok: false }),
    'https://new.example/sites': ok(),
    'https://old.example/sites': ok(),
  };
  const { doors, net, clock } = doorsWith({ routes });
  assert.deepEqual(await doors.doorList(), ['https://d1.example', 'https://new.example', 'https://old.example']);
  // Cached for an hour.
  const n = net.asked.length;
  clock.t = LIST_FOR_MS - 1;
  await doors.doorList();
  assert.equal(net.asked.length, n);
  clock.t = LIST_FOR_MS;
  await doors.doorList();
  assert.ok(net.asked.length > n);
});

test('doorList: nothing answers and nothing is announced: the built-in doors, unprobed', async () => {
  const { doors } = doorsWith({ routes: {} });
  assert.deepEqual(await doors.doorList(), ['https://d1.example', 'https://d2.example']);
});

test('doorList: an announcement that is not JSON, or of the wrong shape, is skipped', async () => {
  for (const body of ['<html>', JSON.stringify({ proposals: 'x' }), JSON.stringify([1, 2]),
    JSON.stringify({ proposals: [null, 7, { uri: 5 }, { uri: 'https://a.example', height: 'x' }] })]) {
    const routes = {
      'https://d1.example/proposals/zel.doors/200': new Response(body, { status: 200 }),
      'https://d1.example/sites': ok(),
      'https://a.example/sites': ok(),
    };
    const { doors } = doorsWith({ routes });
    const list = await doors.doorList();
    assert.equal(list[0], 'https://d1.example', body);
  }
  // An answer past the size limit is not read at all.
  const huge = new Response('{"proposals":[]}', { status: 200, headers: { 'content-length': '50000000' } });
  const { doors } = doorsWith({ routes: { 'https://d1.example/proposals/zel.doors/200': huge, 'https://d1.example/sites': ok() } });
  assert.deepEqual(await doors.doorList(), ['https://d1.example']);
});

test('doorList: read through this computer once it is ready, and the local network door comes first', async () => {
  const routes = { 'http://127.0.0.1:8789/proposals/zel.doors/200': json({ proposals: [] }), 'http://127.0.0.1:8974/sites': ok() };
  const bridge = fakeBridge({ doors: [] });
  const net = network(routes);
  const doors = makeDoors({ bridge, fetch: net.fetch, http, shared: { rpc: 'http://127.0.0.1:8789', ownReady: true }, network: { doors: ['http://127.0.0.1:8974'] }, rules });
  assert.deepEqual(await doors.doorList(), ['http://127.0.0.1:8974']);
  assert.ok(net.asked.includes('GET http://127.0.0.1:8789/proposals/zel.doors/200'));
});

test('doorsAnswer: the highest tip, kept for a minute; readingNode: the first door with a tip', async () => {
  const routes = {
    'https://d1.example/sites': ok(), 'https://d2.example/sites': ok(),
    'https://d1.example/tip': new Response('x', { status: 502 }),
    'https://d2.example/tip': json({ height: 420 }),
  };
  const { doors, net, clock, shared } = doorsWith({ routes });
  assert.equal(await doors.doorsAnswer(), true);
  assert.equal(doors.top(), 420);
  const n = net.asked.length;
  clock.t = 59_999;
  await doors.doorsAnswer();
  assert.equal(net.asked.length, n);
  assert.equal(await doors.readingNode(), 'https://d2.example');
  assert.equal(await doors.brackenmoorUrl(), 'http://brackenmoor.localhost:8800/?node=https://d2.example');
  shared.ownReady = true;
  assert.equal(await doors.readingNode(), 'http://127.0.0.1:8789');
});

test('doorsAnswer: no door answering gives false and a top of 0; readingNode falls back to this computer', async () => {
  const { doors } = doorsWith({ routes: {} });
  assert.equal(await doors.doorsAnswer(), false);
  assert.equal(doors.top(), 0);
  assert.equal(await doors.readingNode(), 'http://127.0.0.1:8789');
});

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const car = (door) => `${door}/sites/${CID}.car`;

// Each door: [HEAD answer, POST answer].
function seedDoors(plan) {
  const builtIn = Object.keys(plan);
  const routes = {};
  for (const [door, [head, post]] of Object.entries(plan)) {
    routes[`https://${door}/sites`] = ok();
    if (head) routes[`HEAD ${car(`https://${door}`)}`] = head;
    if (post) routes[`POST ${car(`https://${door}`)}`] = post;
  }
  return doorsWith({ builtIn: builtIn.map((d) => `https://${d}`), routes });
}

test('seed: held, waiting and refusing doors', async () => {
  const holds = [new Response(null, { status: 200 })];
  const waits = [new Response(null, { status: 404 }), new Response('{}', { status: 403 })];
  const refuses = [new Response(null, { status: 404 }), json({ message: 'Too big for this door.' }, 413)];
  const cases = [
    ['one holds, one waits, one refuses', { 'a.example': holds, 'b.example': waits, 'c.example': refuses }, 1, undefined],
    ['one waits, one refuses', { 'b.example': waits, 'c.example': refuses }, 0, undefined],
    ['only the refusal', { 'c.example': refuses }, 0, 'Too big for this door.'],
    ['a refusal without a message names the door', { 'c.example:8443': [new Response(null, { status: 404 }), new Response('<html>', { status: 500 })] }, 0, 'c.example:8443 answered 500.'],
    ['a POST taken counts', { 'd.example': [new Response(null, { status: 404 }), new Response(null, { status: 201 })] }, 1, undefined],
  ];
  for (const [what, plan, count, refused] of cases) {
    const { doors } = seedDoors(plan);
    assert.equal(await doors.seed(CID), count, what);
    assert.equal(doors.onDoors.get(CID), count, what);
    assert.equal(doors.refused.get(CID), refused, what);
  }
});

test('seed: a door answering HEAD with 500 is neither counted nor posted to; the archive is read once', async () => {
  const { doors, net, bridge } = seedDoors({
    'a.example': [new Response(null, { status: 500 })],
    'b.example': [new Response(null, { status: 404 }), new Response(null, { status: 200 })],
    'c.example': [new Response(null, { status: 404 }), new Response(null, { status: 200 })],
  });
  assert.equal(await doors.seed(CID), 2);
  assert.ok(!net.asked.some((a) => a.startsWith('POST https://a.example')));
  assert.equal(bridge.of('site_car').length, 1);
});

test('seed: site_car failing skips the door and leaves nothing refused', async () => {
  const { doors } = doorsWith({
    builtIn: ['https://a.example'],
    routes: { 'https://a.example/sites': ok(), [`HEAD ${car('https://a.example')}`]: new Response(null, { status: 404 }) },
    car: () => { throw 'The site isn\'t here.'; },
  });
  assert.equal(await doors.seed(CID), 0);
  assert.equal(doors.refused.has(CID), false);
});

test('seedPass: the first pass hands everything over; later ones only sites no door holds, after 10 minutes', async () => {
  const clock = { t: 1_000 };
  const other = 'bafybeibbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
  const routes = {
    'https://a.example/sites': ok(),
    [`HEAD ${car('https://a.example')}`]: new Response(null, { status: 200 }),
    [`HEAD https://a.example/sites/${other}.car`]: new Response(null, { status: 404 }),
    [`POST https://a.example/sites/${other}.car`]: new Response(null, { status: 403 }),
  };
  const { doors } = doorsWith({ builtIn: ['https://a.example'], routes, clock });
  const sites = [{ cid: CID }, { cid: other }, { cid: 'bcarried', carried: true }];
  assert.deepEqual(await doors.seedPass(sites), [CID, other, 'bcarried']);
  clock.t += 60_000;
  assert.deepEqual(await doors.seedPass(sites), []);
  clock.t += RETRY_MS;
  assert.deepEqual(await doors.seedPass(sites), [other]);
  clock.t = 1_000 + FULL_PASS_MS + 1;
  assert.deepEqual(await doors.seedPass(sites), [CID, other, 'bcarried']);
});
