// Bytes, hex and exact 64-bit amounts, shared by the transaction, key and node modules.
import { bytesToHex, concatBytes, hexToBytes } from '@noble/hashes/utils.js';
import { equals } from 'multiformats/bytes';
import { NetError } from './errors.js';

export const enc = new TextEncoder();
const strictText = new TextDecoder('utf-8', { fatal: true });

export const utf8 = (text) => enc.encode(text);
export const fromUtf8 = (bytes) => strictText.decode(bytes);

export const toHex = bytesToHex;
export const to0x = (bytes) => '0x' + bytesToHex(bytes);

export const strip0x = (text) => (text.startsWith('0x') || text.startsWith('0X') ? text.slice(2) : text);

// Callers that need our own refusal use `hexBytes`.
export const hex = (text) => hexToBytes(strip0x(String(text)));

export function hexBytes(text) {
  if (typeof text !== 'string') throw new NetError('BAD_HEX');
  try {
    return hex(text);
  } catch {
    throw new NetError('BAD_HEX');
  }
}

// Bytes given either as bytes or as hex text.
export const asBytes = (v) => (v instanceof Uint8Array ? v : hexBytes(v));

export const concat = concatBytes;
export const equalBytes = equals;

export const U64_MAX = (1n << 64n) - 1n;

// An exact unsigned 64-bit amount from a BigInt, a safe integer or a text of digits;
// anything else (negative, fractional, too large, unsafe float) is refused.
export function u64(v, code = 'BAD_VALUE') {
  let n;
  if (typeof v === 'bigint') n = v;
  else if (typeof v === 'number' && Number.isSafeInteger(v)) n = BigInt(v);
  else if (typeof v === 'string' && /^[0-9]{1,20}$/.test(v)) n = BigInt(v);
  else throw new NetError(code);
  if (n < 0n || n > U64_MAX) throw new NetError(code);
  return n;
}

// Code-unit order, never the locale's.
export const byCodeUnit = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// JSON with exact integers. Writing: BigInt values become bare digits. Reading: integers a
// double can't hold exactly come back as BigInt, all others as numbers.
export function jsonText(value) {
  const open = new Set();
  const write = (v, key) => {
    if (v !== null && typeof v === 'object' && typeof v.toJSON === 'function') v = v.toJSON(key);
    if (typeof v === 'bigint') return v.toString();
    if (v === null || typeof v !== 'object' || v instanceof Number || v instanceof String || v instanceof Boolean)
      return JSON.stringify(v);
    if (open.has(v)) throw new TypeError('cyclic value');
    open.add(v);
    let text;
    if (Array.isArray(v)) text = '[' + v.map((x, i) => write(x, String(i)) ?? 'null').join(',') + ']';
    else {
      const parts = [];
      for (const k of Object.keys(v)) {
        const t = write(v[k], k);
        if (t !== undefined) parts.push(JSON.stringify(k) + ':' + t);
      }
      text = '{' + parts.join(',') + '}';
    }
    open.delete(v);
    return text;
  };
  return write(value, '');
}

// Large integers travel through JSON.parse as marked strings. A string value of the text that
// begins with NUL (the marker's first character) is marked too and put back as it was, so no
// text can pass itself off as a number.
const BIG = '\u0000big:';
const KEPT = '\u0000str:';

export function parseJson(text) {
  let out = '';
  let last = 0;
  let marked = false;
  const kept = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 34) {
      const start = i;
      for (i++; i < text.length && text.charCodeAt(i) !== 34; i++) if (text.charCodeAt(i) === 92) i++;
      let after = i + 1;
      while (after < text.length && ' \t\n\r'.includes(text[after])) after++;
      if (text.startsWith('\\u0000', start + 1) && text[after] !== ':') {
        out += text.slice(last, start) + `"\\u0000str:${kept.length}"`;
        kept.push(JSON.parse(text.slice(start, i + 1)));
        last = i + 1;
        marked = true;
      }
    } else if (c === 45 || (c >= 48 && c <= 57)) {
      let j = i + 1;
      while (j < text.length && /[0-9.eE+-]/.test(text[j])) j++;
      const tok = text.slice(i, j);
      if (/^-?[0-9]+$/.test(tok) && !Number.isSafeInteger(Number(tok))) {
        out += text.slice(last, i) + `"\\u0000big:${tok}"`;
        last = j;
        marked = true;
      }
      i = j - 1;
    }
  }
  if (!marked) return JSON.parse(text);
  out += text.slice(last);
  return JSON.parse(out, (k, v) => {
    if (typeof v !== 'string' || v.charCodeAt(0) !== 0) return v;
    if (v.startsWith(BIG)) return BigInt(v.slice(BIG.length));
    if (v.startsWith(KEPT)) return kept[Number(v.slice(KEPT.length))];
    return v;
  });
}
