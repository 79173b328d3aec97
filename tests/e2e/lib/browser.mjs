// Debian's chromium, driven by playwright-core, with a fresh profile each run; never a
// browser downloaded by playwright, and none of chromium's own traffic.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root } from './harness.mjs';

const { chromium } = await import(join(root, 'ui', 'node_modules', 'playwright-core', 'index.mjs'));

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
