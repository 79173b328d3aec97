// The script interface that the shell places into its pages, run against a fake channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../bridge.js', import.meta.url), 'utf8');

// `fetched` answers the requests that carry bytes: (url, init) => the reply's JSON text.
function page(answer, fetched = () => '{"ok":null}') {
  const sent = [];
  const requests = [];
  const window = {
    webkit: { messageHandlers: { quorvel: { postMessage: async (text) => { sent.push(JSON.parse(text)); return answer(JSON.parse(text)); } } } },
  };
  const fetch = async (url, init) => {
    const body = typeof init.body === 'string' ? init.body : new Uint8Array(init.body);
    requests.push({ url, method: init.method, headers: init.headers, body });
    const answer = fetched(url, init);
    const raw = answer instanceof Uint8Array;
    return {
      headers: { get: (name) => (name === 'content-type' ? (raw ? 'application/octet-stream' : 'application/json') : null) },
      text: async () => answer,
      arrayBuffer: async () => answer.buffer,
    };
  };
  new Function('window', 'btoa', 'atob', 'fetch', source)(window, btoa, atob, fetch);
  return { q: window.quorvel, window, sent, requests };
}

test('commands carry JSON arguments as messages, raw bytes as a request body with headers', async () => {
  const { q, sent, requests } = page(() => JSON.stringify({ ok: 1 }));
  assert.equal(await q.invoke('node_state'), 1);
  assert.equal(await q.invoke('site_put', new Uint8Array([0, 255, 7]), { headers: { 'x-cid': 'b1', 'x-path': 'a.txt' } }), null);
  assert.deepEqual(sent, [{ cmd: 'node_state', args: {} }]);
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, 'quorvel://app/.quorvel/call/site_put');
  assert.equal(requests[0].method, 'POST');
  assert.deepEqual(requests[0].headers, { 'x-cid': 'b1', 'x-path': 'a.txt' });
  assert.deepEqual([...requests[0].body], [0, 255, 7]);
});

test('a large body goes in parts of 1 MiB, and an error ends it', async () => {
  const big = new Uint8Array(2.5 * 1024 * 1024).map((_, i) => i % 251);
  const { q, requests } = page(() => '{"ok":null}', (url) => (url.endsWith('parts=3') ? '{"ok":"kept"}' : '{"ok":null}'));
  assert.equal(await q.invoke('site_keep_car', big.buffer, { headers: { 'x-cid': 'b1' } }), 'kept');
  assert.equal(requests.length, 3);
  const id = /id=(\w+)&/.exec(requests[0].url)[1];
  requests.forEach((r, i) => assert.equal(r.url, `quorvel://app/.quorvel/call/site_keep_car?id=${id}&part=${i}&parts=3`));
  assert.deepEqual(requests.map((r) => r.body.length), [1 << 20, 1 << 20, big.length - (2 << 20)]);
  assert.deepEqual(Buffer.concat(requests.map((r) => r.body)), Buffer.from(big));

  const failing = page(() => '{"ok":null}', () => '{"error":"malformed command call"}');
  await assert.rejects(failing.q.invoke('site_keep_car', big), (e) => e === 'malformed command call');
  assert.equal(failing.requests.length, 1);
});

test('an archive or a kept page comes back as the response body, errors as the plain text', async () => {
  const { q, sent, requests } = page(
    () => '{"error":"The site isn\'t here yet."}',
    (url) => (url.includes('/site_car?') ? new Uint8Array([0, 255]) : '{"error":"That isn\'t a web address."}'),
  );
  const bytes = await q.invoke('site_car', { cid: 'b' });
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(bytes)], [0, 255]);
  assert.equal(requests[0].url, 'quorvel://app/.quorvel/call/site_car?args=json');
  assert.equal(requests[0].body, '{"cid":"b"}');
  await assert.rejects(q.invoke('page_capture', { url: 'x' }), (e) => e === "That isn't a web address.");
  await assert.rejects(q.invoke('site_open', {}), (e) => e === "The site isn't here yet.");
  assert.deepEqual(sent.map((m) => m.cmd), ['site_open']);
});

test('events reach their listeners until they unlisten', async () => {
  const { q, window } = page(() => '{"ok":null}');
  const seen = [];
  const unlisten = await q.listen('node-changed', (e) => seen.push(e));
  window.__quorvel_event('node-changed', null);
  window.__quorvel_event('other', 1);
  unlisten();
  window.__quorvel_event('node-changed', null);
  assert.deepEqual(seen, [{ event: 'node-changed', payload: null }]);
});
