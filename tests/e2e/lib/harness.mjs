// Drives quorvel-harness: one JSON command a line in, answers and events out.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export const root = resolve(import.meta.dirname, '..', '..', '..');
export const build = process.env.QUORVEL_BUILD || join(root, 'build');

// Polls `check` until it gives a truthy value, which it answers; fails after `ms`.
export async function until(check, ms = 15000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Harnesses still running, by the test that started them.
const running = new Map();

export function tempDir(t, name = 'quorvel-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), name));
  t?.after?.(async () => {
    // A harness and its node may still write into the folder: they end first. Cleaning up
    // never fails a test.
    await Promise.all([...(running.get(t) ?? [])].map((h) => h.close()));
    try { rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }); } catch {}
  });
  return dir;
}

export class Harness {
  // Starts the harness on `data` (a new temporary folder when not given); `sitePorts`
  // ("FIRST-LAST") narrows the ports its site servers may take; `prefix` is a command line
  // that runs the harness (such as prlimit with its options).
  static async start(t, { data, resources, env = {}, sitePorts, askDeadlineMs, prefix = [] } = {}) {
    const dir = tempDir(t);
    data ??= join(dir, 'data');
    mkdirSync(data, { recursive: true });
    const args = ['--data', data];
    if (resources) args.push('--resources', resources);
    if (sitePorts) args.push('--site-ports', sitePorts);
    if (askDeadlineMs) args.push('--ask-deadline-ms', String(askDeadlineMs));
    const command = [...prefix, join(build, 'quorvel-harness'), ...args];
    const h = new Harness(spawn(command[0], command.slice(1), {
      env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config'), QUORVEL_NAME_LISTEN: '127.0.0.1:0',
        // Each harness's node takes a free port itself, so tests in parallel don't meet.
        QUORVEL_NODE_PORT: '0', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    }), data, dir);
    if (t) {
      if (!running.has(t)) running.set(t, new Set());
      running.get(t).add(h);
      h.exited.then(() => running.get(t).delete(h));
    }
    t?.after?.(() => h.close());
    h.namePort = (await h.waitFor((line) => line.ready === true)).name_port;
    return h;
  }

  constructor(child, data, home) {
    this.child = child;
    this.data = data;
    this.home = home;
    this.lines = [];
    this.waiters = [];
    this.nextId = 1;
    this.stderr = '';
    child.stderr.on('data', (d) => { this.stderr += d; });
    createInterface({ input: child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w.match(line) || (w.resolve(line), false));
    });
    this.exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  }

  waitFor(match, ms = 10000) {
    const seen = this.lines.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`harness: nothing matched in ${ms} ms; stderr: ${this.stderr}`)), ms);
      this.waiters.push({ match, resolve: (l) => { clearTimeout(timer); res(l); } });
    });
  }

  // Sends a command; resolves with its answer line ({id, ok} | {id, ok_b64} | {id, error}).
  send(cmd, args = {}, extra = {}) {
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ id, cmd, args, ...extra }) + '\n');
    return this.waitFor((l) => l.id === id && !('event' in l), extra.timeout ?? 10000);
  }

  // The value of a command, or a thrown error with its text.
  async call(cmd, args = {}, extra = {}) {
    const answer = await this.send(cmd, args, extra);
    if ('error' in answer) throw new Error(answer.error);
    return 'ok_b64' in answer ? Buffer.from(answer.ok_b64, 'base64') : answer.ok;
  }

  // Stores a site's files (path to text or bytes) with site_put, as the window does.
  async putFiles(cid, files) {
    for (const [path, bytes] of Object.entries(files)) {
      await this.call('site_put', undefined, { body_b64: Buffer.from(bytes).toString('base64'), headers: { 'x-cid': cid, 'x-path': path } });
    }
  }

  events(name) {
    return this.lines.filter((l) => l.event === name);
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.stdin.end();
    return this.exited;
  }
}
