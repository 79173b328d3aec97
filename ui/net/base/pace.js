// Long work in a page that must keep drawing: the work calls `pause()` often, and the pause
// hands the page's thread back (a macrotask, so input and painting run in between) only once
// the current slice has run `sliceMs`. Calls inside a slice cost a microtask.

// The page's next macrotask: a message to itself where there are message channels (timers
// nested deeper than a few are clamped to 4 ms), else a timer of 0.
export function macrotask(clock = globalThis) {
  if (typeof clock.MessageChannel === 'function')
    return () =>
      new Promise((resolve) => {
        // One channel a pause, closed once it has spoken: an open port would keep a worker alive.
        const c = new clock.MessageChannel();
        c.port1.onmessage = () => {
          c.port1.close();
          resolve();
        };
        c.port2.postMessage(0);
      });
  return () => new Promise((resolve) => clock.setTimeout(resolve, 0));
}

// `now` reads milliseconds; `later` resolves on a later macrotask.
export function slicer({ now, later, sliceMs = 8 }) {
  let since = now();
  return async function pause() {
    if (now() - since < sliceMs) return;
    await later();
    since = now();
  };
}

// A pause for the page whose clock is handed in. A clock that can't tell the time (a test's
// stand-in) never ends a slice, so the work runs through.
export function pagePause(clock = globalThis, sliceMs = 8) {
  const now = clock.performance ? () => clock.performance.now() : clock.Date ? () => clock.Date.now() : () => 0;
  return slicer({ now, later: macrotask(clock), sliceMs });
}
