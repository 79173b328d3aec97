// Starts the real application (under the Xvfb display and session bus that tests/run
// provides) with its own temporary home, data and config folders.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { build, freePort, tempDir } from './harness.mjs';
import { privateBus } from './app_node.mjs';

export const run = promisify(execFile);

export { freePort };
export const identifier = 'org.quorvel.Quorvel';

// Each test gets a session bus of its own, so that applications of tests running side by
// side don't take each other for a second launch.
export async function appEnv(t) {
  const dir = tempDir(t, 'quorvel-app-');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => bus.kill());
  const address = await privateBus(bus);
  const env = {
    ...process.env,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    QUORVEL_LOG_IPC: '1',
    QUORVEL_NAME_LISTEN: '127.0.0.1:0',
    QUORVEL_NODE_PORT: String(await freePort()),
    DBUS_SESSION_BUS_ADDRESS: address,
    NO_AT_BRIDGE: '1',
  };
  for (const k of ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) mkdirSync(env[k], { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { dir, env, data: join(env.XDG_DATA_HOME, identifier) };
}

export class App {
  static start(t, env, args = []) {
    const app = new App(spawn(join(build, 'quorvel'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] }), env);
    t.after(() => app.kill());
    return app;
  }

  constructor(child, env) {
    this.child = child;
    this.env = env;
    this.log = '';
    this.waiters = [];
    const take = (d) => {
      this.log += d;
      this.waiters = this.waiters.filter((w) => !w.test() || (w.resolve(), false));
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    this.exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  }

  // Waits until the combined output matches `pattern` (counted from `from`).
  waitForLog(pattern, { from = 0, ms = 20000 } = {}) {
    const test = () => pattern.test(this.log.slice(from));
    if (test()) return Promise.resolve();
    return new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`no ${pattern} in ${ms} ms; log:\n${this.log}`)), ms);
      this.waiters.push({ test, resolve: () => { clearTimeout(timer); res(); } });
    });
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async kill() {
    if (this.running) this.child.kill('SIGKILL');
    return this.exited;
  }
}

// The tray icon's status as its indicator publishes it on the session bus.
export async function trayStatus(env) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', identifier, '--object-path',
    '/org/ayatana/NotificationItem/quorvel', '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem', 'Status'], { env });
  return stdout.match(/'(\w+)'/)[1];
}
