// Runs in the web view: the full check of each generated site beside a baseline of the same
// archive only parsed and every block hashed with multiformats' SHA-256.
import { CarBufferReader } from '@ipld/car/buffer-reader';
import { sha256 } from 'multiformats/hashes/sha2';
import { filesFromCar } from '../../ui/net/sites/archive.js';

const RUNS = 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function baseline(bytes) {
  const reader = CarBufferReader.fromBytes(bytes);
  for (const { bytes: data } of reader.blocks()) await sha256.digest(data);
}

// What no check can avoid beyond hashing: the files' bytes written into new memory (here
// every block's, in one buffer). Where fresh memory is dear, this is what a check is held to.
function freshCopy(bytes) {
  const blocks = [...CarBufferReader.fromBytes(bytes).blocks()].map((b) => b.bytes);
  const out = new Uint8Array(blocks.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

async function time(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

async function main() {
  const manifest = await (await fetch('manifest.json')).json();
  const results = [];
  for (const site of manifest) {
    const bytes = new Uint8Array(await (await fetch(`${site.name}.car`)).arrayBuffer());
    if (site.kind === 'hostile') {
      let message = 'accepted';
      const ms = await time(() => filesFromCar(bytes, site.cid).catch((e) => (message = e.message)));
      results.push({ ...site, refusedMs: ms, message });
      continue;
    }
    const check = [];
    const base = [];
    const copy = [];
    let files = 0;
    const runBase = async () => base.push(await time(() => baseline(bytes)));
    const runCheck = async () => check.push(await time(async () => (files = (await filesFromCar(bytes, site.cid)).size)));
    for (let i = 0; i < RUNS; i += 1) {
      // Turn about which goes first, so that neither always finds the memory the other freed.
      if (i % 2 === 0) {
        await runBase();
        await runCheck();
      } else {
        await runCheck();
        await runBase();
      }
      copy.push(await time(async () => freshCopy(bytes)));
    }
    results.push({
      ...site, checked: files, checkMs: median(check), baselineMs: median(base), copyMs: median(copy),
      ratio: median(check) / median(base), ratios: check.map((c, i) => c / base[i]),
    });
  }
  return { agent: navigator.userAgent, secure: isSecureContext, results };
}

const post = (text) => window.webkit.messageHandlers.bench.postMessage(text);
main().then(
  (r) => post(JSON.stringify(r)),
  (e) => post(`error: ${e?.stack ?? e}`),
);
