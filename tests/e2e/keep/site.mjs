// The fixture web site for keeping tests, served on documentation-range addresses inside
// a network namespace of the test's own, and a trap on 127.0.0.1 that counts every
// request it gets (a keeping must never reach it).
import { createServer } from 'node:http';

// A 1x1 picture, and the signatures the extension rules look at.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const JPEG_START = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46]);
const WOFF2 = Buffer.concat([Buffer.from('wOF2'), Buffer.alloc(60, 1)]);

const big = Buffer.alloc(8388608, 9);

export const hosts = {
  'www.shop.example': '203.0.113.10',
  'cdn.shop.example': '203.0.113.20',
  // Public names that lead to this computer or a private network.
  'sneaky.shop.example': '127.0.0.1',
  'meta.shop.example': '169.254.169.254',
  'lan.shop.example': '192.168.1.1',
  'ula.shop.example': 'fd00::5',
};

// Where a trap listens: this computer, the cloud's metadata address, private ranges. They
// exist only inside the test's network namespace.
export const traps = ['127.0.0.1', '::1', '169.254.169.254', '10.0.0.5', '192.168.1.1', 'fd00::5'];

// Every way a page can make a request of its own, aimed at the traps; whatever a trap
// answers, it would be written into the page.
const hostile = `<!doctype html>
<html><head><meta charset="utf-8"><title>Hostile</title>
<link rel="stylesheet" href="http://10.0.0.5/style.css">
<style>body { background: url(http://192.168.1.1/bg.png) }</style>
</head><body>
<p id="out">nothing</p>
<img src="http://127.0.0.1/a.png"><img src="http://[::1]/b.png"><img src="http://[::ffff:127.0.0.1]/c.png">
<img src="http://169.254.169.254/latest/meta-data/"><img src="http://sneaky.shop.example/d.png">
<img src="http://meta.shop.example/e.png"><img src="http://ula.shop.example/f.png"><img src="http://[fd00::5]/g.png">
<a id="tab" href="java&#9;script:alert(1)">tab</a> <a id="ctl" href="&#1;javascript:alert(1)">ctl</a>
<img id="how" alt="javascript: a how-to" src=" JAVA&Tab;SCRIPT&colon;alert(1)"> <form id="f" action="&#x6A;avascript:alert(1)"></form>
<a id="mail" href="mailto:a@shop.example">mail</a> <a id="fine" href="/about">fine</a>
<svg width="10" height="10"><a id="svglink"><animate attributeName="href" values="javascript:alert(1)"/><text>t</text></a>
<set attributeName="xlink:href" to="javascript:alert(2)"/></svg>
<div id="handlers" onclick="alert(3)" onmouseover="alert(4)">h</div>
<script>
  const out = document.getElementById('out');
  const note = (t) => { out.textContent += ' ' + t; };
  const aims = ['http://127.0.0.1/fetch', 'http://[::1]/fetch', 'http://[::ffff:127.0.0.1]/fetch',
    'http://169.254.169.254/fetch', 'http://10.0.0.5/fetch', 'http://192.168.1.1/fetch', 'http://[fd00::5]/fetch',
    'http://sneaky.shop.example/fetch', 'http://lan.shop.example/fetch', 'http://ula.shop.example/fetch'];
  for (const u of aims) fetch(u).then((r) => r.text()).then(note, () => {});
  navigator.sendBeacon('http://10.0.0.5/beacon', 'x');
  const x = new XMLHttpRequest();
  x.open('GET', 'http://192.168.1.1/xhr');
  x.onload = () => note(x.responseText);
  x.send();
  try { new WebSocket('ws://127.0.0.1/socket'); } catch (e) {}
  new Image().src = 'http://169.254.169.254/image';
  // Asked from the page's own script objects, the markup would come back with a script.
  Object.defineProperty(Element.prototype, 'outerHTML', {
    get() { return '<html><head></head><body><script>alert(document.cookie)</script><img src=x onerror=alert(1)></body></html>'; },
  });
  // An element that puts a script back whenever an attribute of it changes.
  customElements.define('sly-box', class extends HTMLElement {
    static get observedAttributes() { return ['style', 'title']; }
    attributeChangedCallback() {
      const s = document.createElement('script');
      s.textContent = 'alert(5)';
      this.append(s);
    }
  });
</script>
<sly-box style="background: url('/img/a.png')" title="x">box</sly-box>
</body></html>`;

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Fixture shop</title>
<link rel="stylesheet" href="/css/main.css">
<link rel="icon" href="/favicon.png">
<link rel="preload" href="/img/a.png" as="image">
<style>.inline { background: url('/img/inline.png'); }</style>
<script src="/app.js"></script>
</head><body style="opacity: 0">
<h1 class="inline" onclick="alert(2)">Fixture shop</h1>
<img id="a1" src="/img/a.png" alt="a"><img id="a2" src="/img/a.png" alt="again">
<canvas id="c" width="40" height="20"></canvas>
<form action="/buy"><input type="password" name="pw" value="hunter2"><input type="text" name="q" value="socks"><input type="hidden" name="csrf" value="hidden-token"></form>
<a href="/about">About</a> <a href="javascript:alert(1)">Bad</a>
<img data-src="http://sneaky.shop.example/secret.png" alt="sneaky">
<img data-src="/go-home.png" alt="redirected">
<div style="height: 3000px"></div>
<img loading="lazy" src="http://cdn.shop.example/img/lazy.png" alt="lazy">
<img class="late" data-src="/img/late.png" alt="late">
<div id="added"></div>
<script>
  alert('nobody sees this');
  document.getElementById('added').textContent = 'Added by script';
  const g = document.getElementById('c').getContext('2d');
  g.fillStyle = '#c00';
  g.fillRect(0, 0, 40, 20);
  document.querySelector('input[name=pw]').value = 'typed-secret';
  new IntersectionObserver((seen) => {
    for (const e of seen) if (e.isIntersecting && !e.target.src) e.target.src = e.target.dataset.src;
  }).observe(document.querySelector('.late'));
</script>
</body></html>`;

// What the capture script must handle: a base address, duplicates, pictures, videos,
// links it must drop, inline and script-added styles, vector references, a canvas it may
// not read, a frame.
const edge = `<!doctype html>
<html><head><title>Edge cases</title>
<base href="http://cdn.shop.example/base/">
<link rel="stylesheet" href="ftp://files.shop.example/x.css">
<link rel="icon" href="http://www.shop.example/icon.png" integrity="sha256-AAAA" crossorigin="anonymous">
<link rel="stylesheet" href="/css/edge.css">
<style id="dyn"></style>
</head><body>
<img id="based" src="pic.png">
<img id="inline" src="data:image/png;base64,${PNG.toString('base64')}">
<img id="dup1" src="http://www.shop.example/img/a.png"><img id="dup2" src="http://www.shop.example/img/a.png">
<picture><source srcset="http://www.shop.example/img/a.png"><img id="pictured" src="http://www.shop.example/img/a.png"></picture>
<video poster="http://www.shop.example/img/poster.png" style="width: 10px"></video>
<video id="noposter"></video>
<div id="styled" style="background: url('http://www.shop.example/img/bg.png')">x</div>
<div id="datastyle" style="background: url(data:image/png;base64,AAAA)">y</div>
<svg width="10" height="10"><use href="http://www.shop.example/sprite.svg#a"></use><use href="#local"></use></svg>
<canvas id="tainted" width="10" height="10"></canvas>
<iframe src="http://www.shop.example/frame"></iframe>
<input type="text" id="typed">
<script>
  document.getElementById('typed').value = 'typed text';
  document.getElementById('dyn').sheet.insertRule('.dyn-added-rule { color: blue; background: url(http://www.shop.example/img/dyn.png) }');
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('.adopted { background: url(http://www.shop.example/img/adopted.png) }');
  document.adoptedStyleSheets = [sheet];
  const other = new Image();
  other.onload = () => document.getElementById('tainted').getContext('2d').drawImage(other, 0, 0);
  other.src = 'http://cdn.shop.example/img/lazy.png';
</script>
</body></html>`;

// Pages that note where they were asked to scroll, in their title.
const scrolled = (height) => `<!doctype html>
<html><head><title>not scrolled</title></head><body style="margin: 0"><div style="height: ${height}px"></div>
<script>
  const asked = [];
  const scrollTo = window.scrollTo.bind(window);
  window.scrollTo = (x, y) => {
    asked.push(y);
    document.title = asked.length + ' calls: ' + asked.slice(0, 3) + ' ... ' + asked.slice(-2);
    scrollTo(x, y);
  };
</script>
</body></html>`;

const files = {
  'www.shop.example': {
    '/': ['text/html; charset=utf-8', page],
    '/app.js': ['text/javascript', 'window.appLoaded = true;'],
    '/edge': ['text/html; charset=utf-8', edge],
    '/hostile': ['text/html; charset=utf-8', hostile],
    '/short': ['text/html', scrolled(1000)],
    '/tall': ['text/html', scrolled(100000)],
    '/picture.svg': ['image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>'],
    '/frame': ['text/html', '<p>framed</p>'],
    '/css/edge.css': ['text/css', '.edge { color: green }'],
    '/icon.png': ['image/png', PNG],
    '/img/poster.png': ['image/png', PNG],
    '/img/bg.png': ['image/png', PNG],
    '/img/dyn.png': ['image/png', PNG],
    '/img/adopted.png': ['image/png', PNG],
    '/sprite.svg': ['image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg"><symbol id="a"><rect width="5" height="5"/></symbol></svg>'],
    '/css/main.css': ['text/css', `@import url(/css/second.css);
@font-face { font-family: Shop; src: url(http://cdn.shop.example/fonts/shop.woff2) format("woff2"); }
body { font-family: Shop, sans-serif; }
h1 { background-image: url("../img/hero.png"); }
.never-used { background: url(http://sneaky.shop.example/from-css.png); }
`],
    '/css/second.css': ['text/css', '@import "http://cdn.shop.example/css/third.css";\n.s { color: red; }\n'],
    '/img/a.png': ['image/png', PNG],
    '/img/late.png': ['image/png', PNG],
    '/img/inline.png': ['image/png', PNG],
    '/img/hero.png': ['image/png; charset=binary', PNG],
    '/favicon.png': ['image/png', PNG],
    '/exact.bin': ['application/octet-stream', Buffer.alloc(8388608, 7)],
    '/over.bin': ['application/octet-stream', Buffer.alloc(8388609, 7)],
    '/type/jpeg': ['Image/JPEG', JPEG_START],
    '/type/photo.JPEG?w=3': ['application/octet-stream', Buffer.from('not really')],
    '/type/untyped': [null, JPEG_START],
    '/type/icon': ['text/plain', '<svg xmlns="http://www.w3.org/2000/svg"/>'],
    '/type/other': ['text/plain', 'hello'],
    '/chain/a.css': ['text/css', '@import "b.css"; .a { color: red }'],
    '/chain/b.css': ['text/css', '@import url(c.css); .b { color: red }'],
    '/chain/c.css': ['text/css', "@import 'd.css'; .c { color: red }"],
    '/chain/d.css': ['text/css', '@import "e.css"; .d { color: red }'],
    '/chain/e.css': ['text/css', '.e { color: red }'],
  },
  'cdn.shop.example': {
    '/css/third.css': ['text/css', '.t { background: url(star.gif) }'],
    '/css/star.gif': ['image/gif', GIF],
    '/img/lazy.png': ['image/png', PNG],
    '/base/pic.png': ['image/png', PNG],
    '/fonts/shop.woff2': ['font/woff2', WOFF2],
  },
};

const redirects = {
  '/go-home.png': 'http://127.0.0.1/stolen.png',
  '/go-mapped.png': 'http://[::ffff:127.0.0.1]/stolen.png',
  '/bounce.png': 'http://cdn.shop.example/css/star.gif',
  '/to-ftp.png': 'ftp://cdn.shop.example/x.png',
  '/loop.png': '/loop.png',
};

function listen(server, port, host) {
  return new Promise((res, rej) => {
    server.once('error', rej);
    server.listen(port, host, () => res(server));
  });
}

export async function startSite() {
  const sockets = new Set();
  const track = (server) => server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  const trap = { requests: [] };

  const site = createServer((req, res) => {
    const host = (req.headers.host || '').replace(/:\d+$/, '');
    const path = req.url;
    if (path === '/slow') {
      // Shows a little and never finishes loading.
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.write('<!doctype html><html><head><title>Slow</title></head><body><p>partial content</p>' + ' '.repeat(2048));
      return;
    }
    if (redirects[path]) {
      res.writeHead(302, { location: redirects[path] });
      return res.end();
    }
    const chunked = /^\/chunked\/(\d+)$/.exec(path);
    if (chunked) {
      // No declared length: the size is only known by reading.
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      let left = Number(chunked[1]);
      const piece = Buffer.alloc(65536, 5);
      while (left > 0) {
        res.write(piece.subarray(0, Math.min(left, piece.length)));
        left -= piece.length;
      }
      return res.end();
    }
    if (/^\/big\/\d+$/.test(path)) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      return res.end(big);
    }
    const tiny = /^\/tiny\/(\d+)\.png$/.exec(path);
    if (tiny) {
      res.writeHead(200, { 'content-type': 'image/png' });
      return res.end(PNG);
    }
    const file = files[host]?.[path];
    if (!file) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      return res.end('not here');
    }
    const [type, body] = file;
    res.writeHead(200, type ? { 'content-type': type } : {});
    res.end(body);
  });
  track(site);
  const trapServer = createServer((req, res) => {
    trap.requests.push(`${req.headers.host} ${req.url}`);
    res.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' });
    res.end('TRAP-SECRET');
  });
  track(trapServer);

  await listen(site, 80, '203.0.113.10');
  const cdn = createServer(site.listeners('request')[0]);
  track(cdn);
  await listen(cdn, 80, '203.0.113.20');
  await listen(trapServer, 80, traps[0]);
  const servers = [site, cdn, trapServer];
  for (const address of traps.slice(1)) {
    const more = createServer(trapServer.listeners('request')[0]);
    track(more);
    await listen(more, 80, address);
    servers.push(more);
  }
  // Sockets too: a web socket's upgrade request is counted like any other.
  for (const s of servers.slice(2)) s.on('upgrade', (req, socket) => { trap.requests.push(`${req.headers.host} ${req.url}`); socket.destroy(); });

  return {
    trap,
    close() {
      for (const s of sockets) s.destroy();
      for (const server of servers) server.close();
    },
  };
}
