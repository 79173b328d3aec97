// Writes the local network's starting state through the network's own writes: every name,
// record, letterbox and gift is a transaction signed here with the network client and mined
// by the stand-in node (whose test controls fund the two people and mine at once).
//   node tools/localnet/seed.mjs --node http://127.0.0.1:8789 --door http://127.0.0.1:8974
// It prints one JSON line with what it wrote.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { webcrypto } from 'node:crypto';
import {
  nodeApi, profiles, classicSigner, packFolder, carRoot, buildPaymentsTx, SEND_FEE, wallet as W, pages as P, letters as L, toHex,
} from '../../ui/net/index.js';
import { founder, wren, maker, addressOf, WELCOME, KEPT_URL, KEPT_TITLE, KEPT_YEARS, TALK_TEXT } from './people.mjs';

const here = import.meta.dirname;
const root = join(here, '..', '..');
export const NET = profiles.local;
const ZEL = 100_000_000n;
// Past every height from which the network's rules read or change (the last ledger version,
// the keep scan, letters, kept pages and talk, key records), with room to spare.
export const LOCAL_HEIGHT = 160_000;
export const INVITES = 10;
export const INVITE_ZEL = 2n * ZEL;

const files = (dir, base = dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name), base) : [{ path: join(dir, e.name).slice(base.length + 1), bytes: async () => readFileSync(join(dir, e.name)) }],
  );
const packDir = (dir) => packFolder(files(dir));
const packed = (entries) => packFolder(Object.entries(entries).map(([path, text]) => ({ path, bytes: async () => new TextEncoder().encode(text) })));

// The stand-in's test controls.
function controls(base) {
  const post = async (what, body = {}) => {
    const r = await fetch(`${base}/test/ledger/${what}`, { method: 'POST', body: JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(`${what}: ${JSON.stringify(j)}`);
    return j;
  };
  return {
    fund: (address, value) => post('fund', { address, value: String(value) }),
    mine: async (count = 1) => (await post('mine', { count, spacing: 120 })).height,
  };
}

// Mines empty blocks, two minutes apart from a past start, up to the local height.
export async function mineUp(base, to = LOCAL_HEIGHT) {
  const api = nodeApi(base);
  const c = controls(base);
  let tip = await api.tip();
  while (tip < to) tip = await c.mine(Math.min(100_000, to - tip));
  return tip;
}

async function putSite(door, site) {
  const r = await fetch(`${door}/sites/${site.cid}.car`, { method: 'POST', body: site.car });
  if (!r.ok) throw new Error(`the door refused ${site.cid}: ${await r.text()}`);
}

const b64u = (bytes) => Buffer.from(bytes).toString('base64url');

export async function seed({ node, door, log = () => {} }) {
  const api = nodeApi(node);
  const c = controls(node);
  const opts = { network: NET };
  await mineUp(node);

  // The sites, on the door.
  const carried = readFileSync(join(root, 'resources', 'brackenmoor.car'));
  const sites = {
    brackenmoor: { cid: await carRoot(new Uint8Array(carried)), car: new Uint8Array(carried) },
    ravelmesh: await packDir(join(root, 'resources', 'home')),
    guestbook: await packDir(join(here, 'sites', 'guestbook')),
    wren: await packDir(join(here, 'sites', 'wren')),
  };
  const kept = await packed({
    'index.html': `<!doctype html><title>${KEPT_TITLE}</title><h1>Moorland</h1><p>Moorland or moor is a type of habitat found in upland areas, characterised by low-growing vegetation on acidic soils.</p>`,
    'kept.json': JSON.stringify({ url: KEPT_URL, title: KEPT_TITLE }),
  });
  for (const s of [...Object.values(sites), kept]) await putSite(door, s);
  log(`sites on the door: ${Object.keys(sites).join(', ')} and a kept page`);

  await c.fund(addressOf(founder), 10_000n * ZEL);
  await c.fund(addressOf(wren), 100n * ZEL);
  await c.fund(addressOf(maker), 5_000n * ZEL);
  await c.mine();

  // Names: commit, reveal, then finalize once the contest is frozen, and point at the site.
  const holders = [[founder, 'brackenmoor'], [founder, 'ravelmesh'], [founder, 'guestbook'], [wren, 'wren']];
  const write = async (who, ask) => {
    const txid = await W.send(node, who.key, ask, null, who.secret ?? null, opts);
    await c.mine();
    return txid;
  };
  const salts = new Map();
  for (const [who, name] of holders) {
    salts.set(name, toHex(webcrypto.getRandomValues(new Uint8Array(16))));
    await write(who, W.commitAsk(name, salts.get(name), addressOf(who), await api.tip()));
  }
  for (const [who, name] of holders) await write(who, W.revealAsk(name, salts.get(name), await api.tip()));
  const from = (await api.tip()) - 2 * holders.length;
  await c.mine(11);
  for (const [who, name] of holders) {
    const tip = await api.tip();
    const entry = await W.reservation(node, name, from, tip, opts);
    await write(who, W.finalizeAsk(name, salts.get(name), entry, addressOf(who), entry?.effectiveHeight, tip, NET));
  }
  for (const [who, name] of holders) await write(who, W.pointAsk(name, null, sites[name].cid, await api.tip()));
  log(`names: ${holders.map(([, n]) => n).join(', ')}`);

  // Wren recommends sites, keeps a page up and talks about it, and opens her letterbox; the
  // founder recommends wren's site.
  for (const key of ['guestbook', 'brackenmoor']) await write(wren, W.recommendAsk({ key }, await api.tip()));
  await write(founder, W.recommendAsk({ key: 'wren' }, await api.tip()));
  // As the window keeps a page: the keep record that keeps the copy up first, then the page record.
  await write(wren, W.keepAsk(kept.cid, KEPT_YEARS, await api.tip(), await api.rules()));
  await write(wren, P.pageAsk(kept.cid, KEPT_URL, await api.tip(), KEPT_TITLE));
  await write(wren, P.talkAsk(KEPT_URL, kept.cid, 'wren', TALK_TEXT, await api.tip()));
  const tip = await api.tip();
  await L.writeAll(node, wren.key, L.letterboxUris(wren).map((u) => L.recordAsk(L.LETTERBOX, u, tip)), () => {}, () => {},
    wren.secret, { ...opts, sleep: () => c.mine() });
  await c.mine();
  log('wren: recommendations, a kept page kept up with a talk post, a letterbox');

  // Welcome gifts: throw-away keys holding coin, listed in one record of the welcome domain,
  // paid and listed by the same transaction.
  const codes = Array.from({ length: INVITES }, () => webcrypto.getRandomValues(new Uint8Array(32)));
  const uri = 'invites:' + codes.map(b64u).join(',');
  const { app } = L.recordAsk(WELCOME, uri, await api.tip());
  const signer = classicSigner(founder.key);
  const payments = codes.map((code) => ({ to: classicSigner('0x' + toHex(code)).address, value: INVITE_ZEL }));
  const gift = buildPaymentsTx(await api.utxos(signer.address), signer, payments, 25_000_000n + SEND_FEE, app, null, NET);
  await api.submit(gift);
  await c.mine(3);
  log(`welcome gifts: ${INVITES} invites of ${INVITE_ZEL / ZEL} ZEL`);
  return { tip: await api.tip(), sites: Object.fromEntries(Object.entries(sites).map(([k, s]) => [k, s.cid])), kept: kept.cid };
}

if (import.meta.main ?? process.argv[1] === import.meta.filename) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const out = await seed({ node: arg('--node', NET.publicNode), door: arg('--door', NET.doors[0]), log: (t) => console.error(`[seed] ${t}`) });
  process.stdout.write(`${JSON.stringify(out)}\n`);
}
