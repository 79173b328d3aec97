// "Your sites": the tiles of the sites stored here, publishing a folder or a packed site, pointing
// a name at it, watching it go up on the doors, and the site makers' row in Settings.
import { isObject } from './page.js';
import { isShortage } from './topup.js';
import { nameOf, BAD_NAME, tint } from './names.js';

export const RENDER_EVERY_MS = 60_000;
export const CHECK_EVERY_MS = 30_000;
export const PENDING_FOR_MS = 3_600_000;
export const CAR_MOST = 70_000_000;
export const KEPT_PAGES_KEY = 'quorvel.keptPages';
export const POINT_KEY = 'quorvel.pointing';
export const PUBLISHED_KEY = 'quorvel.published';
export const PUBLISHED_MOST = 500;
const CAR = 'application/vnd.ipld.car';
const NOTE = 'Heart a site to help keep it up from this computer. The hourglass keeps it up for years, on the doors, and anyone can add time.';
const SVG = 'http://www.w3.org/2000/svg';
// The hourglass on 16 by 16: two caps and the glass between them.
const HOURGLASS = 'M3 1h10a1 1 0 0 1 0 2H3a1 1 0 0 1 0-2zM3 13h10a1 1 0 0 1 0 2H3a1 1 0 0 1 0-2zM4 3h8c0 2.6-2.2 4.1-3.2 5 1 .9 3.2 2.4 3.2 5H4c0-2.6 2.2-4.1 3.2-5C6.2 7.1 4 5.6 4 3z';

const textOf = (e) => String(e?.message ?? e);
const bare = (t) => String(t ?? '').toLowerCase().replace(/^0x/, '');
// Only a picture held in the site itself, never a link out or markup.
const isIcon = (s) => typeof s === 'string' && /^data:image\/(png|jpeg|gif|webp|svg\+xml|x-icon|vnd\.microsoft\.icon)[;,]/i.test(s);

// The site addresses of the kept pages, as the kept-pages section lists them.
export const keptPageSites = (keptPages) =>
  new Set((Array.isArray(keptPages) ? keptPages : []).filter((p) => isObject(p) && typeof p.cid === 'string').map((p) => p.cid));

// The sites the person published here, as the window remembers them.
export const publishedSites = (published) =>
  new Set((Array.isArray(published) ? published : []).filter((c) => typeof c === 'string'));

const namesOf = (s) => (Array.isArray(s.names) ? s.names.filter((n) => typeof n === 'string') : []);

// Whether a stored site is a tile of its own, by what the person did with it: their kept pages
// have their own list, and a copy waiting in the box or someone else's opened here is none; one
// they published stays theirs, and needs its hourglass, whatever its folder holds. A name makes
// any site one.
export const isTile = (s, kept, published) =>
  namesOf(s).length > 0 || (!kept.has(s.cid) && (s.page !== true || published.has(s.cid)));

// The families of versions: same title and icon make one site; the named or carried members
// stay, else only the newest. The sites of kept pages show only when a name points to them or
// the person published them.
export function shownSites(list, keptPages = [], published = []) {
  const sites = list.filter((s) => isObject(s) && typeof s.cid === 'string');
  const kept = keptPageSites(keptPages);
  const mine = publishedSites(published);
  const visible = sites.filter((s) => isTile(s, kept, mine));
  const families = new Map();
  for (const s of visible) {
    if (s.title && s.icon) {
      const k = JSON.stringify([s.title, s.icon]);
      if (!families.has(k)) families.set(k, []);
      families.get(k).push(s);
    }
  }
  const hidden = new Set();
  for (const fam of families.values()) {
    if (fam.length < 2) continue;
    const keep = fam.filter((s) => namesOf(s).length || s.carried);
    if (!keep.length) {
      let newest = fam[0];
      for (const s of fam) if ((s.at ?? 0) > (newest.at ?? 0)) newest = s;
      keep.push(newest);
    }
    for (const s of fam) if (!keep.includes(s)) hidden.add(s);
  }
  const key = (s) => s.title || namesOf(s)[0] || '';
  return visible
    .filter((s) => !hidden.has(s))
    .sort((a, b) => (b.carried === true) - (a.carried === true) || key(a).localeCompare(key(b)));
}

export function titleOf(s) {
  const first = s.names?.[0];
  if (s.title) return String(s.title);
  if (s.carried) return 'Brackenmoor';
  if (first) return first[0].toUpperCase() + first.slice(1);
  return 'Your site';
}

// "(<files> files, <size> MB)": millions of bytes, two decimals under a million, else one.
export const sizeSaid = (files, bytes) => `Your site is ready (${files} files, ${(bytes / 1e6).toFixed(bytes < 1e6 ? 2 : 1)} MB).`;

// Which files are one packed site: exactly one .car and no index.html anywhere.
export function carAlone(files) {
  const base = (f) => String(f.path ?? f.name).split('/').pop().toLowerCase();
  const cars = files.filter((f) => base(f).endsWith('.car'));
  return cars.length === 1 && !files.some((f) => base(f) === 'index.html') ? cars[0] : null;
}

/**
 * ctx: { $, doc, bridge, net, store, clock, now, doors, opener, wallet, topup, names (startName),
 *        fetch, http, keep (the keep dialog, once it exists), brackenmoorWeb }.
 */
export function makeSites(ctx) {
  const { $, doc, bridge, net, store, clock, doors, opener } = ctx;
  const now = ctx.now ?? (() => Date.now());
  let pending = null; // { cid, name, until, by, preview }
  let pointing = null; // { name, profile }
  let getting = null; // { name, fee }
  let checkTimer = null;
  let checking = false;
  let unpacking = false;
  let queue = Promise.resolve();
  let latest = 0;
  const storedHere = new Set();

  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  // Drawn, not written: no font of a fresh machine holds an hourglass. In the button's colour.
  const hourglass = () => {
    const svg = doc.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('width', '16');
    svg.setAttribute('height', '16');
    svg.setAttribute('fill', 'currentColor');
    svg.setAttribute('aria-hidden', 'true');
    const path = doc.createElementNS(SVG, 'path');
    path.setAttribute('d', HOURGLASS);
    svg.append(path);
    return svg;
  };
  const status = (...parts) => {
    $('pubStatus').replaceChildren(...parts);
  };
  // What the person published, newest last. Remembered before its archive is stored: a listing
  // in between would take a folder holding a kept.json for a kept copy.
  const remember = (cid) => {
    const was = store.get(PUBLISHED_KEY);
    const older = (Array.isArray(was) ? was : []).filter((c) => c !== cid);
    store.set(PUBLISHED_KEY, [...older, cid].slice(-PUBLISHED_MOST));
  };
  const topUpButton = () => {
    const b = el('button', '', 'Top up');
    b.type = 'button';
    b.addEventListener('click', () => ctx.topup?.openAdd());
    return b;
  };

  async function kept() {
    const list = await bridge.invoke('kept_sites');
    return Array.isArray(list) ? list : [];
  }

  async function unpackBare(list) {
    if (unpacking) return;
    const bare = list.filter((s) => isObject(s) && !s.files && !s.carried && typeof s.cid === 'string');
    if (!bare.length) return;
    unpacking = true;
    for (const s of bare) {
      try {
        const car = new Uint8Array(await bridge.invoke('site_car', { cid: s.cid }));
        const files = await net.filesFromCar(car, s.cid);
        for (const [path, bytes] of files)
          await bridge.invoke('site_put', bytes, { headers: { 'x-cid': s.cid, 'x-path': encodeURIComponent(path) } });
        await bridge.invoke('site_ready', { cid: s.cid });
      } catch {
        /* that site stays bare */
      }
    }
    renderSites().catch(() => {});
  }

  function doorsSaid(s) {
    if (!s.helping) return 'Help keep it up for everyone';
    const n = doors.onDoors.get(s.cid);
    if (!n) return 'Helping keep it up';
    return `Helping keep it up, on ${n === 1 ? '1 door' : `${n} doors`}`;
  }

  function open(s) {
    const first = s.names?.[0];
    if (s.carried && !first) {
      doors
        .brackenmoorUrl()
        .then((url) => opener.openInBrowser(url))
        .catch(() => {});
    } else opener.openName(first ?? `ipfs://${s.cid}`).catch(() => {});
  }

  function tile(s) {
    const t = el('div', 'tile');
    const title = titleOf(s);
    t.tabIndex = 0;
    t.setAttribute('role', 'button');
    t.title = `Open ${title}`;
    const face = el('div', 'face');
    if (isIcon(s.icon)) {
      const img = el('img');
      img.src = s.icon;
      img.alt = '';
      face.append(img);
    } else {
      face.textContent = (title[0] ?? '·').toUpperCase() || '·';
      face.style.background = tint(s.cid);
    }
    const small = s.names?.[0] ?? (s.carried ? 'brackenmoor' : '');
    const keptUntil = ctx.keep?.until?.(s.cid) ?? null;
    const glass = el('button', keptUntil ? 'glass on' : 'glass');
    glass.append(hourglass());
    glass.type = 'button';
    glass.title = keptUntil ? `Kept up until ${keptUntil}. Add time` : 'Keep it up for years, with or without a name';
    glass.addEventListener('click', (e) => {
      e.stopPropagation();
      keepDialog(s, title);
    });
    const heart = el('button', s.helping ? 'heart on' : 'heart', s.helping ? '♥' : '♡');
    heart.type = 'button';
    heart.title = doorsSaid(s);
    heart.setAttribute('aria-pressed', String(Boolean(s.helping)));
    heart.addEventListener('click', (e) => {
      e.stopPropagation();
      toggleHelp(s).catch(() => {});
    });
    t.append(glass, heart, face, el('b', 'title', title));
    if (small && small !== title.toLowerCase().replace(/\s+/g, '')) t.append(el('span', 'small', small));
    if (keptUntil) t.append(el('span', 'small', `until ${keptUntil}`));
    t.addEventListener('click', () => open(s));
    t.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open(s);
      }
    });
    return t;
  }

  function keepDialog(s, title) {
    const label = s.title || s.names?.[0] || 'this site';
    const forget = s.carried
      ? null
      : async () => {
          await bridge.invoke('forget_site', { cid: s.cid }).catch(() => {});
          doors.onDoors.delete(s.cid);
          await renderSites();
        };
    // The keep dialog belongs to its own section; until then the hook only offers forgetting.
    if (ctx.keep?.open) return ctx.keep.open({ cid: s.cid, title: label, forget });
    ctx.onKeep?.({ cid: s.cid, title: label, forget });
    void title;
  }

  async function toggleHelp(s) {
    const on = !s.helping;
    await bridge.invoke('set_helping', { cid: s.cid, on }).catch(() => {});
    if (on) {
      doors.onDoors.delete(s.cid);
      await renderSites(false);
      await doors.seed(s.cid).catch(() => 0);
    }
    await renderSites(false);
  }

  function publishTile() {
    const t = el('div', 'tile publish');
    t.tabIndex = 0;
    t.setAttribute('role', 'button');
    t.title = 'Publish your own site';
    t.append(el('div', 'face plus', '+'), el('b', 'title', 'Publish'), el('span', 'small', 'your own site'));
    const pick = () => $('folderPick').click();
    t.addEventListener('click', pick);
    t.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        pick();
      }
    });
    return t;
  }

  // Draws the tiles and runs the seeding schedule over every stored site.
  async function renderSites(seed = true) {
    let list;
    try {
      list = await kept();
    } catch {
      return;
    }
    unpackBare(list).catch(() => {});
    const keptPages = store.get(KEPT_PAGES_KEY);
    const shown = shownSites(list, keptPages, store.get(PUBLISHED_KEY));
    $('sites').replaceChildren(...shown.map(tile), publishTile());
    $('sitesNote').textContent = NOTE;
    $('sitesBox').hidden = false;
    if (seed) {
      // Helped, named, or holding a kept page.
      const pages = keptPageSites(keptPages);
      const worth = list.filter((s) => isObject(s) && typeof s.cid === 'string' && (s.helping || s.names?.length || pages.has(s.cid)));
      const handed = await doors.seedPass(worth.map((s) => ({ cid: s.cid, carried: s.carried === true }))).catch(() => []);
      // The hearts tell the doors' counts of this pass.
      if (handed.length) await renderSites(false);
    }
  }

  // ---- reading a packed site the person chose
  async function fromCar(file) {
    if (file.size > CAR_MOST) throw new Error('A site can be at most 64 MB.');
    const car = new Uint8Array(await file.arrayBuffer());
    let cid;
    let files;
    try {
      cid = await net.carRoot(car);
      files = await net.filesFromCar(car, cid);
    } catch (e) {
      const reason = textOf(e) === 'the gateway sent a different site' ? 'its root is missing' : textOf(e);
      throw new Error(`That .car isn't a whole site: ${reason}.`);
    }
    let bytes = 0;
    for (const b of files.values()) bytes += b.length;
    return { car, cid, files: files.size, bytes, list: files };
  }

  // ---- publishing
  function showBox() {
    $('pubBox').hidden = false;
  }

  // Publishes one pick at a time; a newer pick replaces the older one's pending publication.
  function publish(picked) {
    const files = [...(picked ?? [])];
    if (!files.length) return Promise.resolve(null);
    const mine = ++latest;
    const run = queue.then(() => publishOne(files, mine));
    queue = run.catch(() => null);
    return run;
  }

  async function publishOne(files, mine) {
    showBox();
    $('pubForm').hidden = true;
    $('pubAddr').hidden = true;
    $('pubBox').classList?.remove('done');
    status();
    $('pubHead').textContent = `Packing ${files.length === 1 ? 'it' : `${files.length} files`}…`;
    try {
      const one = carAlone(files);
      let site;
      if (one) site = await fromCar(one);
      else {
        const packed = await net.packFolder(files.map((f) => ({ path: f.webkitRelativePath || f.path || f.name, size: f.size, bytes: () => f.arrayBuffer() })));
        site = { car: packed.car, cid: packed.cid, files: packed.files, bytes: packed.bytes, list: null };
      }
      // A newer pick came meanwhile: it is the one that goes on.
      if (mine !== latest) return null;
      let preview = null;
      if (!storedHere.has(site.cid)) {
        // Marked as one to keep up before its archive is written: a listing from another
        // section that lands in between prunes archives nothing wants, and would take this
        // one, leaving a site that can never be handed to a door.
        remember(site.cid);
        await bridge.invoke('set_helping', { cid: site.cid, on: true }).catch(() => {});
        await bridge.invoke('site_keep_car', site.car, { headers: { 'x-cid': site.cid } });
        storedHere.add(site.cid);
      }
      try {
        const list = site.list ?? (await net.filesFromCar(site.car, site.cid));
        for (const [path, bytes] of list)
          await bridge.invoke('site_put', bytes, { headers: { 'x-cid': site.cid, 'x-path': encodeURIComponent(path) } });
        preview = await bridge.invoke('site_ready', { cid: site.cid });
      } catch {
        preview = null;
      }
      if (mine !== latest) return null;
      pending = { cid: site.cid, name: null, until: null, by: null, preview };
      $('pubBox').classList?.add('done');
      $('pubHead').textContent = sizeSaid(site.files, site.bytes);
      $('pubCid').textContent = `ipfs://${site.cid}`;
      $('pubAddr').hidden = false;
      $('pubCarLink').hidden = true;
      if (preview) {
        const a = el('a', '', 'See it here first');
        a.href = '#';
        a.addEventListener('click', (e) => {
          e.preventDefault();
          opener.openInBrowser(preview).catch(() => {});
        });
        status(a, ', then choose which of your names should show it.');
      } else status('Which of your names should show it?');
      $('pubForm').hidden = false;
      pointing = null;
      getting = null;
      $('pubGo').textContent = 'Point it here';
      $('pubName').focus?.();
      await renderSites(false);
      return site.cid;
    } catch (e) {
      if (mine === latest) $('pubHead').textContent = textOf(e);
      return null;
    }
  }

  async function tipOf(node) {
    return net.nodeApi(node, { fetch: ctx.fetch }).tip();
  }

  async function pointHere(name, profile) {
    const go = $('pubGo');
    go.disabled = true;
    status(`Pointing ${name} at it…`);
    try {
      const node = await doors.readingNode();
      const w = ctx.wallet.wallet();
      const cid = pending.cid;
      // A point already handed to the node for this name and site is not paid for again.
      const before = store.get(POINT_KEY);
      const sent =
        isObject(before) && before.name === name && before.cid === cid && before.tx
          ? await net.wallet.txKnown(node, w.address, before.tx, { fetch: ctx.fetch })
          : false;
      if (!sent) {
        const tip = await tipOf(node);
        await ctx.wallet.send(node, w.key, net.wallet.pointAsk(name, profile ?? {}, cid, tip), null, {
          beforeSubmit: (tx) => store.set(POINT_KEY, { name, cid, tx, at: now() }),
        });
      }
      pointing = null;
      go.textContent = 'Point it here';
      pending = { ...pending, name, by: 'here', until: now() + PENDING_FOR_MS };
      $('pubForm').hidden = true;
      publishTick().catch(() => {});
    } catch (e) {
      if (isShortage(e)) status("Pointing a name costs a post's worth, and your key has too little. ", topUpButton());
      else status(textOf(e));
    } finally {
      go.disabled = false;
    }
  }

  async function submitName() {
    if (!pending || pending.by === 'here') return;
    const name = nameOf($('pubName').value);
    if (!name) return status(BAD_NAME);
    const w = ctx.wallet.wallet();
    if (w && pointing?.name !== name && getting?.name !== name) {
      status(`Looking up ${name}…`);
      let found = null;
      try {
        found = await net.lookup(name, { doors: await doors.doorList() });
      } catch {
        found = null;
      }
      if (found?.owner && bare(found.owner) === bare(w.address)) {
        pointing = { name, profile: found.profile ?? null };
        $('pubGo').textContent = 'Show it there';
        return status(`${name} is yours. Press again to show this site there (one post's worth).`);
      }
      if (found?.free) {
        const node = await doors.readingNode();
        const tip = await tipOf(node);
        const fee = net.yearFee(name, Number(tip) + 30);
        getting = { name, fee, post: await postUnits(node) };
        $('pubGo').textContent = `Get ${name}`;
        return status(
          `${name} is free. Make it yours for a year, for about ${ctx.topup.postsSaid(fee + 3n * getting.post)}' worth (the yearly fee goes to OstrelX, which runs the name service). It takes about 25 minutes while Quorvel is open, and then your site goes up there.`,
        );
      }
      if (found?.why && !found.owner) return status(found.why);
    }
    if (getting?.name === name) {
      const need = getting.fee + 4n * getting.post;
      const have = ctx.wallet.balance?.();
      if (typeof have === 'bigint' && have < need)
        return status(`That needs about ${ctx.topup.postsSaid(need)}' worth, and you have about ${ctx.topup.postsSaid(have)} left. `, topUpButton());
      getting = null;
      $('pubGo').textContent = 'Point it here';
      ctx.names.startName(name, pending.cid).catch(() => {});
      return status(`Getting ${name}. You can keep using Quorvel meanwhile; it shows here how it's going.`);
    }
    if (pointing?.name === name) return pointHere(name, pointing.profile);
    // Held elsewhere: the wallet that holds it approves the change on Brackenmoor's web site.
    const web = ctx.brackenmoorWeb ?? 'https://brackenmoor.example';
    pending = { ...pending, name, by: 'wallet', until: now() + PENDING_FOR_MS };
    status(`Opening your name's page on ${web}. Sign in with the wallet that holds the name (Ostrel), and approve the change there.`);
    opener.openName('brackenmoor', false).catch(() => {});
    opener.openInBrowser(`${web}#/n/${name}/site/${pending.cid}`).catch(() => {});
    publishTick().catch(() => {});
  }

  async function postUnits(node) {
    try {
      const r = await net.wallet.rulesAt(node, { fetch: ctx.fetch });
      return r?.newRules ? BigInt(r.minFeeTx) : 25_000_000n;
    } catch {
      return 25_000_000n;
    }
  }

  // Called when this key pointed a freshly got name at the site.
  function pointedByKey(name, cid) {
    pending = { ...(pending?.cid === cid ? pending : { cid, preview: null }), name, by: 'here', until: now() + PENDING_FOR_MS };
    $('pubForm').hidden = true;
    publishTick().catch(() => {});
  }

  const waitingText = (p) =>
    p.by === 'wallet'
      ? `Waiting for you to approve it on ${ctx.brackenmoorWeb ?? 'https://brackenmoor.example'}, with the wallet that holds ${p.name}. Your site goes up a few minutes after you do.`
      : `Putting your site up at ${p.name}. That takes a few minutes, and there's nothing more to do: it opens here when it's up.`;

  async function publishTick() {
    if (checkTimer !== null) clock.clearTimeout(checkTimer);
    checkTimer = null;
    if (!pending?.name || checking) return;
    const p = pending;
    if (now() > p.until) {
      status("It didn't go up within an hour. Check that the name points to it, then use Publish again.");
      pending = null;
      $('pubForm').hidden = false;
      return;
    }
    if (p.by !== 'wallet') status(waitingText(p));
    checking = true;
    let count = 0;
    try {
      count = await doors.seed(p.cid);
    } catch {
      count = 0;
    } finally {
      checking = false;
    }
    if (pending !== p) return pending?.name ? publishTick() : undefined;
    if (count > 0) {
      pending = null;
      $('pubForm').hidden = true;
      status(`✓ It's up. Opening ${p.name}…`);
      opener.openName(p.name).catch(() => {});
      await renderSites(false);
      return;
    }
    if (doors.refused.has(p.cid)) {
      status(`The doors didn't take your site: ${doors.refused.get(p.cid)}`);
      pending = null;
      $('pubForm').hidden = false;
      return;
    }
    status(waitingText(p));
    checkTimer = clock.setTimeout(() => publishTick().catch(() => {}), CHECK_EVERY_MS);
  }

  // ---- the site makers' row
  async function makerCar(file) {
    const said = $('makerSaid');
    said.textContent = 'Checking it…';
    try {
      const site = await fromCar(file);
      remember(site.cid);
      await bridge.invoke('site_keep_car', site.car, { headers: { 'x-cid': site.cid } });
      said.textContent = 'Putting it up…';
      let taken = 0;
      let first = null;
      for (const door of await doors.doorList()) {
        const host = new URL(door).host;
        try {
          const r = await ctx.http.readJson(ctx.fetch, `${door}/sites/${site.cid}.car`, {
            method: 'POST', headers: { 'content-type': CAR }, body: site.car, timeout: 300_000, limit: 64_000,
          });
          if (r.status >= 200 && r.status <= 299) taken++;
          else first ??= typeof r.json?.message === 'string' && r.json.message ? r.json.message : `${host} answered ${r.status}`;
        } catch {
          first ??= `${host} didn't answer`;
        }
      }
      doors.onDoors.set(site.cid, taken);
      said.textContent = taken
        ? `On ${taken} ${taken === 1 ? 'door' : 'doors'}: ipfs://${site.cid}. It stays up as long as a name points to it.`
        : `Not taken: ${first ?? 'no door answered'} Its address: ipfs://${site.cid}`;
      await renderSites(false);
    } catch (e) {
      said.textContent = textOf(e);
    }
  }

  function wire() {
    const chosen = (input, run) =>
      input.addEventListener('change', () => {
        const files = [...(input.files ?? [])];
        input.value = '';
        run(files);
      });
    chosen($('folderPick'), (f) => publish(f).catch(() => {}));
    chosen($('carPick'), (f) => publish(f.slice(0, 1)).catch(() => {}));
    chosen($('makerPick'), (f) => f[0] && makerCar(f[0]).catch(() => {}));
    $('makerGo').addEventListener('click', () => $('makerPick').click());
    $('pubCarLink').addEventListener('click', (e) => {
      e.preventDefault();
      $('carPick').click();
    });
    $('pubForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submitName().catch(() => {});
    });
    $('pubCopy').addEventListener('click', async () => {
      try {
        await ctx.copy($('pubCid').textContent);
      } catch {
        return;
      }
      $('pubCopy').textContent = 'Copied';
      clock.setTimeout(() => ($('pubCopy').textContent = 'Copy'), 1500);
    });
    renderSites().catch(() => {});
    clock.setInterval(() => renderSites().catch(() => {}), RENDER_EVERY_MS);
  }

  return {
    wire,
    renderSites,
    publish,
    publishTick,
    submitName,
    pointedByKey,
    fromCar,
    makerCar,
    pending: () => pending,
  };
}
