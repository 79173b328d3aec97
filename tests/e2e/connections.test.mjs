// Clients that open connections and say nothing: the name server, a site server and the
// stand-in node keep answering everyone else, also under the usual desktop limit of 1,024
// open files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Harness, build, tempDir, until } from './lib/harness.mjs';
import { request } from './lib/http.mjs';
import { otherComputer } from './lib/netns.mjs';

const cid = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const asRoot = process.getuid?.() === 0;

// Opens `count` connections that send nothing; they are let go when the test ends.
async function holdIdle(t, port, count, address = '127.0.0.1') {
  const sockets = [];
  t.after(() => sockets.forEach((s) => s.destroy()));
  let open = 0;
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const s = net.connect(port, address);
    sockets.push(s);
    s.on('connect', () => { open += 1; resolve(); });
    s.on('error', resolve);
    s.on('close', resolve);
  })));
  return { sockets, open: () => sockets.filter((s) => !s.destroyed && s.readyState === 'open').length, opened: open };
}

// A request that must be answered well before any idle connection times out.
function promptly(port, options, ms = 5000) {
  return Promise.race([
    request(port, options),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms)),
  ]);
}

async function openSite(h, name = 'demo') {
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  await h.call('site_open', { name, cid });
  return JSON.parse(readFileSync(join(h.data, 'sites', 'sites.json'), 'utf8'))[name].port;
}

test('600 idle connections to the name server and to a site server lock nobody out', async (t) => {
  const h = await Harness.start(t, { sitePorts: '24201-24210' });
  const sitePort = await openSite(h);
  for (const port of [h.namePort, sitePort]) {
    const held = await holdIdle(t, port, 600);
    assert.equal(held.opened, 600);
    const r = await promptly(port, { host: 'demo.localhost' });
    assert.equal(r.status, 200);
    assert.equal(r.body, '<h1>demo</h1>');
    // The longest-idle connections made room; the rest are still open.
    await until(() => held.open() < 600, 5000, 'idle connections closed at the cap');
    assert.ok(held.open() > 100, String(held.open()));
  }
});

test('under a limit of 1,024 open files, 1,040 held connections leave the commands working', async (t) => {
  const h = await Harness.start(t, { sitePorts: '24211-24220', prefix: ['prlimit', '--nofile=1024:1024', '--'] });
  const sitePort = await openSite(h);
  await holdIdle(t, h.namePort, 520);
  await holdIdle(t, sitePort, 520);
  const key = '0x' + '11'.repeat(32);
  const address = '0x' + '22'.repeat(20);
  assert.equal(await h.call('wallet_set', { key, address }), null);
  await h.putFiles(cid, { 'more.txt': 'more' });
  assert.equal((await promptly(h.namePort, { host: 'demo.localhost' })).status, 200);
  assert.equal((await promptly(sitePort, { host: 'demo.localhost' })).status, 200);
});

test('the stand-in node survives 1,300 idle connections under a limit of 1,024 open files', async (t) => {
  const dir = tempDir(t, 'quorvel-zel-');
  const zel = join(build, 'zel');
  execFileSync(zel, ['genesis', '--out', join(dir, 'genesis.bin')]);
  const child = spawn('prlimit', ['--nofile=1024:1024', '--', zel, 'node', '--datadir', join(dir, 'db'), '--rpc', '127.0.0.1:0',
    '--genesis', join(dir, 'genesis.bin'), '--stop-on-stdin-close'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(() => child.stdin.end());
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /serving REST on 127\.0\.0\.1:(\d+)/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`zel ended with ${code} before serving`)));
  });
  await holdIdle(t, port, 1300);
  const r = await promptly(port, { path: '/health' });
  assert.equal(r.status, 200);
  assert.equal(child.exitCode, null, 'the node is still running');
  child.stdin.end();
  assert.equal(await exited, 0);
});

test('idle connections of another computer never count against this one', { skip: !asRoot && 'needs root for a network namespace' }, async (t) => {
  const h = await Harness.start(t, { env: { QUORVEL_NAME_LISTEN: '0.0.0.0:0' } });
  const port = h.namePort;
  const ns = otherComputer(t, 'qc', '198.51.100.5', '198.51.100.6');
  // The stranger opens 600 connections and keeps whatever stays open.
  const script = `const net=require('net');let open=0,closed=0,n=0;
    for(let i=0;i<600;i++){const s=net.connect(${port},'198.51.100.5');
      s.on('connect',()=>{open++;});s.on('close',()=>{closed++;done();});s.on('error',()=>{});}
    function done(){if(++n===600)console.log(JSON.stringify({open,closed}));}
    setTimeout(()=>{console.log(JSON.stringify({open,closed}));},8000);process.stdin.resume();`;
  const stranger = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => stranger.kill());
  const line = await new Promise((resolve) => createInterface({ input: stranger.stdout }).once('line', resolve));
  // Every one of them was closed as it was accepted.
  assert.deepEqual(JSON.parse(line).closed, 600);
  const r = await promptly(port, { host: 'local.localhost' });
  assert.equal(r.status, 200);
  const curl = spawnSync('ip', ['netns', 'exec', ns, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}',
    '-H', 'Host: stranger.localhost', `http://198.51.100.5:${port}/`]);
  assert.equal(curl.stdout.toString().trim(), '000', 'the stranger gets no answer at all');
  assert.equal(h.events('want-name').filter((e) => e.payload === 'stranger').length, 0);
});

// Sockets that ask for `path` with a 4 KiB receive buffer and never read: a child of
// their own (Node can't set the buffer), which reports once every answer has begun.
async function slowReaders(t, port, host, path, count) {
  const script = `
import socket, sys, select
socks = []
for _ in range(${count}):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", ${port}))
    s.sendall(b"GET ${path} HTTP/1.1\\r\\nHost: ${host}\\r\\n\\r\\n")
    socks.append(s)
waiting = list(socks)
while waiting:
    ready, _, _ = select.select(waiting, [], [], 10)
    if not ready: break
    waiting = [s for s in waiting if s not in ready]
print("ready", len(socks) - len(waiting), flush=True)
sys.stdin.read()
`;
  const child = spawn('/usr/bin/python3', ['-c', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return Number(line.split(' ')[1]);
}

test('parked asks, slow readers and idle connections of one local program at once lock nobody out', async (t) => {
  const h = await Harness.start(t, { sitePorts: '24231-24250' });
  await h.putFiles(cid, { 'index.html': '<h1>demo</h1>' });
  await h.call('site_open', { name: 'demo', cid });
  // Asks are answered only on sites served here: 13 of them, each a site of its own.
  for (let i = 0; i < 13; i += 1) {
    const site = `bafybei${String.fromCharCode(97 + i).repeat(52)}`;
    await h.putFiles(site, { 'index.html': `<h1>site ${i}</h1>` });
    await h.call('site_open', { name: `site${i}`, cid: site });
  }
  writeFileSync(join(h.data, 'sites', cid, 'big.bin'), Buffer.alloc(24 << 20, 1));
  const port = h.namePort;

  const readers = await slowReaders(t, port, 'demo.localhost', '/big.bin', 120);
  assert.equal(readers, 120);

  // 13 sites × 32 asks, each on a connection of its own that stays open.
  const asks = [];
  t.after(() => asks.forEach((s) => s.destroy()));
  await Promise.all(Array.from({ length: 13 * 32 }, (_, i) => new Promise((resolve) => {
    const host = `site${i % 13}.localhost:${port}`;
    const s = net.connect(port, '127.0.0.1', () => {
      s.write(`POST /.quorvel/write HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\n` +
        'Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}');
      resolve();
    });
    s.on('error', resolve);
    asks.push(s);
  })));
  await until(() => h.events('site-ask').length > 0, 5000, 'asks parked');
  await holdIdle(t, port, 300);

  // Each plain request in turn, with a client that gives up after a second.
  for (let i = 0; i < 5; i += 1) {
    const r = await promptly(port, { host: 'demo.localhost' }, 1000);
    assert.equal(r.status, 200);
    assert.equal(r.body, '<h1>demo</h1>');
  }
});
