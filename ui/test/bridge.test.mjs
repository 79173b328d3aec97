// The script interface that the shell places into its pages, run against a fake channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../shell/bridge.js', import.meta.url), 'utf8');

function page(answer) {
  const sent = [];
  const window = {
    webkit: { messageHandlers: { quorvel: { postMessage: async (text) => { sent.push(JSON.parse(text)); return answer(JSON.parse(text)); } } } },
  };
  new Function('window', 'btoa', 'atob', source)(window, btoa, atob);
  return { q: window.quorvel, window, sent };
}

test('commands carry JSON arguments or raw bytes with headers', async () => {
  const { q, sent } = page(() => JSON.stringify({ ok: 1 }));
  assert.equal(await q.invoke('node_state'), 1);
  await q.invoke('site_put', new Uint8Array([0, 255, 7]), { headers: { 'x-cid': 'b1', 'x-path': 'a.txt' } });
  assert.deepEqual(sent[0], { cmd: 'node_state', args: {} });
  assert.deepEqual(sent[1], { cmd: 'site_put', body_b64: 'AP8H', headers: { 'x-cid': 'b1', 'x-path': 'a.txt' } });
});

test('byte answers arrive as an array buffer, errors as the plain text', async () => {
  const { q } = page((m) => (m.cmd === 'site_car' ? '{"ok_b64":"AP8="}' : '{"error":"The site isn\'t here yet."}'));
  const bytes = await q.invoke('site_car', { cid: 'b' });
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(bytes)], [0, 255]);
  await assert.rejects(q.invoke('site_open', {}), (e) => e === "The site isn't here yet.");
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
