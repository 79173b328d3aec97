// Starts the real application (build/quorvel) on temporary home folders, with a session
// bus of its own (so parallel tests don't meet as one instance) and its node on a free port.
// Needs a display: the test run provides Xvfb.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { build, freePort, tempDir, until } from './harness.mjs';

export { freePort, until };

const run = promisify(execFile);

export const haveDisplay = Boolean(process.env.DISPLAY);

async function privateBus(t) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => bus.kill());
  let text = '';
  for await (const chunk of bus.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  return text.trim();
}

export class App {
  static async start(t, { noTray = false, port } = {}) {
    const home = tempDir(t, 'quorvel-app-');
    const dirs = {
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'run'),
    };
    mkdirSync(dirs.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    const data = join(dirs.XDG_DATA_HOME, 'org.quorvel.Quorvel');
    mkdirSync(data, { recursive: true });
    if (noTray) writeFileSync(join(data, 'no-tray'), '');
    const app = new App();
    app.bus = await privateBus(t);
    app.port = port ?? await freePort();
    app.data = data;
    app.nodeDir = join(data, 'node');
    app.env = { ...process.env, ...dirs, DBUS_SESSION_BUS_ADDRESS: app.bus, QUORVEL_NODE_PORT: String(app.port), QUORVEL_LOG_IPC: '1', NO_AT_BRIDGE: '1' };
    app.stderr = '';
    app.child = spawn(join(build, 'quorvel'), [], { env: app.env, stdio: ['ignore', 'ignore', 'pipe'] });
    app.child.stderr.on('data', (d) => { app.stderr += d; });
    app.exited = new Promise((res) => app.child.on('exit', (code, signal) => res({ code, signal })));
    t.after(() => {
      if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGKILL');
    });
    return app;
  }

  log() {
    const file = join(this.nodeDir, 'node.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  async nodeAnswers() {
    try {
      return (await fetch(`http://127.0.0.1:${this.port}/health`)).ok;
    } catch {
      return false;
    }
  }

  // The tray menu as the menu-bar host sees it: the indicator's exported menu.
  async trayMenu(method, ...args) {
    const { stdout } = await run('gdbus', ['call', '--address', this.bus, '--dest', 'org.quorvel.Quorvel',
      '--object-path', '/org/ayatana/NotificationItem/quorvel/Menu', '--method', `com.canonical.dbusmenu.${method}`,
      '--', ...args], { env: this.env });
    return stdout;
  }

  async clickTrayItem(label) {
    const layout = await until(() => this.trayMenu('GetLayout', '0', '-1', '["label"]').catch(() => ''), 15000, 'the tray menu');
    const id = layout.match(new RegExp(`\\((\\d+), \\{'label': <'${label}'>\\}`))?.[1];
    if (!id) throw new Error(`no tray item ${label} in ${layout}`);
    await this.trayMenu('Event', id, 'clicked', '<"">', '0');
  }

  // Asks the main window to close, as the window manager's close button does.
  async closeMain() {
    const script = join(import.meta.dirname, 'close_window.py');
    await until(async () => {
      try {
        await run('/usr/bin/python3', [script, String(this.child.pid), 'Quorvel'], { env: this.env });
        return true;
      } catch {
        return false;
      }
    }, 15000, 'the main window');
  }
}
