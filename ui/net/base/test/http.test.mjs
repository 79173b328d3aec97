// The one reader against a real server on loopback: endless, slow and good answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readJson, readText } from '../http.js';
import { NetError } from '../errors.js';

const fetchFn = globalThis.fetch.bind(globalThis);

async function serve(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

const until = async (cond) => {
  while (!cond()) await new Promise((r) => setImmediate(r));
};

test('a body over the limit is refused without being read whole', async (t) => {
  const CHUNK = Buffer.alloc(16_384, 'a');
  const TOTAL = 64 * 1024 * 1024;
  const seen = { written: 0, closed: false, waiting: false };
  const s = await serve((req, res) => {
    if (req.url === '/declared') {
      // Says how long it is, sends a little, then waits: only the declared length can refuse it.
      res.writeHead(200, { 'content-length': String(TOTAL) });
      res.write(CHUNK);
      seen.waiting = true;
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.on('close', () => (seen.closed = true));
    const pump = () => {
      while (seen.written < TOTAL && !res.destroyed) {
        seen.written += CHUNK.length;
        if (!res.write(CHUNK)) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
  });
  t.after(s.close);
  for (const path of ['/streamed', '/declared']) {
    await assert.rejects(readJson(fetchFn, s.base + path, { limit: 100_000, timeout: 30_000 }), (e) => {
      assert.ok(e instanceof NetError, path);
      assert.equal(e.code, 'TOO_LARGE', path);
      assert.deepEqual(e.detail, { limit: 100_000 });
      return true;
    });
  }
  await until(() => seen.closed);
  assert.ok(seen.written < TOTAL / 4, `the server wrote ${seen.written} bytes before the reader hung up`);
});

test('an answer that does not come in time is a TIMEOUT; the caller\'s own stop passes on', async (t) => {
  const s = await serve((req, res) => {
    if (req.url === '/dribble') {
      // The head at once, the body never finished.
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('{"a":');
    }
    // '/silent' never answers at all.
  });
  t.after(s.close);
  for (const path of ['/silent', '/dribble']) {
    await assert.rejects(readText(fetchFn, s.base + path, { timeout: 150 }), (e) => {
      assert.equal(e.code, 'TIMEOUT', path);
      return true;
    });
  }
  const stop = new AbortController();
  const reading = readText(fetchFn, s.base + '/silent', { timeout: 30_000, signal: stop.signal });
  stop.abort(new NetError('STOPPED', 'stopped by the caller'));
  await assert.rejects(reading, (e) => e.code === 'STOPPED' && e.message === 'stopped by the caller');
});

test('a good answer parses with exact amounts; a body that is not JSON reads as undefined', async (t) => {
  const s = await serve((req, res) => {
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => res.end(JSON.stringify({ got: body })));
      return;
    }
    if (req.url === '/text') return res.writeHead(502).end('<html>bad gateway</html>');
    res.end('{"height": 12, "value": 18446744073709551615, "name": "é"}');
  });
  t.after(s.close);
  assert.deepEqual(await readJson(fetchFn, s.base + '/good', { limit: 100 }), {
    status: 200,
    ok: true,
    json: { height: 12, value: 18446744073709551615n, name: 'é' },
  });
  assert.deepEqual(await readJson(fetchFn, s.base + '/text'), { status: 502, ok: false, json: undefined });
  const posted = await readJson(fetchFn, s.base + '/post', { method: 'POST', body: 'hi', parse: JSON.parse });
  assert.deepEqual(posted.json, { got: 'hi' });
});
