// Opening what is typed: a site's address, a program's address, a web address or a name;
// and the browser's questions for what this computer doesn't hold yet.

export const TOLM_RE = /^(?:web\+)?tolm:(?:\/\/)?(?:0x)?([0-9a-f]{8,64})?\/?$/i;
export const SITE_FETCH_HOLD_MS = 30_000;
export const NAME_AGAIN_MS = 60_000;
export const FREE_TAIL = " It's free: make it yours under Publish.";

// What a typed text is: { site }, { program } (null for the viewer's front page), { web }
// (an https address) or { name }. `rules` are the network client's address rules.
export function readInput(text, rules) {
  const t = String(text).trim();
  const site = rules.typedSite(t);
  if (site) return { site };
  const program = t.match(TOLM_RE);
  if (program) return { program: program[1] ? program[1].toLowerCase() : null };
  const web = webAddress(t);
  if (web) return { web };
  return { name: t };
}

export function webAddress(t) {
  if (/^https?:\/\//i.test(t)) return t;
  const first = t.match(/^([^\s/]+)(\/|$)/);
  if (!first || !/\.[a-z]{2,}$/i.test(first[1]) || /\.zel$/i.test(first[1])) return null;
  return `https://${t}`;
}

const shownName = (t) => t.replace(/^web\+zel:(\/\/)?/i, '');
const textOf = (e) => String(e?.message ?? e);

/**
 * The opening routines of one page. `lookup`, `fetchSite` and `rules` (its address rules:
 * `typedSite`, `cidOfIpfs`) come from the network client; `say` writes the hint line (as text); `redraw` draws the sites again; `showKept`
 * shows the kept copies of a web address.
 */
export function makeOpener({
  bridge,
  doors,
  lookup,
  fetchSite,
  rules,
  network = {},
  fetch: fetchFn,
  say,
  redraw = () => {},
  showKept = () => {},
  now = () => Date.now(),
  setTimeout: later = globalThis.setTimeout.bind(globalThis),
  log = globalThis.console,
}) {
  const fetching = new Set();
  const askedAt = new Map();

  async function storeSite(cid) {
    const { files, car } = await fetchSite(cid, await doors.doorList(), { gateways: network.gateways ?? [], fetch: fetchFn });
    for (const [path, bytes] of files) {
      await bridge.invoke('site_put', bytes, { headers: { 'x-cid': cid, 'x-path': encodeURIComponent(path) } });
    }
    await bridge.invoke('site_keep_car', car, { headers: { 'x-cid': cid } }).catch(() => {});
  }

  async function fetchByAddress(cid) {
    if (!(await bridge.invoke('site_kept', { cid }))) await storeSite(cid);
    return bridge.invoke('site_ready', { cid });
  }

  // The person's browser at `url`; when it doesn't come, the hint line says so with the address
  // to copy (the shell's sentence). Answers whether it came.
  async function openInBrowser(url) {
    try {
      await bridge.openUrl(url);
      return true;
    } catch (e) {
      say(textOf(e));
      return false;
    }
  }

  async function openAddress(cid, browser = true) {
    say('Opening the site…');
    let url;
    try {
      url = await fetchByAddress(cid);
    } catch (e) {
      say(`Couldn't get that site: ${textOf(e)}`);
      return null;
    }
    say(browser ? 'Opening it' : "It's ready");
    redraw();
    if (!browser) return url;
    // The site is here; only the browser may not come.
    return (await openInBrowser(url)) ? url : null;
  }

  async function openProgram(id, browser = true) {
    try {
      const args = { node: await doors.readingNode() };
      if (id) args.id = id;
      const url = await bridge.invoke('tolm_url', args);
      say(id ? 'Opening the program' : 'Opening Tolm');
      if (browser) await bridge.openUrl(url);
      return url;
    } catch (e) {
      say(textOf(e));
      return null;
    }
  }

  const answer = (args) => bridge.invoke('name_answer', args).catch(() => {});

  async function openName(input, browser = true) {
    const t = String(input).trim();
    const what = readInput(t, rules);
    if (what.site) return openAddress(what.site, browser);
    if ('program' in what) return openProgram(what.program, browser);
    say(`Looking up ${shownName(t)}…`);
    try {
      const found = await lookup(t, { doors: await doors.doorList() });
      const name = found.name;
      let place = found.open;
      if (found.page) place = `${await bridge.invoke('site_url', { node: found.node })}#/p/${found.page}`;
      if (!place && browser && name === 'tolm') return openProgram(null, true);
      if (!place) {
        say(found.why + (found.free ? FREE_TAIL : ''));
        if (!browser) await answer({ name, why: found.why });
        return null;
      }
      let url;
      const cid = rules.cidOfIpfs(place);
      if (cid) {
        if (!(await bridge.invoke('site_kept', { cid }))) {
          say(`Opening ${name}…`);
          await storeSite(cid);
        }
        url = await bridge.invoke('site_open', { name, cid });
      } else {
        await answer({ name, go: place });
        url = place;
      }
      say(browser ? `Opening ${name}` : `${name} is ready`);
      redraw();
      if (browser) await bridge.openUrl(url);
      return url;
    } catch (e) {
      const hint = textOf(e);
      say(hint);
      if (!browser) {
        const args = { name: t.replace(/\.zel$/i, ''), why: `Couldn't open ${t}: ${hint}`, again: true };
        if (typeof e?.detail === 'string' && e.detail) args.detail = e.detail;
        await answer(args);
      }
      return null;
    }
  }

  async function submit(text) {
    const t = String(text).trim();
    if (!t) return null;
    const what = readInput(t, rules);
    if (what.web) return showKept(what.web);
    return openName(t, true);
  }

  // The waiting page asks again every few seconds: one fetch per site at a time, and a
  // rest of 30 seconds after it ends.
  async function wantSite(cid) {
    if (typeof cid !== 'string' || fetching.has(cid)) return;
    fetching.add(cid);
    try {
      await openAddress(cid, false);
    } finally {
      later(() => fetching.delete(cid), SITE_FETCH_HOLD_MS);
    }
  }

  async function wantName(name) {
    if (typeof name !== 'string') return;
    const last = askedAt.get(name);
    if (last !== undefined && now() - last < NAME_AGAIN_MS) return;
    askedAt.set(name, now());
    await openName(name, false);
  }

  // The very first start opens the guestbook once its name server answers.
  async function firstOpen({ tries = 30, gapMs = 1000, waitMs = 1500, onFirst = () => {} } = {}) {
    try {
      if ((await bridge.invoke('first_run')) !== true) return;
      onFirst();
      await new Promise((r) => later(r, waitMs));
      const url = await bridge.invoke('name_url', { name: 'guestbook' });
      for (let i = 0; i < tries; i++) {
        try {
          await fetchFn(url, { method: 'HEAD', mode: 'no-cors', signal: AbortSignal.timeout(3000) });
          break;
        } catch {
          await new Promise((r) => later(r, gapMs));
        }
      }
      await openInBrowser(url);
    } catch (e) {
      log.error('first open:', e);
    }
  }

  function wireLinks() {
    const first = (links) => {
      if (Array.isArray(links) && typeof links[0] === 'string') openName(links[0]).catch(() => {});
    };
    bridge.deepLink.getCurrent().then(first, () => {});
    bridge.deepLink.onOpenUrl(first);
  }

  return { readInput: (t) => readInput(t, rules), fetchByAddress, openInBrowser, openAddress, openProgram, openName, submit, wantSite, wantName, firstOpen, wireLinks };
}
