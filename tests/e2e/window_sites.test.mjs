// "Your sites" in the real application under Xvfb: a folder with a title and an icon published
// through the page (as the folder picker hands it), the finished publish box, its tile with the
// title and the icon, a hostile title shown as text, the heart, forgetting; and screenshots of
// the tiles, the publish box and the name card in light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tempDir } from './lib/harness.mjs';
import { App, appEnv } from './lib/app.mjs';
import { pageScript, paintedAndStill, shotWindow } from './lib/window.mjs';

const haveDisplay = Boolean(process.env.DISPLAY);
const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 180_000 };
const shots = process.env.QUORVEL_SHOTS || '/tmp/quorvel-win27-shots';

const ICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#3d8a73"/><circle cx="5" cy="5" r="3" fill="#f0b44c"/></svg>';
const HOSTILE = '<img src=x onerror="console.log(\'[test] ran\')">Mallow';

// The page script (HOSTILE is put in as JSON): publishes two folders as the picker would hand them, then reports the tiles.
function sitesScript(dir) {
  const folder = (top, title, icon) => ({
    [`${top}/index.html`]: `<!doctype html><html><head><title>${title}</title>${icon ? '<link rel="icon" href="icon.svg">' : ''}</head><body><h1>${top}</h1></body></html>`,
    ...(icon ? { [`${top}/icon.svg`]: ICON } : {}),
  });
  return pageScript(dir, 'page.js', `
    const files = (tree) => Object.entries(tree).map(([path, text]) => {
      const f = new File([text], path.split('/').pop(), { type: path.endsWith('.svg') ? 'image/svg+xml' : 'text/html' });
      Object.defineProperty(f, 'webkitRelativePath', { value: path });
      return f;
    });
    const tiles = () => [...$('sites').children].map((t) => ({
      title: t.querySelector('.title')?.textContent, img: t.querySelector('img')?.getAttribute('src')?.slice(0, 26) ?? null,
      heart: t.querySelector('.heart')?.getAttribute('aria-pressed'), tags: [...t.querySelectorAll('*')].map((e) => e.tagName).join(','),
    }));
    const hostile = await main.sites.publish(files(${JSON.stringify(folder('mallow', HOSTILE, false))}));
    log('hostile one published ' + hostile);
    const cid = await main.sites.publish(files(${JSON.stringify(folder('orchard', 'Orchard of the test', true))}));
    log('published ' + cid);
    log('head ' + $('pubHead').textContent);
    log('status ' + $('pubStatus').textContent);
    log('cid ' + $('pubCid').textContent);
    await main.sites.renderSites(false);
    await wait(500);
    log('tiles ' + JSON.stringify(tiles()));
    $('nameCard').hidden = false;
    log('ready for pictures');
    await wait(10000);
    // The heart off, then forgetting the hostile one.
    const heart = [...$('sites').children].find((t) => t.querySelector('.title')?.textContent === ${JSON.stringify(HOSTILE)}).querySelector('.heart');
    heart.click();
    await wait(800);
    log('after heart ' + JSON.stringify(tiles()));
    await window.quorvel.invoke('forget_site', { cid: hostile });
    await main.sites.renderSites(false);
    log('after forget ' + JSON.stringify(tiles()));
  `, { network: { doors: [], gateways: [] } });
}

for (const dark of [false, true]) {
  test(`publishing a folder with a title and an icon; the tiles, the box and the card (${dark ? 'dark' : 'light'})`, opts, async (t) => {
    const dir = tempDir(t, 'quorvel-sites-');
    const { env } = await appEnv(t);
    const app = App.start(t, {
      ...env,
      ...(dark ? { GTK_THEME: 'Adwaita:dark' } : {}),
      QUORVEL_TEST_PAGE_SCRIPT: sitesScript(dir),
      ZEL_LOCAL_BLOCK_MS: '500',
    });
    await app.waitForLog(/\[test\] ready for pictures/, { ms: 90000 });
    const line = (what) => app.log.match(new RegExp(`\\[test\\] ${what} (.*)`))?.[1];
    const cid = line('published');
    assert.match(cid, /^bafy[a-z2-7]+$/);
    assert.match(line('head'), /^Your site is ready \(2 files, 0\.\d\d MB\)\.$/);
    assert.equal(line('status'), 'See it here first, then choose which of your names should show it.');
    assert.equal(line('cid'), `ipfs://${cid}`);
    const tiles = JSON.parse(line('tiles'));
    const orchard = tiles.find((x) => x.title === 'Orchard of the test');
    assert.equal(orchard.img, 'data:image/svg+xml;base64,');
    assert.equal(orchard.heart, 'true');
    const hostile = tiles.find((x) => x.title === HOSTILE);
    assert.ok(hostile, JSON.stringify(tiles));
    assert.doesNotMatch(hostile.tags, /IMG/);
    // The hostile title's own script would log this line alone; the tiles' report quotes it.
    assert.doesNotMatch(app.log, /CONSOLE LOG \[test\] ran$/m);
    assert.equal(tiles.at(-1).title, 'Publish');
    await shotWindow(app, env, join(shots, `sites-${dark ? 'dark' : 'light'}.png`), { ready: paintedAndStill(env), what: 'the main window painted and still' });
    await app.waitForLog(/\[test\] after forget/, { ms: 20000 });
    const helped = JSON.parse(line('after heart')).find((x) => x.title === HOSTILE);
    assert.equal(helped.heart, 'false', 'the first tile is the hostile one, its heart now off');
    assert.ok(!JSON.parse(line('after forget')).some((x) => x.title === HOSTILE));
  });
}
