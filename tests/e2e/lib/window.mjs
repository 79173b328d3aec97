// What the tests of the real window share: the person's browser as the opener finds it, the
// page script the window runs on each load, and pictures of one of its windows.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { chmodSync, mkdirSync, readFileSync, readdirSync, existsSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { root, until } from './harness.mjs';
import { run, testNetworkId } from './app.mjs';

// The opener's default browser for http and https: a script that notes each address it is
// handed, and the rendering settings the application gave itself if they reached it.
// Returns the lines noted so far. With `stays`, it stays open as a browser does (until killed),
// noting its process in `dir/browsers.pid` and saying a line on each of its standard streams.
// Each start also notes the person's data folders it was handed, and any QUORVEL_OPENER_
// variable, in `dir/browser-env.txt`.
export function fakeBrowser(env, dir, { stays = false } = {}) {
  const noted = join(dir, 'opened.txt');
  const script = join(dir, 'browser.sh');
  const staying = `echo $$ >> '${join(dir, 'browsers.pid')}'\necho 'the browser says hello'\necho 'the browser says hello' >&2\nexec sleep 3600\n`;
  const folders = `{ echo "XDG_DATA_HOME=\${XDG_DATA_HOME-(unset)}"; echo "XDG_DATA_DIRS=\${XDG_DATA_DIRS-(unset)}"; env | grep '^QUORVEL_OPENER_'; } >> '${join(dir, 'browser-env.txt')}'\n`;
  writeFileSync(script, `#!/bin/sh\necho "$1\${GDK_GL:+ GDK_GL=$GDK_GL}\${WEBKIT_DISABLE_DMABUF_RENDERER:+ WEBKIT_DISABLE_DMABUF_RENDERER}" >> '${noted}'\n${folders}${stays ? staying : ''}`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');
  return () => (existsSync(noted) ? readFileSync(noted, 'utf8').split('\n').filter(Boolean) : []);
}

// The system's shared data (XDG_DATA_DIRS) without its desktop entries, as on a machine whose
// programs were never indexed: GIO finds no browser but one the test puts in place.
export function shareWithoutEntries(dir) {
  const share = join(dir, 'share');
  mkdirSync(share);
  for (const entry of readdirSync('/usr/share')) if (entry !== 'applications') symlinkSync(join('/usr/share', entry), join(share, entry));
  return share;
}

// A page script for QUORVEL_TEST_PAGE_SCRIPT, written to `dir/name`. `body` runs once the
// window's page is there and has been handed `network`, with these at hand: log(text) (a
// "[test] ..." console line the test reads from the application's output), wait(ms),
// until(check, every = poll), main (the page's test hook) and $(id). A throw is logged as
// "[test] failed ...".
export function pageScript(dir, name, body, { network = { doors: [], gateways: [], networkId: testNetworkId }, poll = 100 } = {}) {
  const file = join(dir, name);
  writeFileSync(file, `
    (async () => {
      const log = (t) => console.log('[test] ' + t);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (f, ms = ${poll}) => { while (!(await f())) await wait(ms); };
      while (!window.quorvelMain) await wait(20);
      const main = window.quorvelMain;
      main.useNetwork(${JSON.stringify(network)});
      const $ = (id) => document.getElementById(id);
      ${body}
    })().catch((e) => console.log('[test] failed ' + (e && e.stack || e)));
  `);
  return file;
}

// tests/e2e/lib/xwindows.py on the test's display: what it prints.
export async function xwindows(env, ...args) {
  return (await run('/usr/bin/python3', [join(root, 'tests', 'e2e', 'lib', 'xwindows.py'), ...args], { env })).stdout;
}

// A picture of the application's main window (or, given `size` as [width, height], of its
// window of that size) in `file`, taken again until `ready(file)` holds.
export async function shotWindow(app, env, file, { size = null, ready = async () => true, ms = 20000, what = 'the main window' } = {}) {
  mkdirSync(dirname(file), { recursive: true });
  const pid = String(app.child.pid);
  await until(async () => {
    const ids = size ? await xwindows(env, 'id', pid, ...size.map(String)) : await xwindows(env, 'ids', pid);
    const id = ids.trim().split('\n')[0];
    if (!id) return false;
    await run('import', ['-window', id, file], { env });
    return ready(file);
  }, ms, what);
  return file;
}

// For shotWindow: ready once the page has painted (a blank window has a colour or two) and
// holds still between two pictures (a busy display paints the page's changes late).
export function paintedAndStill(env) {
  let last = null;
  return async (file) => {
    const painted = Number((await run('identify', ['-format', '%k', file], { env })).stdout.trim()) > 50;
    const sum = createHash('sha256').update(readFileSync(file)).digest('hex');
    const still = painted && sum === last;
    last = sum;
    if (!still) await new Promise((r) => setTimeout(r, 1000));
    return still;
  };
}

// Where the page waits for the test: a step goes on once the test lets it. The page asks
// `url + '/' + step` until it answers 200; `url` goes into QUORVEL_TEST_CONNECT.
export async function startGate(t) {
  const let_ = new Set();
  const server = createServer((req, res) => {
    const step = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
    res.writeHead(let_.has(step) ? 200 : 404, { 'access-control-allow-origin': '*' }).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, go: (step) => let_.add(step) };
}
