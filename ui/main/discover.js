// Discover: the sites people recommend, read from the network itself, with their faces from the
// doors and a star to recommend one. Sites stored on this computer show under the person's own.
import { tint } from './names.js';
import { isObject } from './page.js';
import { isShortage } from './topup.js';
import { isTile, keptPageSites, publishedSites, KEPT_PAGES_KEY, PUBLISHED_KEY } from './sites.js';

export const RECOMMENDED_KEY = 'quorvel.recommended';
export const FIRST_MS = 1_500;
export const EVERY_MS = 600_000;
export const FACES_A_ROUND = 40;
export const FIRST_TILES = 8;
const BALANCE_AFTER_MS = 3_000;

// The listed sites not stored here: a named one unless its name is stored, an unnamed one
// unless its CID is. Someone else's kept page opened here is no tile of the person's, so it
// stays here; the person's own kept pages are in their own list, and what they published is
// theirs whatever its folder holds.
export function notStored(listings, stored, keptPages = [], published = []) {
  const names = new Set();
  const cids = new Set();
  const own = keptPageSites(keptPages);
  const mine = publishedSites(published);
  for (const s of Array.isArray(stored) ? stored : []) {
    if (!isObject(s) || !(isTile(s, own, mine) || own.has(s.cid))) continue;
    if (typeof s.cid === 'string') cids.add(s.cid);
    for (const n of Array.isArray(s.names) ? s.names : []) names.add(String(n).toLowerCase());
  }
  return listings.filter((l) => (l.name ? !names.has(l.name.toLowerCase()) : !cids.has(l.cid)));
}

// The product's web site: its list of hidden names lies at the site's root. Null without one.
export function productSite(network) {
  try {
    const u = new URL('/', network?.hideList);
    return /^https?:$/.test(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

// Whether the person recommends the site, and the count shown.
export function starOf(listing, me, recommended) {
  const by = me && listing.recommenders.includes(me);
  const mine = !!me && (by || recommended.includes(listing.key));
  return { mine, count: listing.recommenders.length + (mine && !by ? 1 : 0) };
}

/** ctx: { $, doc, bridge, net, store, clock, doors, wallet, topup, opener, keep, lister, web, faces, names }. */
export function makeDiscover(ctx) {
  const { $, doc, bridge, net, store, clock, doors, wallet, topup, opener } = ctx;
  const last = ctx.kept?.get('list');
  let sites = Array.isArray(last?.sites) ? last.sites : [];
  const faces = new Map();
  const armed = new Set();
  let all = false;
  let said = '';

  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const recommended = () => (Array.isArray(store.get(RECOMMENDED_KEY)) ? store.get(RECOMMENDED_KEY) : []);
  const me = () => wallet.wallet()?.address?.toLowerCase() ?? null;
  const titleOf = (l) => faces.get(l.cid)?.title || l.name || `${l.cid.slice(0, 10)}…`;
  const labelOf = (l) => l.name || faces.get(l.cid)?.title || 'this site';
  const isIcon = (u) => typeof u === 'string' && /^data:image\/(png|svg\+xml|x-icon|jpeg|webp|gif);base64,[A-Za-z0-9+/=]+$/.test(u);

  async function read() {
    const node = await doors.readingNode();
    const [got, hidden] = await Promise.all([ctx.lister.listSites(node), ctx.web.hiddenList()]);
    // The list's own order (most recommended first, kept-only sites among the named), every
    // listing of its own: a second name for a stored site is still another way in. Only what
    // the product's web site asks to hide is left out here.
    sites = got.sites.filter((l) => !net.isHidden(hidden, l));
    // The last list, so the next start draws at once; bounded like everything kept.
    ctx.kept?.put('list', { sites: sites.slice(0, 200) });
    await render();
    ctx.names?.loadMine?.().catch?.(() => {});
    const docs = await doors.doorList();
    let n = 0;
    for (const l of sites) {
      if (faces.has(l.cid)) continue;
      if (n++ >= FACES_A_ROUND) break;
      let face = {};
      try {
        face = await ctx.faces.siteFace(l.cid, docs);
      } catch {
        face = {};
      }
      faces.set(l.cid, face);
      await render();
    }
  }

  async function render() {
    let stored = [];
    try {
      stored = await bridge.invoke('kept_sites');
    } catch {
      stored = [];
    }
    const shown = notStored(sites, stored, store.get(KEPT_PAGES_KEY), store.get(PUBLISHED_KEY));
    const box = $('discoverBox');
    box.hidden = !shown.length;
    const list = all ? shown : shown.slice(0, FIRST_TILES);
    $('discoverTiles').replaceChildren(...list.map(tile));
    $('discoverAll').hidden = all || shown.length <= FIRST_TILES;
    $('discoverNote').textContent = said;
  }

  function say(text, more = null) {
    said = text;
    const note = $('discoverNote');
    note.replaceChildren(text, ...(more ? [more] : []));
  }

  function tile(l) {
    const face = faces.get(l.cid) ?? {};
    const title = titleOf(l);
    const t = el('div', 'tile');
    t.tabIndex = 0;
    t.setAttribute('role', 'button');
    t.title = `Open ${l.name || title}`;
    const f = el('div', 'face');
    if (isIcon(face.icon)) {
      const img = el('img');
      img.src = face.icon;
      img.alt = '';
      f.append(img);
    } else {
      f.textContent = face.title ? face.title[0].toUpperCase() : '·';
      f.style.background = tint(l.cid);
    }
    const { mine, count } = starOf(l, wallet.wallet() ? me() : null, recommended());
    const star = el('button', mine ? 'heart star on' : 'heart star', mine ? '★' : '☆');
    star.type = 'button';
    star.title = mine ? 'You recommend it' : 'Recommend it';
    star.setAttribute('aria-label', star.title);
    star.disabled = mine;
    star.addEventListener('click', (e) => {
      e.stopPropagation();
      recommend(l, star).catch(() => {});
    });
    t.append(star, f, el('b', 'title', title));
    // The count stays beside its star when the line wraps.
    t.append(el('span', 'small', (l.name || 'no name') + (count > 0 ? `, ${count}\u00a0★` : '')));
    const until = ctx.keep?.until?.(l.cid);
    if (until) t.append(el('span', 'small', `until ${until}`));
    const open = () => opener.openName(l.key).catch(() => {});
    t.addEventListener('click', open);
    t.addEventListener('keydown', (e) => {
      if (e.target !== t) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open();
      }
    });
    return t;
  }

  async function recommend(l, star) {
    const w = wallet.wallet();
    if (!w) return;
    const label = labelOf(l);
    if (!armed.has(l.key)) {
      armed.add(l.key);
      say(
        l.listing
          ? `Press the star again to recommend ${label}.`
          : `Nobody has recommended ${label} yet. Press the star again to be the first and put it on the list (one post's worth).`,
      );
      return;
    }
    armed.delete(l.key);
    star.disabled = true;
    say(`Recommending ${label}…`);
    try {
      const node = await doors.readingNode();
      const tip = Number(await net.nodeApi(node).tip());
      // One recommendation of a site: a second press after a lost answer asks the node first.
      await wallet.send(node, w.key, net.wallet.recommendAsk(l, tip), null, { once: `recommend:${l.key}` });
      store.set(RECOMMENDED_KEY, [...new Set([...recommended(), l.key])]);
      say(`You recommend ${label}.`);
      await render();
      clock.setTimeout(() => wallet.showBalance?.(), BALANCE_AFTER_MS);
    } catch (e) {
      star.disabled = false;
      if (isShortage(e)) {
        const b = el('button', '', 'Top up');
        b.type = 'button';
        b.addEventListener('click', () => topup.openAdd?.()?.catch?.(() => {}));
        say("You don't have enough left to recommend it. ", b);
      } else say(String(e?.message ?? e));
    }
  }

  // The footer's update link once a newer release is out: it offers the product's web site at
  // its download section, opened in the person's browser (this window never goes there).
  let updateTo = null;
  async function checkUpdate(version) {
    const r = await ctx.web.newestQuorvel();
    if (!r || !net.newer(r.version, version)) return;
    const site = productSite(ctx.network);
    const a = $('update');
    a.textContent = `${r.version} is out`;
    a.title = site ? `Get the newest Quorvel from ${new URL(site).host}` : 'Get the newest Quorvel';
    a.href = updateTo = site ? `${site}#get` : r.folder;
    if (!a.dataset.wired) {
      a.dataset.wired = '1';
      a.addEventListener('click', (e) => {
        e.preventDefault();
        if (updateTo) opener.openInBrowser(updateTo).catch(() => {});
      });
    }
    a.hidden = false;
  }

  function wire() {
    $('discoverAll').addEventListener('click', () => {
      all = true;
      render().catch(() => {});
    });
    const round = () => read().catch(() => {});
    clock.setTimeout(round, FIRST_MS);
    clock.setInterval(round, EVERY_MS);
    if (sites.length) render().catch(() => {});
  }

  return { wire, read, render, renderDiscover: render, recommend, checkUpdate, sites: () => sites, faces };
}
