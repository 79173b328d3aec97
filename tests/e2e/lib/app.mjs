// Starts the real application (under the Xvfb display and session bus that tests/run
// provides) with its own temporary home, data and config folders.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { build, root, tempDir, until } from './harness.mjs';

export const run = promisify(execFile);

export const identifier = 'org.quorvel.Quorvel';

// The network the stand-in checks signatures for: a release-built window under test is handed it,
// and where its name service takes its fees (a release build doesn't know yet).
const testProfile = JSON.parse(readFileSync(join(root, 'settings', 'settings.json'), 'utf8')).network.test;
export const testNetworkId = testProfile.networkId;
export const testTreasury = testProfile.treasury;

// A session bus of its own: its address once it prints it. The address comes on a
// descriptor that the services it starts don't inherit, and our end is closed once read:
// a service that outlives the bus must not hold this process open.
export function privateBus(bus) {
  return new Promise((resolve, reject) => {
    let text = '';
    const out = bus.stdio[3];
    out.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      out.destroy();
      resolve(text.trim());
    });
    bus.on('exit', () => reject(new Error('dbus-daemon ended before it gave its address')));
  });
}

export function startBus() {
  return spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
}

// What the application is started with in the tests: home and data folders under `dir`
// (made here), the given session bus and node port (0: the node takes a free port and
// names it in its log), its name server on a free loopback port (port 80 is the
// name-server test's), and its commands logged.
export function appVariables(dir, bus, nodePort = 0) {
  const folders = {
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
  };
  for (const f of Object.values(folders)) mkdirSync(f, { recursive: true });
  chmodSync(folders.XDG_RUNTIME_DIR, 0o700);
  // The opener's browser is one that opens nothing: where the machine has a browser, a link
  // the application opens (the first start's guestbook) would otherwise start it on the
  // test's display. A test that watches what is opened puts its own in place (fakeBrowser).
  mkdirSync(join(folders.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(folders.XDG_DATA_HOME, 'applications', 'no-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=No browser\nExec=true %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  writeFileSync(join(folders.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=no-browser.desktop\nx-scheme-handler/https=no-browser.desktop\n');
  return {
    ...process.env,
    ...folders,
    QUORVEL_LOG_IPC: '1',
    QUORVEL_NAME_LISTEN: '127.0.0.1:0',
    QUORVEL_NODE_PORT: String(nodePort),
    DBUS_SESSION_BUS_ADDRESS: bus,
    NO_AT_BRIDGE: '1',
  };
}

// Each test gets a session bus of its own, so that applications of tests running side by
// side don't take each other for a second launch.
export async function appEnv(t) {
  const dir = tempDir(t, 'quorvel-app-');
  const bus = startBus();
  t.after(() => bus.kill());
  const env = appVariables(dir, await privateBus(bus));
  // A display of its own too, where one is wanted at all: windows of tests running side by
  // side would otherwise cover each other in the screenshots.
  if (process.env.DISPLAY) {
    const screen = startDisplay();
    t.after(() => screen.kill());
    env.DISPLAY = await privateDisplay(screen);
  }
  return { dir, env, data: join(env.XDG_DATA_HOME, identifier) };
}

// An Xvfb server on a free display, which it names on a descriptor of its own once it is ready.
export function startDisplay() {
  return spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
}

export function privateDisplay(screen) {
  return new Promise((resolve, reject) => {
    let text = '';
    const out = screen.stdio[3];
    out.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      out.destroy();
      resolve(`:${text.trim()}`);
    });
    screen.on('exit', () => reject(new Error('Xvfb ended before it named its display')));
  });
}

// The address of the node the application in `data` started, once its log names it.
export function nodeBase(data) {
  try {
    const port = readFileSync(join(data, 'node', 'node.log'), 'utf8').match(/serving REST on 127\.0\.0\.1:(\d+)/)?.[1];
    return port ? `http://127.0.0.1:${port}` : null;
  } catch {
    return null;
  }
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
// The tray's status changes as the session bus carries them, from the moment this returns.
export async function trayChanges(t, env) {
  const monitor = spawn('dbus-monitor', ['--session', "type='signal',interface='org.kde.StatusNotifierItem',member='NewStatus'"],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => monitor.kill());
  let text = '';
  monitor.stdout.on('data', (d) => { text += d; });
  // The monitor shows the bus's greeting once its rule is in place.
  await until(() => text.length > 0, 10000, 'the bus monitor to start');
  return () => [...text.matchAll(/member=NewStatus\n\s*string "(\w+)"/g)].map((m) => m[1]);
}

export async function trayStatus(env) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', identifier, '--object-path',
    '/org/ayatana/NotificationItem/quorvel', '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem', 'Status'], { env });
  return stdout.match(/'(\w+)'/)[1];
}
