import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pagePause, slicer } from '../pace.js';

test('a slice hands the thread back only once it has run its time, and starts again after', async () => {
  // [slice ms, the clock at each call, the calls that hand the thread back]
  const cases = [
    [8, [1, 7, 8, 9, 15, 16], [2, 5]],
    [8, [100], [0]], // idle before the first call counts: one needless hand-back, never a long slice
    [0, [0, 0, 0], [0, 1, 2]],
  ];
  for (const [sliceMs, times, yielded] of cases) {
    let t = 0;
    const gave = [];
    let call = 0;
    const pause = slicer({ now: () => t, later: async () => gave.push(call), sliceMs });
    for (const at of times) {
      t = at;
      await pause();
      call++;
    }
    assert.deepEqual(gave, yielded, `slice ${sliceMs}, calls at ${times}`);
  }
});

test("the page's pause lets other tasks run between slices", async () => {
  const pause = pagePause(globalThis, 0);
  let ticks = 0;
  let ticking = true;
  const tick = () => {
    ticks++;
    if (ticking) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  // Work that would hold the thread for 20 slices, pausing after each.
  for (let i = 0; i < 20; i++) {
    const until = performance.now() + 1;
    while (performance.now() < until);
    await pause();
  }
  ticking = false;
  assert.ok(ticks >= 2, `${ticks} other tasks ran`);
});

test('a clock that cannot tell the time never hands the thread back', async () => {
  const pause = pagePause({ setTimeout: () => assert.fail('asked for a timer') });
  for (let i = 0; i < 5; i++) await pause();
});
