// The one reading of a domain's events through a node client: pages of 2,000 heights, a page
// the node cut short read on from where it ended, and one reading at a time per scan, each
// going on from where the last one stopped.
import { NetError } from '../base/errors.js';

export const EVENTS_PAGE = 2000;

// A node that lists no events (no events route, or a page without `ok` where the reader
// needs it). `status` is the node's answer when it was a 404.
export function noListing(status) {
  const e = new NetError('NO_LISTING', 'NO_LISTING', status === undefined ? undefined : { status });
  if (status !== undefined) e.status = status;
  return e;
}

// Work handed to it runs one at a time, in the order given; a failure doesn't stop the next.
export function oneAtATime() {
  let last = Promise.resolve();
  return (work) => {
    const run = last.then(work);
    last = run.catch(() => {});
    return run;
  };
}

/**
 * A resumable scan of one domain from height `from`. Options:
 * - `span`: the heights read as one stretch; `Infinity` reads on page after page and moves
 *   on after each page, a number reads stretches of that many heights, `atOnce` of them
 *   together, and moves on after each batch;
 * - `timeout`: the limit of one page's read;
 * - `strict`: a page without `ok` counts as no listing;
 * - `tail`: in stretches, the last page also hands the events it holds past the end asked
 *   for, up to its own last height (a reader that wants the whole of the page it was given).
 * A page covers its start up to the smaller of its `to` and the stretch's end: events outside
 * that are left to the page they belong to, so overlapping pages list nothing twice.
 */
export function eventScan(api, domain, { from = 0, span = Infinity, atOnce = 1, timeout, strict = false, tail = false } = {}) {
  let next = from;
  const queue = oneAtATime();

  async function pageAt(at) {
    // A client with only `events` (a test's) lists every page it returns.
    const page = api.eventPage
      ? await api.eventPage(domain, at, EVENTS_PAGE, { timeout })
      : await api.events(domain, at, EVENTS_PAGE, { timeout });
    if (!page) throw noListing(404);
    if (strict && page.ok !== true) throw noListing();
    return page;
  }

  // The stretch [at, stop], page by page; `onPage` (events, height covered, page) after each.
  // Events up to `past` (at least `stop`) that a page holds are handed too.
  async function stretch(at, stop, onPage, past = stop) {
    while (at <= stop) {
      const page = await pageAt(at);
      const to = Number(page.to);
      // A node whose pages no longer move has nothing more for now.
      if (!Number.isSafeInteger(to) || to < at) return;
      const covered = Math.min(to, stop);
      const held = Math.min(to, Math.max(past, stop));
      const list = Array.isArray(page.events) ? page.events : [];
      const first = at;
      onPage(list.filter((e) => Number(e.height) >= first && Number(e.height) <= held), covered, page);
      at = covered + 1;
    }
  }

  // Reads on up to `end`, handing `take` (events, height covered, page) the events in height
  // order of the pages; answers the next height to read.
  function readOn(end, take) {
    return queue(async () => {
      if (span === Infinity) {
        await stretch(next, end, (events, covered, page) => {
          take(events, covered, page);
          next = covered + 1;
        });
        return next;
      }
      const starts = [];
      for (let s = next; s <= end; s += span) starts.push(s);
      for (let i = 0; i < starts.length; i += atOnce) {
        const batch = starts.slice(i, i + atOnce);
        const found = await Promise.all(
          batch.map(async (s) => {
            const got = [];
            await stretch(s, Math.min(s + span - 1, end), (events) => got.push(...events), tail ? s + span - 1 : 0);
            return got;
          }),
        );
        const covered = Math.min(end, batch[batch.length - 1] + span - 1);
        take(found.flat(), covered, null);
        next = covered + 1;
      }
      return next;
    });
  }

  return { readOn, next: () => next };
}
