// The real application under Xvfb: every way of quitting stops the node first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { App, haveDisplay, until } from './lib/app_node.mjs';

const opts = { skip: !haveDisplay && 'needs a display (tests/run provides Xvfb)', timeout: 60_000 };

async function runningNode(app) {
  await until(() => app.nodeAnswers(), 20000, `the node to answer; app stderr: ${app.stderr}`);
}

function assertStoppedGently(app) {
  assert.match(app.log(), /\[zel\] standard input closed; stopping\n\[zel\] stopped\n$/);
}

test('SIGTERM stops the node, then the application exits 0', opts, async (t) => {
  const app = await App.start(t);
  await runningNode(app);
  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assertStoppedGently(app);
  assert.equal(await app.nodeAnswers(), false);
});

test('Quit in the tray menu stops the node, then the application exits 0', opts, async (t) => {
  const app = await App.start(t);
  await runningNode(app);
  await app.clickTrayItem('Quit Quorvel');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assertStoppedGently(app);
  assert.match(app.stderr, /\[ipc\] event node-changed -> main/);
});

test('with the tray off, closing main quits through the stop path', opts, async (t) => {
  const app = await App.start(t, { noTray: true });
  await runningNode(app);
  await app.closeMain();
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assertStoppedGently(app);
});

test('with the tray off and no node of its own, closing main ends the application', opts, async (t) => {
  // Another server holds the node's address: the app shows that node and holds none.
  const other = createServer((s) => s.end());
  await new Promise((ok) => other.listen(0, '127.0.0.1', ok));
  t.after(() => other.close());
  const app = await App.start(t, { noTray: true, port: other.address().port });
  await until(() => app.stderr.includes('node_state -> ok'), 20000, 'the window to ask for the node state');
  await app.closeMain();
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.equal(app.log(), '');
});
