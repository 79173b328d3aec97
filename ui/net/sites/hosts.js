// The two private-host rules, side by side because they differ on purpose. A door is judged
// by the text of its host (a prefix test, so "10.example.com" is refused too); a web address
// kept as a page is judged by the address its host names (so "10.example.com" may be kept).
// Pure.

const V4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

// Doors: this computer and its network, by the host's leading text.
const DOOR_PREFIXES = ['localhost', '127.', '10.', '0.', '169.254.', '192.168.', '['];
const inRange = (text, lead, lo, hi) => {
  const m = new RegExp(`^${lead}\\.(\\d{1,3})\\.`).exec(text);
  return m !== null && Number(m[1]) >= lo && Number(m[1]) <= hi;
};

// `host` as a URL gives it (lower case, IPv4 in any spelling already written as four decimal
// numbers, IPv6 in brackets). Beyond the prefixes: every IPv6 literal, an empty host, a
// trailing dot, and a name without a dot (found on the local network, never the internet).
export function isPrivateDoorHost(host) {
  const h = String(host).toLowerCase().replace(/\.+$/, '');
  if (h === '' || !h.includes('.')) return true;
  if (DOOR_PREFIXES.some((p) => h.startsWith(p))) return true;
  if (inRange(h, '172', 16, 31) || inRange(h, '100', 64, 127)) return true;
  return h.includes('.local') || h.includes('.internal');
}

// An announced door's text as a base URL, or null: https, nothing but a host (and port), and
// a host that is not this computer or its network, judged as the URL parser reads it
// ("https://0x7f.1" is 127.0.0.1).
export function announcedDoor(text) {
  if (typeof text !== 'string') return null;
  const t = text.trim().replace(/\/+$/, '');
  let u;
  try {
    u = new URL(t);
  } catch {
    return null;
  }
  if (u.protocol !== 'https:' || u.username || u.password || u.search || u.hash || u.pathname !== '/') return null;
  if (t.includes('?') || t.includes('#')) return null;
  if (isPrivateDoorHost(u.hostname)) return null;
  return `https://${u.host}`;
}

// Kept pages: the address named, by its ranges.
const v4 = (m) => ((+m[1] << 24) | (+m[2] << 16) | (+m[3] << 8) | +m[4]) >>> 0;
const PRIVATE_V4 = ['10.0.0.0/8', '127.0.0.0/8', '0.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12', '192.168.0.0/16', '100.64.0.0/10'].map(
  (net) => {
    const [addr, bits] = net.split('/');
    return { base: v4(V4.exec(addr)), shift: 32 - Number(bits) };
  },
);
const privateV4 = (m) => PRIVATE_V4.some(({ base, shift }) => v4(m) >>> shift === base >>> shift);

// True for an address on this computer or a private network (and for text that isn't one).
export function isPrivatePageAddress(address) {
  let host;
  try {
    host = new URL(String(address).trim()).hostname.toLowerCase().replace(/^\[|\]$/g, '');
  } catch {
    return true;
  }
  if (host === 'localhost' || /\.(localhost|local|internal)$/.test(host)) return true;
  if (!host.includes('.') && !host.includes(':')) return true;
  const dotted = V4.exec(host);
  if (dotted) return privateV4(dotted);
  // The IPv6 prefixes apply to IPv6 literals only: a name such as fdroid.org is public.
  if (!host.includes(':')) return false;
  // An IPv4 address written as IPv6 (::ffff:7f00:1) is that IPv4 address.
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
  if (mapped) {
    const [hi, lo] = [parseInt(mapped[1], 16), parseInt(mapped[2], 16)];
    return privateV4([null, hi >> 8, hi & 255, lo >> 8, lo & 255]);
  }
  return host === '::1' || host.startsWith('fc') || host.startsWith('fd') || host.startsWith('fe80');
}
