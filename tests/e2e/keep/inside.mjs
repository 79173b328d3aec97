// Runs keep-probe against the fixture site, inside the network namespace that the test
// started it in (unshare -n -m): only the loopback device exists, the site's names lead
// to documentation-range addresses on it through a hosts file of this namespace's own,
// and nothing here can reach any other machine.
//
//   node inside.mjs <build dir> <out dir> <probe args...>
// Prints one JSON line: {"lines": [the probe's output lines], "trap": [requests], "code"}.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { hosts, startSite, traps } from './site.mjs';

const [build, out, ...probeArgs] = process.argv.slice(2);

execFileSync('ip', ['link', 'set', 'lo', 'up']);
for (const address of new Set([...Object.values(hosts), ...traps])) {
  if (address.startsWith('127.') || address === '::1') continue;
  const v6 = address.includes(':');
  execFileSync('ip', [...(v6 ? ['-6'] : []), 'addr', 'add', `${address}/${v6 ? 128 : 32}`, 'dev', 'lo', ...(v6 ? ['nodad'] : [])]);
}
const hostsFile = join(out, 'hosts');
writeFileSync(hostsFile, ['127.0.0.1 localhost', '::1 localhost',
  ...Object.entries(hosts).map(([name, address]) => `${address} ${name}`)].join('\n') + '\n');
execFileSync('mount', ['--bind', hostsFile, '/etc/hosts']);

const site = await startSite();
const probe = spawn(join(build, 'keep-probe'), probeArgs, {
  stdio: ['ignore', 'pipe', 'inherit'],
  env: {
    ...process.env, NO_AT_BRIDGE: '1', http_proxy: '', https_proxy: '', HTTP_PROXY: '', HTTPS_PROXY: '',
    // The fixture's public hosts sit on this namespace's own loopback; the traps stay refused.
    QUORVEL_TEST_KEEP_HOSTS: Object.values(hosts).filter((a) => !traps.includes(a)).join(' '),
  },
});
const lines = [];
createInterface({ input: probe.stdout }).on('line', (l) => lines.push(JSON.parse(l)));
const code = await new Promise((res) => probe.on('exit', (c, s) => res(c ?? s)));
site.close();
process.stdout.write(JSON.stringify({ lines, trap: site.trap.requests, code }) + '\n');
process.exit(0);
