// The header's state, the status box and the settings rows about this computer's node and
// the application. `nodeTick` reads the node once; `tick` runs it with the doors' view.
import { fmt, isObject } from './page.js';

export const TICK_MS = 3_000;
export const HEALTH_MS = 4_000;

export const T = {
  ready: 'Ready',
  getting: 'Getting ready…',
  wrong: 'Something went wrong',
  closing: 'Closing…',
  closed: 'Closed',
  saving: 'Saving everything before it closes. This can take a moment.',
  checking: 'Checking its copy of the network. This usually takes a few seconds.',
  waiting: 'Waiting for its node to answer.',
  looking: 'Looking for the network…',
  online: 'Check that this computer is online.',
  connecting: 'Connecting…',
  asking: 'Asking the network how far it is.',
  catching: 'This computer is getting its own copy of the network, and checks every part of it as it comes.',
  syncReady: "This computer's copy of the network is getting ready.",
};

export const catchingUp = (n) => `Catching up ${n}%`;
export const syncCatching = (n) =>
  `This computer's copy of the network is catching up (${n}%). Until it has, everything is read through the doors and checked here.`;

// The dot and the status box take the state's look; the box shows only while busy or bad.
export function showState($, state, headline, detail, progress) {
  const look = state || '';
  $('dot').dataset.state = look;
  $('statusBox').dataset.state = look;
  $('statusBox').hidden = !(look === 'busy' || look === 'bad');
  $('headline').textContent = headline;
  $('detail').textContent = detail || '';
  if (progress == null) {
    $('bar').hidden = true;
  } else {
    $('bar').hidden = false;
    $('fill').style.width = `${Math.min(100, Math.max(1, progress * 100))}%`;
  }
}

export async function askHealth(http, fetchFn, rpc) {
  try {
    const r = await http.readJson(fetchFn, `${rpc}/health`, { timeout: HEALTH_MS });
    if (r.status < 200 || r.status > 299) return null;
    const j = r.json;
    return isObject(j) ? j : null;
  } catch {
    return null;
  }
}

const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// What to show for one node state and health answer, and what it gives the tick:
// "ready", "hold" (the node's own state stays in the header), "busy", or the progress
// fraction while catching up.
export function nodeLook(s, health, doorsTop) {
  const message = typeof s.message === 'string' ? s.message : '';
  const progress = count(s.progress);
  const look = (dot, headline, detail, bar, gives) => ({ dot, headline, detail, progress: bar, gives });
  switch (s.phase) {
    case 'failed':
      return look('bad', T.wrong, message, null, 'hold');
    case 'stopping':
      return look('busy', T.closing, message && !message.endsWith('…') ? message : T.saving, progress, 'hold');
    case 'stopped':
      return look(null, T.closed, '', null, 'hold');
    case 'starting':
      return message ? look('busy', T.getting, message, progress, 'busy') : look('busy', T.getting, T.checking, null, 'busy');
  }
  if (!health) return look('busy', T.getting, T.waiting, null, 'busy');
  const note = s.phase === 'elsewhere' && message ? `\n${message}` : '';
  const peers = count(health.peer_count);
  const height = count(health.height) ?? 0;
  if (!peers) return look('busy', T.looking, T.online + note, null, 'busy');
  if (count(health.best_peer_height) == null) return look('busy', T.connecting, T.asking + note, null, 'busy');
  const best = Math.max(count(health.best_peer_height) ?? 0, doorsTop || 0);
  if (best > 0 && best > height + 2) {
    return look('busy', catchingUp(Math.floor((100 * height) / best)), T.catching + note, height / best, height / best);
  }
  return look('ok', T.ready, note.slice(1), null, 'ready');
}

export function makeStatus({ $, bridge, fetch: fetchFn, http, shared, doors }) {
  async function nodeTick() {
    let s;
    try {
      s = await bridge.invoke('node_state');
    } catch {
      return null;
    }
    if (!isObject(s)) return null;
    if (typeof s.rpc === 'string' && s.rpc) {
      shared.rpc = s.rpc;
      $('rpcAddr').textContent = s.rpc;
    }
    const failed = s.phase === 'failed';
    $('retry').hidden = !failed;
    $('log').hidden = !failed;
    let health = null;
    if (!['failed', 'stopping', 'stopped', 'starting'].includes(s.phase)) {
      health = await askHealth(http, fetchFn, shared.rpc);
      if (health) {
        $('height').textContent = fmt(count(health.height) ?? 0);
        $('peers').textContent = fmt(count(health.peer_count) ?? 0);
      }
    }
    const shown = nodeLook(s, health, doors.top());
    showState($, shown.dot, shown.headline, shown.detail, shown.progress);
    shared.lastDetail = String(shown.detail || '').split('\n')[0];
    return shown.gives;
  }

  async function tick() {
    const doorsOk = await doors.doorsAnswer();
    const r = await nodeTick();
    shared.ownReady = r === 'ready';
    const note = $('syncNote');
    // A held or busy node without doors leaves the note as the last tick wrote it.
    if (r === 'ready' || r === null) note.hidden = true;
    if (r === 'ready' || r === null || r === 'hold' || !doorsOk) return r;
    note.textContent =
      typeof r === 'number' ? syncCatching(Math.floor(r * 100)) : shared.lastDetail || T.syncReady;
    note.hidden = false;
    showState($, 'ok', T.ready, '', null);
    return r;
  }

  return { nodeTick, tick };
}

// The settings rows of this computer and the application, and the footer.
export function wireSettings({ $, bridge, shared, tick, platform = '', clock = globalThis }) {
  // The icon lives in the menu bar only on a Mac; every other desktop calls its place the tray.
  const bar = /Mac/.test(platform) ? 'the menu bar' : 'the tray';
  $("trayLabel").textContent = `Show Quorvel in ${bar}`;
  const closeNote = (on) => {
    $('closeNote').textContent = on ? `Closing this window keeps Quorvel running in ${bar}.` : 'Closing this window quits Quorvel.';
  };

  $('retry').addEventListener('click', async () => {
    showState($, 'busy', T.getting, '', null);
    $('retry').hidden = true;
    $('log').hidden = true;
    await bridge.invoke('restart').catch(() => {});
    await tick();
  });
  const openFolder = () => bridge.invoke('open_data_folder').catch(() => {});
  $('log').addEventListener('click', openFolder);
  $('folder').addEventListener('click', openFolder);

  // Through the native side: the web view gives its own clipboard only to a real click.
  $('copy').addEventListener('click', async () => {
    try {
      await bridge.invoke('clipboard_set', { text: shared.rpc });
    } catch {
      return;
    }
    $('copy').textContent = 'Copied';
    clock.setTimeout(() => ($('copy').textContent = 'Copy'), 1500);
  });

  $('peerForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const addr = $('peerInput').value.trim();
    if (!addr) return;
    $('peerNote').textContent = 'Adding…';
    try {
      $('peerNote').textContent = String(await bridge.invoke('add_peer', { addr }));
      $('peerInput').value = '';
    } catch (err) {
      $('peerNote').textContent = String(err?.message ?? err);
    }
    await tick();
  });

  const auto = $('autostart');
  // Read again after the first start turns it on; only the newest reading is shown.
  let reads = 0;
  const readAutostart = () => {
    const mine = ++reads;
    const show = (on) => {
      if (mine === reads) auto.checked = on;
    };
    return bridge.autostart.isEnabled().then((on) => show(on === true), () => show(false));
  };
  readAutostart();
  auto.addEventListener('change', async () => {
    const on = auto.checked;
    try {
      await (on ? bridge.autostart.enable() : bridge.autostart.disable());
    } catch {
      auto.checked = !on;
    }
  });

  const tray = $('tray');
  // Unknown reads as off: the switch and the note then say the same.
  const showTray = (on) => {
    tray.checked = on;
    closeNote(on);
  };
  bridge.invoke('tray_shown').then((on) => showTray(on === true), () => showTray(false));
  tray.addEventListener('change', async () => {
    const on = tray.checked;
    try {
      await bridge.invoke('set_tray', { on });
      closeNote(on);
    } catch {
      tray.checked = !on;
    }
  });

  $('quit').addEventListener('click', () => bridge.invoke('quit_app').catch(() => {}));

  // Pairs reported by sites' policies: both are outside text, so they go in as text.
  $('settingsBox').addEventListener('toggle', async () => {
    if (!$('settingsBox').open) return;
    let list = [];
    try {
      list = await bridge.invoke('outside_reports');
    } catch {
      list = [];
    }
    if (!Array.isArray(list)) list = [];
    const box = $('outsideList');
    box.replaceChildren();
    for (const pair of list) {
      if (!Array.isArray(pair)) continue;
      const line = box.ownerDocument.createElement('div');
      line.textContent = `${pair[0]} → ${pair[1]}`;
      box.append(line);
    }
    $('outsideBox').hidden = box.childElementCount === 0;
  });

  bridge.version().then((v) => ($('version').textContent = `Quorvel ${v}`), () => {});
  return { readAutostart };
}
