// The one event scan: pages cut short read on, overlapping pages listing nothing twice,
// stretches read together, readings taking turns, and what counts as no listing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventScan } from '../scan.js';

// A node listing one event per height given, at most `per` heights a page; `overlap` lists the
// page's start - 1 again, as a node whose pages overlap does.
function node(heights, { tip, per = 2, overlap = false, ok = true } = {}) {
  const asked = [];
  const api = {
    async eventPage(domain, from) {
      asked.push(from);
      const mine = heights.filter((h) => h >= from && h <= tip);
      const list = mine.slice(0, per);
      const to = mine.length > per ? list[list.length - 1] : tip;
      const events = list.map((height) => ({ txid: String(height), height }));
      if (overlap && heights.includes(from - 1)) events.unshift({ txid: String(from - 1), height: from - 1 });
      return { ok, to, tip, events };
    },
  };
  return { api, asked };
}

test('a page cut short is read on from where it ended; nothing is listed twice', async () => {
  const n = node([10, 11, 12, 13, 14], { tip: 20, overlap: true });
  const scan = eventScan(n.api, 'd', { from: 10 });
  const got = [];
  assert.equal(await scan.readOn(20, (events) => got.push(...events.map((e) => e.height))), 21);
  assert.deepEqual(got, [10, 11, 12, 13, 14]);
  assert.deepEqual(n.asked, [10, 12, 14]);
  // The next reading goes on from the end, and an empty stretch asks nothing.
  assert.equal(await scan.readOn(20, () => assert.fail('nothing new')), 21);
  assert.deepEqual(n.asked, [10, 12, 14]);
});

test('stretches of 2,000 heights read together, each read on when cut short, events above the end left', async () => {
  const n = node([1, 2, 3, 2001, 4001, 4002], { tip: 5000 });
  const scan = eventScan(n.api, 'd', { from: 1, span: 2000, atOnce: 2 });
  const batches = [];
  await scan.readOn(4001, (events, covered) => batches.push([events.map((e) => e.height), covered]));
  assert.deepEqual(batches, [[[1, 2, 3, 2001], 4000], [[4001], 4001]]);
  assert.deepEqual(n.asked, [1, 2001, 3, 4001]);
  assert.equal(scan.next(), 4002);
});

test('no events route, a page without ok where it is needed, and readings that take turns', async () => {
  const none = { eventPage: async () => null };
  await assert.rejects(eventScan(none, 'd').readOn(5, () => {}), { code: 'NO_LISTING', status: 404 });
  const noOk = node([1], { tip: 5, ok: false });
  await assert.rejects(eventScan(noOk.api, 'd', { strict: true }).readOn(5, () => {}), { code: 'NO_LISTING' });
  assert.equal(await eventScan(noOk.api, 'd').readOn(5, () => {}), 6);

  const n = node([1, 2, 3, 4, 5], { tip: 5, per: 1 });
  const scan = eventScan(n.api, 'd', { from: 1 });
  const got = [];
  await Promise.all([scan.readOn(5, (e) => got.push(...e)), scan.readOn(5, (e) => got.push(...e))]);
  assert.deepEqual(got.map((e) => e.height), [1, 2, 3, 4, 5]);
  assert.deepEqual(n.asked, [1, 2, 3, 4, 5], 'the second reading waited and found nothing left');
});
