// scripts/build on a machine where scripts/setup hasn't run: it stops with one line that
// says what to do, not with a stack trace from deep inside the build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, cpSync, mkdirSync, readdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { root, tempDir } from './lib/harness.mjs';

// A PATH with every program of this machine but npm.
function pathWithout(dir, left) {
  mkdirSync(dir);
  for (const from of ['/usr/local/bin', '/usr/bin', '/bin']) {
    let names = [];
    try {
      names = readdirSync(from);
    } catch {
      continue;
    }
    for (const name of names) {
      if (left.includes(name)) continue;
      try {
        symlinkSync(join(from, name), join(dir, name));
      } catch {
        // the first folder on PATH wins, as it would
      }
    }
  }
  return dir;
}

test('without the web interface packages or npm, the build says in one line to run the set-up', async (t) => {
  const dir = tempDir(t, 'quorvel-clone-');
  mkdirSync(join(dir, 'scripts'));
  mkdirSync(join(dir, 'ui'));
  copyFileSync(join(root, 'scripts', 'build'), join(dir, 'scripts', 'build'));
  for (const f of ['package.json', 'package-lock.json']) copyFileSync(join(root, 'ui', f), join(dir, 'ui', f));
  const PATH = pathWithout(join(dir, 'bin'), ['npm', 'npx']);
  const r = await new Promise((resolve) =>
    execFile('bash', [join(dir, 'scripts', 'build')], { env: { ...process.env, PATH }, timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ code: error?.code ?? 0, stdout, stderr })));
  assert.notEqual(r.code, 0);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^[^\n]*scripts\/setup[^\n]*\n$/);
});

test('the web interface build run alone without its packages says in one line to run the set-up', async (t) => {
  const dir = tempDir(t, 'quorvel-clone-');
  mkdirSync(join(dir, 'settings'));
  cpSync(join(root, 'ui'), join(dir, 'ui'), { recursive: true, filter: (from) => !from.includes('node_modules') });
  copyFileSync(join(root, 'settings', 'settings.json'), join(dir, 'settings', 'settings.json'));
  const r = await new Promise((resolve) =>
    execFile(process.execPath, [join(dir, 'ui', 'build.mjs'), '--out', join(dir, 'out')], { timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ code: error?.code ?? 0, stdout, stderr })));
  assert.notEqual(r.code, 0);
  assert.match(r.stderr, /^[^\n]*scripts\/setup[^\n]*\n$/);
});
