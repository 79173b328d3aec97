// Starts the local network: the stand-in node (a block every ZEL_LOCAL_BLOCK_MS), its door,
// the market and card-payment stand-ins and wren's letter answerer, each logging to a file of
// the state folder; on a fresh state it first writes the starting state (seed.mjs), once.
//   node tools/localnet/start.mjs --state DIR [--zel build/zel] [--ports local|free]
// With `--ports local` it takes the local profile's addresses (scripts/run); with `free`,
// ports of its own (tests). It prints one JSON line with the addresses once all is up, and
// stops everything when its standard input closes or it is told to end. A piece that fails
// to start is named, with why, on standard error, and nothing is left running. Its children
// (the node, the door, the answerer) watch their standard input, whose other end only it
// holds: killed outright, it still takes them with it. The rest runs inside it.
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, mkdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profiles } from '../../ui/net/index.js';
import { seed, mineUp } from './seed.mjs';
import { startMarket } from './market.mjs';
import { startWebsite } from './website.mjs';

const root = join(import.meta.dirname, '..', '..');
const NET = profiles.local;
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const state = arg('--state');
if (!state) {
  console.error('usage: start.mjs --state DIR [--zel PATH] [--ports local|free]');
  process.exit(2);
}
const zel = arg('--zel', join(root, 'build', 'zel'));
const fixed = arg('--ports', 'local') === 'local';
const portOf = (url) => (fixed ? Number(new URL(url).port) : 0);
const blockMs = process.env.ZEL_LOCAL_BLOCK_MS || '10000';
mkdirSync(state, { recursive: true });

const children = [];
let closing = false;
let market = null;
let website = null;
function stopAll(code) {
  closing = true;
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  market?.close();
  website?.close();
  process.exit(code);
}
const say = (t) => process.stderr.write(`[localnet] ${t}\n`);
function failed(piece, why) {
  say(`${piece} failed to start: ${why}`);
  stopAll(1);
}
for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, () => stopAll(0));
process.stdin.on('end', () => stopAll(0));
process.stdin.resume();

// Starts a child writing to `<state>/<piece>.log`; resolves with what `ready` finds in its
// output, rejects when it ends first.
function start(piece, cmd, args, ready, env = {}) {
  const log = createWriteStream(join(state, `${piece}.log`), { flags: 'a' });
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.stderr.pipe(log);
  let seen = '';
  return new Promise((resolve, reject) => {
    child.on('error', (e) => reject(e));
    child.on('exit', (code, signal) => {
      const tail = seen.trim().split('\n').slice(-3).join(' / ');
      reject(new Error(`it ended (${signal ?? code})${tail ? `: ${tail}` : ''}; see ${join(state, `${piece}.log`)}`));
      if (!closing) say(`${piece} ended (${signal ?? code})`);
    });
    createInterface({ input: child.stdout }).on('line', (line) => {
      log.write(line + '\n');
      if (seen.length < 20000) seen += line + '\n';
      const found = ready(line);
      if (found) resolve(found);
    });
  });
}

const step = async (piece, work) => {
  try {
    return await work();
  } catch (e) {
    return failed(piece, e.message);
  }
};

// The node, with its chain in the state folder: a second start takes up where the last ended.
const nodeDir = join(state, 'node');
mkdirSync(nodeDir, { recursive: true });
const genesis = join(nodeDir, 'genesis.bin');
if (!existsSync(genesis)) {
  await step('the node', () => new Promise((resolve, reject) => {
    const g = spawn(zel, ['genesis', '--out', genesis], { stdio: 'ignore' });
    g.on('error', reject);
    g.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`zel genesis ended with ${code}`))));
  }));
}
const node = await step('the node', () => start('node', zel,
  ['node', '--datadir', join(nodeDir, 'db'), '--genesis', genesis, '--rpc', `127.0.0.1:${portOf(NET.publicNode)}`,
    '--rpc-allow-any-origin', '--stop-on-stdin-close'],
  (line) => {
    const m = /serving REST on (\S+)/.exec(line);
    return m && `http://${m[1]}`;
  }, { ZEL_LOCAL_BLOCK_MS: blockMs }));

const doorDir = join(state, 'door');
const door = await step('the door', () => start('door', process.execPath,
  [join(root, 'tools', 'door', 'door.mjs'), '--dir', doorDir, '--listen', `127.0.0.1:${portOf(NET.doors[0])}`, '--node', node,
    '--stop-on-stdin-close'],
  (line) => line.startsWith('{') && JSON.parse(line).door));

// The starting state, written once. Past the rules' heights first, on every start: a fresh
// node is at its first block.
await step('the node', () => mineUp(node));
const seeded = join(state, 'seeded.json');
if (!existsSync(seeded)) {
  const seedLog = createWriteStream(join(state, 'seed.log'), { flags: 'a' });
  const made = await step('writing the starting state', () => seed({ node, door, log: (t) => seedLog.write(t + '\n') }));
  writeFileSync(`${seeded}.part`, JSON.stringify(made, null, 2));
  renameSync(`${seeded}.part`, seeded);
  say('wrote the starting state');
}

const marketLog = createWriteStream(join(state, 'market.log'), { flags: 'a' });
market = await step('the market stand-ins', () => startMarket({
  node,
  ports: fixed
    ? { market: NET.market.nodes.map(portOf), ethereum: NET.market.ethereum.map(portOf), card: portOf(NET.cardPayment) }
    : {},
  log: (t) => marketLog.write(t + '\n'),
}));

const settings = JSON.parse(readFileSync(join(root, 'settings', 'settings.json'), 'utf8'));
website = await step('the web site', () => startWebsite({ state, version: settings.app.version, port: fixed ? portOf(NET.hideList) : 0 }));

await step('the letter answerer', () => start('answerer', process.execPath,
  [join(import.meta.dirname, 'answerer.mjs'), '--node', node, '--state', join(state, 'answered.json'),
    '--stop-on-stdin-close'],
  (line) => line.startsWith('[answerer] answering') && true));

const up = { node, door, website: website.url, market: market.market, ethereum: market.ethereum, card: market.card, state, seeded: JSON.parse(readFileSync(seeded, 'utf8')) };
writeFileSync(join(state, 'addresses.json'), JSON.stringify(up, null, 2));
process.stdout.write(`${JSON.stringify(up)}\n`);
