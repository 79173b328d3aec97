import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, tempDir } from './lib/harness.mjs';

test('first_run is true once, across launches, and turns on start at login', async (t) => {
  const data = join(tempDir(t), 'data');
  const first = await Harness.start(t, { data });
  assert.equal(await first.call('first_run'), true);
  assert.equal(await first.call('first_run'), false);
  const entry = join(first.home, 'config', 'autostart', 'org.quorvel.Quorvel.desktop');
  assert.ok(existsSync(entry));
  assert.match(readFileSync(entry, 'utf8'), /^\[Desktop Entry\]\nType=Application\nName=Quorvel\n/);
  assert.deepEqual(await first.close(), { code: 0, signal: null });

  const second = await Harness.start(t, { data });
  assert.equal(await second.call('first_run'), false);
});

test('set_tray writes and removes the marker and tells the shell', async (t) => {
  const h = await Harness.start(t);
  assert.equal(await h.call('tray_shown'), true);
  await h.call('set_tray', { on: false });
  assert.ok(existsSync(join(h.data, 'no-tray')));
  assert.equal(await h.call('tray_shown'), false);
  await h.call('set_tray', { on: true });
  assert.equal(await h.call('tray_shown'), true);
  const tray = h.lines.filter((l) => l.shell === 'tray').map((l) => l.arg);
  assert.deepEqual(tray, [true, false, true]);  // start-up, then the two switches
});

test('argument errors, unknown commands and malformed lines', async (t) => {
  const h = await Harness.start(t);
  const cases = [
    ['site_kept', {}, 'invalid args `cid` for command `site_kept`: command site_kept missing required key cid'],
    ['answer_ask', { id: 1.5 }, 'invalid args `id` for command `answer_ask`: invalid type: floating point `1.5`, expected u64'],
    ['answer_ask', { id: -1 }, 'invalid args `id` for command `answer_ask`: invalid value: integer `-1`, expected u64'],
    ['set_helping', { cid: 'b', on: 'yes' }, 'invalid args `on` for command `set_helping`: invalid type: string "yes", expected a boolean'],
    ['Site_Kept', {}, 'Command Site_Kept not found'],
  ];
  for (const [cmd, args, error] of cases) assert.equal((await h.send(cmd, args)).error, error);
  const bytes = await h.send('site_kept', undefined, { body_b64: 'AAE=' });
  assert.match(bytes.error, /but the IPC call used a bytes payload$/);
  h.child.stdin.write('not json\n');
  assert.equal((await h.waitFor((l) => l.id === null)).error, 'not a command line');
});
