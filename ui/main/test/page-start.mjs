// The window started the way its page starts it: the module script of index.html, read from
// the page itself, run against a window of stand-ins. Its imports are the page's files: the
// network client as the page loads it (without the parts fetched on first use) and those parts.
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as client from '../../net/index.js';
import { makeDom, memoryStorage } from './letters-dom.mjs';
import { fakeBridge } from './fakes.mjs';
import { fakeClock } from './dom.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const url = (p) => pathToFileURL(p).href;
const dir = mkdtempSync(join(tmpdir(), 'quorvel-page-'));

// What the client leaves to the files loaded on first use.
export const FIRST_USE = ['carRoot', 'fileFromCar', 'filesFromCar', 'fetchSite', 'packFolder', 'letters'];

function resolverFile() {
  const file = join(dir, 'resolver.mjs');
  const names = Object.keys(client).filter((n) => !FIRST_USE.includes(n));
  writeFileSync(file, `import * as all from ${JSON.stringify(url(join(here, '..', '..', 'net', 'index.js')))};\n` +
    names.map((n) => `export const ${n} = all.${n};\n`).join(''));
  return url(file);
}

const files = {
  './resolver.js': resolverFile(),
  './main.js': url(join(here, '..', 'main.js')),
  './archive.js': url(join(here, 'page-files', 'archive.mjs')),
  './pack.js': url(join(here, 'page-files', 'pack.mjs')),
  './letters.js': url(join(here, 'page-files', 'letters.mjs')),
  './buy.js': url(join(here, 'page-files', 'buy.mjs')),
};

const pageHtml = () => readFileSync(join(here, '..', 'index.html'), 'utf8');

export function pageScript() {
  const html = pageHtml();
  const scripts = [...html.matchAll(/<script type="module">([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  if (scripts.length !== 1) throw new Error(`index.html has ${scripts.length} module scripts`);
  return scripts[0].replace(/(['"])(\.\/[\w.-]+\.js)\1/g, (m, q, f) => {
    if (!files[f]) throw new Error(`the page imports ${f}, which the test doesn't know`);
    return JSON.stringify(files[f]);
  });
}

// The elements of the page's markup, by id (each a root of its own: the sections find them by id).
const markupIds = () => [...pageHtml().matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);

// A window: the document of the page's elements, the shell's bridge answering `answers`, local storage, the page's
// fetch, and timers the test moves (`run(ms)`).
export function fakeWindow({ answers = {}, fetch = async () => new Response('{}', { status: 404 }), storage = memoryStorage() } = {}) {
  const timers = fakeClock();
  const logged = [];
  return {
    document: makeDom(markupIds()),
    quorvel: fakeBridge(answers),
    fetch,
    localStorage: storage,
    navigator: { platform: 'Linux x86_64' },
    console: { log: (...a) => logged.push(a.join(' ')), warn: (...a) => logged.push(a.join(' ')), error: (...a) => logged.push(a.join(' ')) },
    logged,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    setInterval: timers.setInterval,
    clearInterval: timers.clearInterval,
    run: timers.run,
  };
}

let n = 0;
// Runs the page's script in `win`; gives what the page hands its tests (`window.quorvelMain`).
export async function startAsPage(win) {
  const file = join(dir, `page-${++n}.mjs`);
  writeFileSync(file, pageScript());
  globalThis.window = win;
  await import(url(file));
  return win.quorvelMain;
}
