// The local network's door (tools/door/door.mjs) on a port of its own, holding `sites`
// ({ cid, car }) from the start and passing node requests on to `node` (a base URL).
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { root, tempDir } from './harness.mjs';

export async function startLocalDoor(t, { node, sites = [], dir = tempDir(t, 'quorvel-door-') } = {}) {
  mkdirSync(dir, { recursive: true });
  for (const s of sites) writeFileSync(join(dir, `${s.cid}.car`), s.car);
  const child = spawn(process.execPath, [join(root, 'tools', 'door', 'door.mjs'), '--dir', dir, '--listen', '127.0.0.1:0',
    '--node', node], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the door ended before it listened')));
  });
  return JSON.parse(line).door;
}
