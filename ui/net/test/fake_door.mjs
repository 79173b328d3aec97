// A small live-channel door on loopback for tests: GET /live, POST /live/<topic> and long-polled
// GET /live/<topic>?wait=&after=. It checks what it is told with the client's own checker (it
// stands in for a door, not for the checks under test), names each sender as `from`, and can be
// made to refuse posts, skew its clock, or refuse `at` values far from its clock.
import { createServer } from 'node:http';
import { checkMessage } from '../live/sign.js';

export async function fakeDoor({ network, skewMs = 0, clockSlackMs = null, postStatus = null, maxWaitMs = 1000, tellsTime = true } = {}) {
  const topics = new Map(); // topic -> [{ seq, msg }]
  const waiting = new Set();
  const log = [];
  let seq = 0;
  const clock = () => (door.tellsTime ? Date.now() + door.skewMs : undefined);
  const door = { skewMs, clockSlackMs, postStatus, tellsTime, log, topics, url: '' };

  const send = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const after = (topic, n) => (topics.get(topic) ?? []).filter((e) => e.seq > n);

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://door');
    log.push(`${req.method} ${url.pathname}${url.search}`);
    if (url.pathname === '/live' && req.method === 'GET') return send(res, 200, { live: 1 });
    const m = /^\/live\/([^/]+)$/.exec(url.pathname);
    if (!m) return send(res, 404, { error: 'no such path' });
    const topic = decodeURIComponent(m[1]);
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        if (door.postStatus) return send(res, door.postStatus, { now: clock() });
        let msg;
        try {
          msg = JSON.parse(body);
        } catch {
          return send(res, 400, { now: clock() });
        }
        if (door.clockSlackMs !== null && Math.abs(msg.at - (Date.now() + door.skewMs)) > door.clockSlackMs)
          return send(res, 400, { code: 'clock', now: clock() });
        const from = checkMessage(topic, msg, network);
        if (!from) return send(res, 400, { code: 'sig', now: clock() });
        const list = topics.get(topic) ?? [];
        if (list.some((e) => e.msg.from === from && e.msg.at === msg.at)) return send(res, 409, { now: clock() });
        list.push({ seq: ++seq, msg: { ...msg, from } });
        topics.set(topic, list);
        for (const w of [...waiting]) w();
        send(res, 200, { ok: true, now: clock() });
      });
      return;
    }
    const from = Number(url.searchParams.get('after') ?? 0);
    const wait = Math.min(Number(url.searchParams.get('wait') ?? 0) * 1000, maxWaitMs);
    const answer = () => {
      const found = after(topic, from);
      send(res, 200, { now: clock(), next: found.length ? found[found.length - 1].seq : from, msgs: found.map((e) => e.msg) });
    };
    if (after(topic, from).length) return answer();
    const wake = () => {
      if (!after(topic, from).length) return;
      done();
    };
    const timer = setTimeout(() => done(), wait);
    function done() {
      clearTimeout(timer);
      waiting.delete(wake);
      if (!res.writableEnded) answer();
    }
    waiting.add(wake);
    req.on('close', () => {
      clearTimeout(timer);
      waiting.delete(wake);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  door.url = `http://127.0.0.1:${server.address().port}`;
  door.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return door;
}
