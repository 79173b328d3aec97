// The market object client: canonical text and hashes, the signer of an object, the object
// service's requests and error codes, the graph queries and the executor loop's back-off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { privateKeyToAccount } from 'viem/accounts';
import * as M from '../market.js';
import { fakeMarket } from './fakes/market.mjs';
import { signedObject } from './fakes/maker.mjs';

const maker = privateKeyToAccount('0x' + 'a1'.repeat(32));

test('canonical text leaves out undefined members and the object hash; hashing ignores an old hash', () => {
  assert.equal(M.canonicalize({ b: 1, a: [true, null], objectHash: 'x', c: undefined }), '{"a":[true,null],"b":1}');
  assert.equal(M.canonicalize({ k: [undefined, { objectHash: 1, z: 'é', Z: '"' }] }), '{"k":[null,{"Z":"\\"","z":"é"}]}');
  const once = M.finalizeObject({ objectType: 'offer', payload: { n: '1' } });
  const twice = M.finalizeObject(once);
  assert.equal(twice.objectHash, once.objectHash);
  assert.equal(M.finalizeObject({ ...once, objectHash: '0xdead' }).objectHash, once.objectHash);
  assert.match(once.objectHash, /^0x[0-9a-f]{64}$/);
});

test('the signer of an object: its maker, or none when anything was changed', async () => {
  const o = await signedObject(maker, { objectType: 'offer', createdAt: 1, payload: { x: '1' } });
  const who = maker.address.toLowerCase();
  assert.equal(await M.objectSigner(o), who);
  assert.equal(await M.objectSigner({ ...o, objectHash: o.objectHash.toUpperCase().replace('0X', '0x') }), who, 'hash in any case');
  const cases = [
    ['an object hash that does not match its content', { ...o, payload: { x: '2' } }],
    ['content changed and hashed again', M.finalizeObject({ ...o, payload: { x: '2' } })],
    ['another scheme', M.finalizeObject({ ...o, signature: { ...o.signature, scheme: 'eip712' } })],
    ['a short signature', M.finalizeObject({ ...o, signature: { ...o.signature, signature: o.signature.signature.slice(0, 100) } })],
    ['a signature that is not hex', M.finalizeObject({ ...o, signature: { ...o.signature, signature: '0x' + 'zz'.repeat(65) } })],
    ['no signature', M.finalizeObject({ ...o, signature: undefined })],
    ['not an object', null],
  ];
  for (const [name, bad] of cases) assert.notEqual(await M.objectSigner(bad), who, name);
  for (const [name, bad] of cases.slice(2)) assert.equal(await M.objectSigner(bad), null, name);
});

test('the object service: requests, answers and error codes', async (t) => {
  const market = await fakeMarket(t, { count: 1 });
  const [node] = market.nodes;
  const c = new M.PexaNodeClient(node.url + '/');
  const o = await signedObject(maker, { objectType: 'offer', namespace: 'ns', createdAt: 1, references: [] });
  const put = await c.putObject(o);
  assert.equal(put.ok, true);
  assert.deepEqual(node.requests.at(-1), { method: 'POST', url: '/v1/objects', body: JSON.stringify(o) });
  const r = M.finalizeObject({ objectType: 'response', namespace: 'ns', createdAt: 2, references: [o.objectHash] });
  await c.putObject(r);
  assert.deepEqual(await c.getObject(o.objectHash), o);
  assert.equal(await c.getObject('0x' + '00'.repeat(32)), null, '404 is none');
  assert.deepEqual(await c.listObjects({ limit: 5, references: o.objectHash, namespace: 'ns', objectType: 'response', offset: 0 }), [r]);
  assert.equal(node.requests.at(-1).url, `/v1/objects?objectType=response&namespace=ns&references=${o.objectHash}&limit=5&offset=0`);
  await c.listObjects({ namespace: 'pexa:zel-usdc' });
  assert.equal(node.requests.at(-1).url, '/v1/objects?namespace=pexa%3Azel-usdc');
  assert.deepEqual((await c.walkGraph(o.objectHash)).objects, [o, r]);
  market.graphs.set('g1', { id: 'g1' });
  assert.deepEqual(await c.getGraph('g1'), { id: 'g1' });

  // Refusals carry the service's code, else the operation's own.
  await assert.rejects(c.putObject({ ...o, objectHash: '0x00' }), (e) => e.code === 'BAD_OBJECT_HASH');
  await assert.rejects(c.getGraph('none'), (e) => e.code === 'NOT_FOUND');
  node.status = 502;
  await assert.rejects(c.getObject(o.objectHash), (e) => e.code === 'SCRIPTED' && e.status === 502);
  const plain = new M.PexaNodeClient('http://x', { fetch: async () => new Response('<html>', { status: 500 }) });
  for (const [op, code] of [
    [() => plain.getObject('h'), 'GET_OBJECT_FAILED'],
    [() => plain.putObject({}), 'PUT_OBJECT_FAILED'],
    [() => plain.listObjects(), 'LIST_OBJECTS_FAILED'],
    [() => plain.walkGraph('h'), 'WALK_GRAPH_FAILED'],
    [() => plain.getGraph('g'), 'GET_GRAPH_FAILED'],
  ])
    await assert.rejects(op(), (e) => e.code === code, code);
});

// A small market history: two authorizations, each reserved and proven; one with a receipt
// for all three, one with a receipt for the reserve only; a third chain still open.
function history() {
  let at = 0;
  const obj = (objectType, references = [], payload = {}, namespace = 'ns') =>
    M.finalizeObject({ objectType, namespace, createdAt: ++at, references: references.map((x) => x.objectHash.toUpperCase().replace('0X', '0x')), payload });
  const auth = (n) => obj('authorization', [], { authorization: { validAfter: '100', validBefore: '200', n } });
  const a1 = auth(1), a2 = auth(2), a3 = auth(3);
  const r1 = obj('reserve', [a1], { lockedUntil: '150' });
  const r2 = obj('reserve', [a2], { lockedUntil: 0 });
  const r3 = obj('reserve', [a3], { lockedUntil: '300' });
  const p1 = obj('proof', [r1]), p2 = obj('proof', [r2]), p3 = obj('proof', [r3]);
  const done = obj('receipt', [a1, r1, p1], { verification: { txid: '0xAA' } });
  const part = obj('receipt', [r2], { verification: { txid: '0xbb' } });
  const dup = obj('receipt', [r2], { verification: { txid: '0xaa' } });
  const other = obj('authorization', [], {}, 'other');
  return { a1, a2, a3, r1, r2, r3, p1, p2, p3, done, part, dup, other, all: [a1, a2, a3, r1, r2, r3, p1, p2, p3, done, part, dup, other] };
}

test('graph queries over a market history', () => {
  const h = history();
  const graphs = M.findExecutableGraphs(h.all, { includeCompleted: true });
  assert.deepEqual(graphs.map((g) => [g.authorization, g.reserve, g.proof, g.status]), [
    [h.a1, h.r1, h.p1, 'completed'],
    [h.a2, h.r2, h.p2, 'consumed'],
    [h.a3, h.r3, h.p3, 'executable'],
  ]);
  assert.deepEqual(M.findExecutableGraphs(h.all).map((g) => g.authorization), [h.a3]);
  assert.deepEqual(M.findExecutableGraphs(h.all, { namespace: 'other' }), []);

  assert.deepEqual(M.openReserves(h.all), [h.r3]);
  assert.deepEqual(M.expiredReserves([...h.all, M.finalizeObject({ objectType: 'reserve', createdAt: 99, payload: { lockedUntil: '150' } })], 200_000).map((r) => r.createdAt), [99]);
  assert.deepEqual(M.receipts(h.all), [h.dup, h.part, h.done], 'newest first');
  assert.deepEqual(M.receipts([...h.all, M.finalizeObject({ objectType: 'receipt', createdAt: 50, references: ['0x01'] })], { current: true }), [h.dup, h.part, h.done]);
  assert.deepEqual(M.receiptsByReserve(h.all, h.r2.objectHash), [h.dup, h.part]);
  assert.deepEqual(M.receiptsByProof(h.all, h.p1.objectHash), [h.done]);
  assert.deepEqual(M.receiptsByTxid(h.all, '0xaa'), [h.dup, h.done]);
  assert.deepEqual(M.canonicalReceiptByReserve(h.all, h.r2.objectHash), {
    canonical: h.part,
    duplicateCount: 1,
    hashes: [h.part.objectHash, h.dup.objectHash],
  });
  assert.deepEqual(M.canonicalReceiptByTxid(h.all, '0xnone'), { canonical: null, duplicateCount: 0, hashes: [] });
  assert.equal(M.hasReceiptReferencing(h.all, h.p1.objectHash), true);
  assert.equal(M.hasReceiptReferencing(h.all, h.p3.objectHash), false);
  assert.equal(M.hasReserveForAuthorization(h.all, h.a3.objectHash.toUpperCase()), true);

  // Time windows, in seconds; validBefore 0 means open-ended.
  for (const [now, active] of [[99_000, false], [100_000, true], [200_000, true], [201_000, false]])
    assert.equal(M.isAuthorizationTimeActive(h.a3, now), active, `at ${now}`);
  const open = M.finalizeObject({ objectType: 'authorization', payload: { authorization: { validAfter: 0, validBefore: 0 } } });
  assert.equal(M.isAuthorizationActive(h.all, open, 10 ** 15), true);
  const revoke = M.finalizeObject({ objectType: 'revocation', createdAt: 1, payload: { targetHash: open.objectHash.toUpperCase() } });
  assert.equal(M.isAuthorizationActive([...h.all, revoke], open, 10 ** 15), false);
  assert.deepEqual(M.revocationsForTarget([revoke], open.objectHash), [revoke]);
  assert.equal(M.isAuthorizationTimeActive({ payload: {} }, 0), false);
});

test('namespaces: registering, evaluating, and the executable graphs that are not revoked', () => {
  const N = M.namespaceBook();
  assert.throws(() => N.registerNamespace({}), /NAMESPACE_MISSING/);
  assert.throws(() => N.getNamespace('nobody:here'), /UNSUPPORTED_NAMESPACE/);
  assert.ok(N.listNamespaces().includes(M.MARKET_NAMESPACE));
  const h = history();
  N.registerNamespace({
    namespace: 'ns',
    evaluate: (objects, o) => M.findExecutableGraphs(objects, { ...o, namespace: 'ns' }),
    reward: (g) => `reward for ${g.authorization.payload.authorization.n}`,
  });
  assert.equal(N.evaluateNamespace('ns', h.all).length, 1);
  assert.deepEqual(N.findExecutable('ns', h.all).map((g) => g.reward), ['reward for 3']);
  assert.deepEqual(N.findExecutable('ns', h.all, { includeCompleted: true }).map((g) => g.status), ['completed', 'consumed', 'executable']);
  const revoke = M.finalizeObject({ objectType: 'revocation', namespace: 'ns', createdAt: 1, references: [h.a3.objectHash] });
  assert.equal(N.findNextExecutable('ns', [...h.all, revoke]), null);
  assert.equal(N.findNextExecutable('ns', h.all).authorization, h.a3);
  assert.equal(M.graphNamespace({ takerAuthorization: h.a1 }), 'ns');
  assert.equal(M.graphPrimaryAuthorization({ makerAuthorization: h.a2, takerAuthorization: h.a1 }), h.a2);
  assert.deepEqual(M.refsLower(h.r1), [h.a1.objectHash]);
  // Another caller's book knows the market's namespace only.
  assert.deepEqual(M.namespaceBook().listNamespaces(), [M.MARKET_NAMESPACE]);
});

test('the executor executes, posts receipts, isolates failures and backs off after failed polls', async () => {
  const h = history();
  const executed = [];
  const errors = [];
  const waits = [];
  const logs = [];
  const puts = [];
  let polls = 0;
  const outcomes = ['fail', 'fail', 'fail', 'ok', 'fail', 'ok'];
  const client = {
    async listObjects() {
      if (outcomes[polls++] === 'fail') throw new Error('down');
      return h.all;
    },
    async putObject(o) {
      puts.push(o);
    },
  };
  const N = M.namespaceBook();
  N.registerNamespace({
    namespace: 'exec',
    evaluate: (objects) => [
      ...M.findExecutableGraphs(objects, { namespace: 'ns' }),
      { status: 'executable', authorization: { n: 'broken' } },
      { status: 'executable', authorization: { n: 'unverified' } },
    ],
    verify: (g) => g.authorization.n !== 'unverified',
    execute: async (g, { mode }) => {
      if (g.authorization.n === 'broken') throw new Error('cannot');
      return { receiptObject: { objectType: 'receipt', mode } };
    },
  });
  let run;
  run = M.runExecutor({
    namespace: 'exec',
    namespaces: N,
    mode: 'dry',
    client,
    backoff: { initialMs: 100, factor: 3, maxMs: 500 },
    pollIntervalMs: 1000,
    log: (...a) => logs.push(a.join(' ')),
    onExecuted: (g) => executed.push(g.authorization),
    onError: (e, where) => errors.push(where),
    sleep: async (ms) => {
      waits.push(ms);
      if (waits.length === 6) run.stop();
    },
  });
  await run.done;
  assert.deepEqual(waits, [100, 300, 500, 1000, 100, 1000]);
  assert.deepEqual(executed, [h.a3, h.a3]);
  assert.deepEqual(puts, [{ objectType: 'receipt', mode: 'dry' }, { objectType: 'receipt', mode: 'dry' }]);
  assert.deepEqual(errors, ['poll', 'poll', 'poll', 'execute', 'poll', 'execute']);
  assert.ok(logs.every((l) => l.startsWith('[executor]')));
  assert.ok(logs.some((l) => /after 3 failed polls/.test(l)), 'a log line when polling recovers');

  N.registerNamespace({ namespace: 'noexec', evaluate: () => [{ status: 'executable' }] });
  const failures = [];
  const r2 = M.runExecutor({
    namespace: 'noexec',
    namespaces: N,
    client,
    log: () => {},
    onError: (e, where) => failures.push([e.message, where]),
    sleep: async () => r2.stop(),
  });
  polls = 3;
  await r2.done;
  assert.deepEqual(failures, [['NAMESPACE_EXECUTOR_MISSING', 'execute']]);
});

test('stopping the executor ends its wait at once', async () => {
  let polled;
  const first = new Promise((r) => (polled = r));
  const run = M.runExecutor({
    namespace: M.MARKET_NAMESPACE,
    pollIntervalMs: 600_000,
    log: () => {},
    client: { listObjects: async () => (polled(), []) },
  });
  await first;
  run.stop();
  await run.done;
});
