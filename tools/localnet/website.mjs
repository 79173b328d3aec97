// The product's web site and download endpoint on the local network: the hidden list
// (hidden.txt, from the state folder when one is there) and the release list (releases.json:
// the version built, so no update shows; a file in the state folder overrides it).
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startWebsite({ state, version, port = 0 }) {
  const file = (name, fallback) => (existsSync(join(state, name)) ? readFileSync(join(state, name), 'utf8') : fallback);
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://web').pathname;
    // Read from the application's window, another origin, as the real web site is.
    res.setHeader('access-control-allow-origin', '*');
    if (path === '/hidden.txt') return res.writeHead(200, { 'content-type': 'text/plain' }).end(file('hidden.txt', '# nothing hidden here\n'));
    if (path === '/releases.json') {
      const files = ['Quorvel-macOS.dmg', 'Quorvel-Windows-setup.exe', 'door.sh'];
      return res.writeHead(200, { 'content-type': 'application/json' }).end(file('releases.json', JSON.stringify({ releases: [{ tag: `app-v${version}`, files }] })));
    }
    res.writeHead(404).end();
  });
  await new Promise((ok, no) => server.once('error', no).listen(port, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}
