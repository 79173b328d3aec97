// The keep-record scan over scripted event pages: years counted before and after the switch,
// kept-until extended or restarted, bad records skipped, and the scan resumed where it stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keptSites, keptReader } from '../kept.js';
import { encodeTx } from '../../chain/tx.js';
import { toHex } from '../../base/bytes.js';

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const CID2 = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const ZERO = '0x' + '00'.repeat(20);
const ME = '0x' + '11'.repeat(20);
const Q = 25_000_000n;

function keepTx(uri, burn, { kind = 'propose', extra = [] } = {}) {
  const app = kind === 'propose'
    ? { kind, domain: 'zel.keep', uri, payloadHash: new Uint8Array(32), expiresEpoch: 1n }
    : { kind: 'attest', proposalId: '0x' + '00'.repeat(32), score: 1, confidence: 1 };
  const outputs = [...(burn ? [{ value: burn, addr20: ZERO }] : []), ...extra, { value: 5n, addr20: ME }];
  return toHex(encodeTx({ version: 1, inputs: [{ txid: '0x' + '00'.repeat(32), vout: 0 }], outputs, locktime: 0, app }));
}

// Pages of at most `per` events, each page covering whole heights, like a node's.
function scriptedNode({ tip, events, switchOn = null, noEvents = false, per = 2 }) {
  const asked = [];
  const api = {
    tip: async () => tip,
    rules: async () => ({ switchOnHeight: switchOn }),
    events: async (domain, from, limit) => {
      asked.push(from);
      assert.equal(domain, 'zel.keep');
      assert.equal(limit, 2000);
      if (noEvents) return null;
      const page = events.filter((e) => e.height >= from).slice(0, per);
      const to = page.length === per ? page[page.length - 1].height : tip;
      return { to, tip, events: page };
    },
  };
  return { api, asked, grow: (more, newTip) => { events.push(...more); tip = newTip; } };
}

test('kept-until heights: extended, restarted after running out, switch years, bad records skipped', async () => {
  const n = scriptedNode({
    tip: 700_000,
    switchOn: 600_000,
    events: [
      { height: 140_000, tx_raw: keepTx('ipfs://' + CID2, 9n * Q) }, // below the scan's start: never read
      { height: 150_000, tx_raw: keepTx('ipfs://' + CID, Q) }, // 2 years (1 + 1) to 675,600
      { height: 150_001, tx_raw: keepTx('  ipfs://' + CID2 + ' ', 0n) }, // 1 year to 412,801
      { height: 160_000, tx_raw: keepTx('ipfs:/' + CID2, 40n * Q) }, // no "ipfs://"
      { height: 160_001, tx_raw: keepTx('ipfs://Qm' + 'a'.repeat(50), 40n * Q) },
      { height: 160_002, tx_raw: keepTx('ipfs://' + CID2, 40n * Q, { kind: 'attest' }) },
      { height: 160_003, tx_raw: 'zz' },
      { height: 200_000, tx_raw: keepTx('ipfs://' + CID, 0n, { extra: [{ value: Q, addr20: ME }] }) }, // 1 year on top
      { height: 420_000, tx_raw: keepTx('ipfs://' + CID2, 0n) }, // ran out at 412,801: from 420,000
      { height: 600_000, tx_raw: keepTx('ipfs://' + CID2, 10n * Q) }, // at the switch: 10 years, not 11
    ],
  });
  const scan = keptReader(n.api);
  const got = await scan();
  assert.equal(got.tip, 700_000);
  assert.deepEqual(Object.fromEntries(got.sites), {
    [CID]: 150_000 + 2 * 262_800 + 262_800,
    [CID2]: 682_800 + 10 * 262_800,
  });
  assert.equal(n.asked[0], 147_000);

  // The next call reads on from where this one stopped.
  n.grow([{ height: 700_001, tx_raw: keepTx('ipfs://' + CID, 10n * Q) }], 700_010);
  const before = n.asked.length;
  const again = await scan();
  assert.equal(n.asked[before], 700_001);
  assert.equal(again.sites.get(CID), Math.max(938_400, 700_001) + 10 * 262_800);
  assert.equal(again.tip, 700_010);
});

test('a record burning 2.5 ZEL counts 11 years below the switch and 10 from it', async () => {
  const n = scriptedNode({
    tip: 300_000,
    switchOn: 250_000,
    events: [
      { height: 200_000, tx_raw: keepTx('ipfs://' + CID, 10n * Q) },
      { height: 250_000, tx_raw: keepTx('ipfs://' + CID2, 10n * Q) },
    ],
  });
  const { sites } = await keptSites(n.api);
  assert.equal(sites.get(CID), 200_000 + 11 * 262_800);
  assert.equal(sites.get(CID2), 250_000 + 10 * 262_800);
});

test('a node without events gives nothing, and a failing rules read counts as no switch', async () => {
  const none = scriptedNode({ tip: 5, events: [], noEvents: true });
  assert.deepEqual(await keptSites(none.api), { tip: 5, sites: new Map() });
  const n = scriptedNode({ tip: 150_000, events: [{ height: 149_000, tx_raw: keepTx('ipfs://' + CID, 0n) }] });
  n.api.rules = async () => { throw new Error('NODE_500'); };
  assert.equal((await keptSites(n.api)).sites.get(CID), 149_000 + 262_800);
});
