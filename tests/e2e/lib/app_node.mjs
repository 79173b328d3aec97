// Starts the real application (build/quorvel) on temporary home folders, with a session
// bus of its own (so parallel tests don't meet as one instance) and its node on a port it
// takes itself.
// Needs a display: the test run provides Xvfb.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { build, until } from './harness.mjs';
import { appVariables, identifier, nodeBase, privateBus, startBus } from './app.mjs';

export { until };

const run = promisify(execFile);

export const haveDisplay = Boolean(process.env.DISPLAY);

// Processes started with this home folder: the app, its web view helpers, its node.
function processesOf(home) {
  const mark = `HOME=${home}\0`;
  return readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1');
      return env.startsWith(mark) || env.includes(`\0${mark}`);
    } catch {
      return false;
    }
  });
}

export class App {
  // `port`: the node's fixed port; without it the node takes a free one.
  static async start(t, { noTray = false, port = 0 } = {}) {
    const app = new App();
    const dir = mkdtempSync(join(tmpdir(), 'quorvel-app-'));
    app.dir = dir;
    t.after(() => app.cleanup());
    app.busProcess = startBus();
    app.port = port;
    app.env = appVariables(dir, await privateBus(app.busProcess), app.port);
    app.bus = app.env.DBUS_SESSION_BUS_ADDRESS;
    app.home = app.env.HOME;
    app.data = join(app.env.XDG_DATA_HOME, identifier);
    app.nodeDir = join(app.data, 'node');
    mkdirSync(app.data, { recursive: true });
    if (noTray) writeFileSync(join(app.data, 'no-tray'), '');
    app.stderr = '';
    app.child = spawn(join(build, 'quorvel'), [], { env: app.env, stdio: ['ignore', 'ignore', 'pipe'] });
    app.child.stderr.on('data', (d) => { app.stderr += d; });
    app.exited = new Promise((res) => app.child.on('exit', (code, signal) => res({ code, signal })));
    return app;
  }

  // Everything the test started goes, whatever the test's outcome.
  async cleanup() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    this.busProcess?.kill();
    this.child?.stderr.destroy();
    // The web view's helper processes outlive the app a moment and write their last files.
    await until(() => processesOf(this.home).length === 0, 10000, 'the app\'s helper processes').catch(() => {});
    rmSync(this.dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }

  log() {
    const file = join(this.nodeDir, 'node.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  async nodeAnswers() {
    const base = this.port ? `http://127.0.0.1:${this.port}` : nodeBase(this.data);
    if (!base) return false;
    try {
      return (await fetch(`${base}/health`)).ok;
    } catch {
      return false;
    }
  }

  // The tray menu as the menu-bar host sees it: the indicator's exported menu.
  async trayMenu(method, ...args) {
    const { stdout } = await run('gdbus', ['call', '--address', this.bus, '--dest', identifier,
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
    const script = join(import.meta.dirname, 'xwindows.py');
    await until(async () => {
      try {
        await run('/usr/bin/python3', [script, 'close', String(this.child.pid)], { env: this.env });
        return true;
      } catch {
        return false;
      }
    }, 15000, 'the main window');
  }
}
