// The node REST client against a small scripted server on 127.0.0.1: which statuses mean
// none, the attestation sources' switch-offs and shared cache, submit errors, exact amounts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { nodeApi, getJson, READ_LIMIT_MS, SUBMIT_LIMIT_MS, refused } from '../api.js';
import { parseJson, jsonText } from '../../base/bytes.js';

// Answers by path from a table: [status, body text]; records every request.
async function scripted(t, routes) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body, type: req.headers['content-type'] });
      const r = routes[req.url] ?? routes[req.url.split('?')[0]] ?? [404, '{}'];
      const [status, text] = typeof r === 'function' ? r(body) : r;
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(text);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}/`, seen };
}

test('404 means none only for rules, key and events; elsewhere it is NODE_404', async (t) => {
  const { base } = await scripted(t, {});
  const api = nodeApi(base);
  assert.equal(await api.rules(), null);
  assert.equal(await api.keyOf('0xAB'), null);
  assert.equal(await api.keyState('0xab'), null);
  assert.equal(await api.events('zel.key', 0), null);
  for (const call of [() => api.tip(), () => api.utxos('0xab'), () => api.tx('0x01'), () => api.header(3), () => api.activity('ab'), () => api.proposal('01')]) {
    await assert.rejects(call(), { message: 'NODE_404' });
  }
});

test('replies become plain values: rules, keys, events, utxos with exact amounts', async (t) => {
  const { base, seen } = await scripted(t, {
    '/rules': [200, '{"next_height":12,"new_rules":true,"switch_on_height":null,"min_fee":{"per_tx":1000,"per_byte":18446744073709551615},"min_output":700}'],
    '/key/abcd': [200, '{"ok":true,"key":{"commitment":"0xAB","txid":"0xCD","height":5},"pending":{"commitment":"0xEF","txid":"0x12"}}'],
    '/key/0000': [200, '{"error":"no"}'],
    '/events/zel.a%2Fb/10/2000': [200, '{"to":20,"tip_height":30,"events":[{"txid":"0x1"}]}'],
    '/utxos/abcd': [200, '{"utxos":[{"txid":"0xAA","vout":1,"value":9007199254740993},{"txid":"0xbb","vout":0,"value":5}]}'],
    '/mempool/txids': [200, '{"txids":[{"txid":"0x1"},{"txid":"0x2"}]}'],
    '/tip': [500, 'oops'],
  });
  const api = nodeApi(base);
  assert.deepEqual(await api.rules(), {
    nextHeight: 12, newRules: true, switchOnHeight: null, keyRecordsFrom: null,
    minFeeTx: 1000n, minFeePerByte: 18446744073709551615n, minOutput: 700n,
  });
  assert.deepEqual(await api.keyState('0xABCD'), {
    key: { commitment: '0xab', txid: '0xcd', height: 5 },
    waiting: { commitment: '0xef', txid: '0x12' },
  });
  await assert.rejects(api.keyState('0x0000'), { message: 'NODE_KEY' });
  assert.equal(await api.keyOf('0x0000'), null);
  assert.deepEqual(await api.events('zel.a/b', 10), { to: 20, tip: 30, events: [{ txid: '0x1' }] });
  assert.deepEqual(await api.utxos('0xabcd'), [
    { txid: '0xaa', vout: 1, value: 9007199254740993n },
    { txid: '0xbb', vout: 0, value: 5n },
  ]);
  assert.equal(seen.find((s) => s.url.startsWith('/utxos')).url, '/utxos/abcd?available=true');
  assert.deepEqual(await api.mempoolTxids(), ['0x1', '0x2']);
  await assert.rejects(api.tip(), { message: 'NODE_500' });
});

test('under old rules the fee minimums read as 0', async (t) => {
  const { base } = await scripted(t, { '/rules': [200, '{"next_height":1,"new_rules":false,"min_fee":{"per_tx":5,"per_byte":1}}'] });
  const r = await nodeApi(base).rules();
  assert.equal(r.minFeeTx, 0n);
  assert.equal(r.minFeePerByte, 0n);
  assert.equal(r.minOutput, 0n);
});

test('attestation sources switch off after a 404; recent ones are fetched once per 30 s', async (t) => {
  const { base, seen } = await scripted(t, {
    '/recent/attestations/200': [200, '{"items":[{"proposal_id":"0xAA","domain":"a","attest_count":2,"score_sum":7},{"proposal_id":"0xbb","domain":"b","attest_count":1,"score_sum":1}]}'],
  });
  let now = 1000;
  const api = nodeApi(base, { now: () => now });
  assert.deepEqual([...(await api.checksIn('a'))], [['0xaa', { count: 2, scoreSum: 7 }]]);
  assert.deepEqual([...(await api.resonanceIn('b'))], [['0xbb', 1]]);
  await api.checksIn('c');
  const paths = seen.map((s) => s.url);
  assert.deepEqual(paths, ['/attestations/domain/a', '/recent/attestations/a/200', '/recent/attestations/200']);
  now += 30_000;
  await api.checksIn('a');
  assert.equal(seen.length, 4, 'only the shared list again, never the switched-off sources');
  assert.equal(seen[3].url, '/recent/attestations/200');
});

test('submit posts {tx} as JSON with exact digits; refusals carry err and code', async (t) => {
  const { base, seen } = await scripted(t, {
    '/tx/submit': (body) =>
      JSON.parse(body).tx.locktime === 1
        ? [400, '{"ok":false,"err":"the outputs exceed the inputs","code":"OVERSPEND"}']
        : JSON.parse(body).tx.locktime === 2
          ? [502, 'not json']
          : [200, '{"ok":true,"txid":"0xfeed"}'],
  });
  const api = nodeApi(base);
  const tx = (locktime) => ({
    version: 1,
    inputs: [{ txid: '0x' + '01'.repeat(32), vout: 0, scriptSig: Uint8Array.of(1, 2) }],
    outputs: [{ value: 2n ** 64n - 1n, addr20: '0x' + '02'.repeat(20) }],
    locktime,
    app: { kind: 'none' },
  });
  assert.equal(await api.submit(tx(0)), '0xfeed');
  assert.equal(seen[0].type, 'application/json');
  assert.match(seen[0].body, /"value":18446744073709551615/);
  assert.deepEqual(Object.keys(JSON.parse(seen[0].body)), ['tx']);
  await assert.rejects(api.submit(tx(1)), { message: 'the outputs exceed the inputs', code: 'OVERSPEND' });
  await assert.rejects(api.submit(tx(2)), { message: 'NODE_502', code: 'NODE_502' });
  // Which failures are the node's own no, and which leave it unknown whether the write went out.
  const failure = (p) => p.then(() => assert.fail('not refused'), (e) => e);
  assert.equal(refused(await failure(api.submit(tx(1)))), true, 'the node said why');
  assert.equal(refused(await failure(api.submit(tx(2)))), false, 'a server error without the node\'s word');
  assert.equal(refused(new TypeError('Load failed')), false, 'a dropped connection');
});

test('a submit the node takes and never answers ends at its time limit, as an outcome not known', async (t) => {
  const open = new Set();
  const server = createServer((req, res) => {
    open.add(res);
    res.on('close', () => open.delete(res));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  const api = nodeApi(`http://127.0.0.1:${server.address().port}`, { submitTimeout: 150 });
  const tx = { version: 1, inputs: [], outputs: [], locktime: 0, app: { kind: 'none' } };
  const e = await api.submit(tx).then(() => assert.fail('answered'), (x) => x);
  assert.deepEqual([e.name, e.message, e.code], ['NodeError', 'NODE_TIMEOUT', 'TIMEOUT']);
  assert.equal(refused(e), false);
  assert.equal(SUBMIT_LIMIT_MS, 30000);
  const end = Date.now() + 5000;
  while (open.size && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  assert.equal(open.size, 0, 'the abandoned submit let go of its connection');
});

test('getJson: none on 404, the host and status otherwise', async (t) => {
  const { base } = await scripted(t, { '/ok': [200, '{"a":12345678901234567890}'], '/bad': [503, ''] });
  assert.equal(await getJson(base + 'missing'), null);
  assert.deepEqual(await getJson(base + 'ok'), { a: 12345678901234567890n });
  await assert.rejects(getJson(base + 'bad'), { message: `${new URL(base).host} answered 503`, code: 'NODE_503' });
});

test('JSON keeps integers exact both ways and leaves strings alone', () => {
  const text = '{"a":[9007199254740993,-9007199254740993,1.5e300,12,"9007199254740993"],"b":"x\\"1234567890123456789"}';
  assert.deepEqual(parseJson(text), { a: [9007199254740993n, -9007199254740993n, 1.5e300, 12, '9007199254740993'], b: 'x"1234567890123456789' });
  assert.equal(jsonText({ v: 2n ** 64n - 1n, w: [1n], s: 'a' }), '{"v":18446744073709551615,"w":[1],"s":"a"}');
});

test('a stalled node fails every read within the limit instead of hanging it', async (t) => {
  // Takes each request and never answers; one route sends its headers and then stalls.
  const open = new Set();
  const server = createServer((req, res) => {
    open.add(req);
    req.socket.on('close', () => open.delete(req));
    if (req.url !== '/tip') return;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.write('{"hei');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  const api = nodeApi(base, { timeout: 150 });
  const timedOut = { name: 'NodeError', message: 'NODE_TIMEOUT', code: 'TIMEOUT' };
  for (const call of [() => api.tip(), () => api.rules(), () => api.utxos('0xab'), () => api.events('zel.key', 0)]) {
    await assert.rejects(call(), timedOut);
  }
  // The attestation reader falls back through its three sources, each within the limit.
  assert.deepEqual(await api.resonanceIn('zel.a'), new Map());
  await assert.rejects(getJson(`${base}/tip`, 150), { code: 'TIMEOUT' });
  assert.equal(READ_LIMIT_MS, 15000, 'the node client waits as long as getJson by default');
  // Every abandoned request let go of its connection.
  const end = Date.now() + 5000;
  while (open.size && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  assert.equal(open.size, 0);
});

test('JSON text is written by walking the value: no string passes itself off as a number', () => {
  // Without BigInt the text is JSON.stringify's, whatever the value holds.
  const plain = [
    { a: [1, 'two', null, true, undefined, () => 1], b: undefined, c: { d: [] }, e: {} },
    ['\u0000', '\u00000\u0000', '"quoted"\n', 'é\ud83d\ude00'],
    { when: new Date(0), n: NaN, inf: -Infinity, boxed: [Object(1), Object('s'), Object(false)] },
    'text', 7, null,
  ];
  for (const v of plain) assert.equal(jsonText(v), JSON.stringify(v));
  assert.equal(jsonText(undefined), undefined);

  assert.equal(jsonText({ uri: '\u00000\u0000', fee: 5n }), '{"uri":"\\u00000\\u0000","fee":5}');
  const values = [
    { uri: '\u00000\u0000', fee: 2n ** 64n - 1n, list: [-(2n ** 63n), '\u0000big:5', { k: 9007199254740993n }] },
    { '\u0000big:1': '\u0000big:2', '\u0000str:0': ['\u0000str:0', 18446744073709551615n] },
  ];
  for (const v of values) assert.deepEqual(parseJson(jsonText(v)), v);
  const cyclic = { a: 1 };
  cyclic.self = [cyclic];
  assert.throws(() => jsonText(cyclic), TypeError);
});

test('reading JSON: a string that looks like a marked number stays a string', () => {
  const text = '{"uri" : "\\u0000big:5", "\\u0000big:7" :\t"\\u0000big:7", "n":12345678901234567890, "a":["\\u0000str:0"]}';
  assert.deepEqual(parseJson(text), { uri: '\u0000big:5', '\u0000big:7': '\u0000big:7', n: 12345678901234567890n, a: ['\u0000str:0'] });
  assert.throws(() => parseJson('{"a":"\\u0000x", 12345678901234567890}'), SyntaxError);
});
