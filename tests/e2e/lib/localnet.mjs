// The local network as scripts/run starts it (tools/localnet/start.mjs), on ports of its own
// that its pieces take and report, with its state in a folder of the test (or the one given,
// to start it again on the same state).
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { build, root, tempDir } from './harness.mjs';

export async function startLocalnet(t, { state = tempDir(t, 'quorvel-localnet-'), blockMs = 500 } = {}) {
  const child = spawn(process.execPath, [join(root, 'tools', 'localnet', 'start.mjs'), '--state', state, '--ports', 'free',
    '--zel', join(build, 'zel')], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ZEL_LOCAL_BLOCK_MS: String(blockMs) } });
  let said = '';
  child.stderr.on('data', (d) => { said += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    child.stdin.end();
    await exited;
  };
  t.after(stop);
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the local network ended (${code}) before it was up: ${said}`)));
  });
  return { ...JSON.parse(line), stop, said: () => said, pid: child.pid };
}
