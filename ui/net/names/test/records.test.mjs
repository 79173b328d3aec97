// Record texts against independently computed answers, the refusal codes of every value form
// and record type in their order, and random texts through the checker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { rng } from '../../test/rng.mjs';
import { canonicalJson, recordHash, nameCommit, checkRecord, makeRecord, readCanonical, recordScratch, RecordError } from '../records.js';

const V = JSON.parse(readFileSync(new URL('./records_vectors.json', import.meta.url), 'utf8'));
const ADDR = '0x' + 'ab12'.repeat(10);
const HASH = '0x' + 'ab'.repeat(32);
const SALT = '00112233445566778899aabbccddeeff';

// A record's own text and hash, so the check reaches the type rules.
const check = (fields) => {
  const text = canonicalJson({ v: 1, ...fields });
  return checkRecord(text, recordHash(JSON.parse(text)));
};
const codeOf = (fields) => {
  const r = check(fields);
  return typeof r === 'string' ? r : 'ok';
};

test('canonical text, record hash and name commitment match the known answers', () => {
  for (const v of V.records) {
    assert.equal(canonicalJson(v.value), v.canonical);
    assert.equal(recordHash(v.value), v.hash);
  }
  for (const c of V.commits) assert.equal(nameCommit(c.name, c.salt, c.owner), c.commit);
  // keys by UTF-16 code unit: U+1F600 (D83D ...) before U+FFFF, upper case before lower
  assert.equal(canonicalJson({ '\uffff': 1, '😀': 2, a: 3, Z: 4 }), '{"Z":4,"a":3,"😀":2,"\uffff":1}');
});

test('canonical form: undefined, holes, non-plain objects, depth', () => {
  assert.equal(canonicalJson({ b: undefined, a: [undefined, null, -0, 1.5, 'x'] }), '{"a":[null,null,0,1.5,"x"]}');
  assert.equal(canonicalJson(Object.assign(Object.create(null), { k: true })), '{"k":true}');
  let deep = 1;
  for (let i = 0; i < 256; i++) deep = [deep];
  assert.equal(canonicalJson(deep).length, 513);
  for (const [value, message] of [
    [[deep], 'canonicalJson: max nesting depth exceeded'],
    [{ f() {} }, 'canonicalJson: a function is not JSON data'],
    [[Symbol('s')], 'canonicalJson: a symbol is not JSON data'],
    [{ n: 1n }, 'canonicalJson: a bigint is not JSON data'],
    [[1, , 3], 'canonicalJson: an array hole is not JSON data'], // eslint-disable-line no-sparse-arrays
    [{ d: new Date(0) }, 'canonicalJson: [object Date] is not a plain object'],
    [new Map(), 'canonicalJson: [object Map] is not a plain object'],
  ])
    assert.throws(() => canonicalJson(value), { message });
});

test('checkRecord refuses in its order: size, form, canonical, hash, surrogates, version', () => {
  const ok = canonicalJson({ v: 1, t: 'nrenew', name: 'abc' });
  const h = recordHash(JSON.parse(ok));
  // Sizes are UTF-8 bytes: "é" is 2 bytes, so 256 of them in a memo make far more than 512.
  const padTo = (n) => {
    const base = { v: 1, t: 'transfer', ticker: 'ABC', to: ADDR, amount: '1', memo: '' };
    const pad = n - canonicalJson(base).length;
    return canonicalJson({ ...base, memo: 'a'.repeat(pad) });
  };
  const at512 = padTo(512);
  const at513 = padTo(513);
  assert.equal(new TextEncoder().encode(at512).length, 512);
  for (const [text, hash, code] of [
    [at513, recordHash(JSON.parse(at513)), 'RECORD_TOO_LARGE'],
    [at512, recordHash(JSON.parse(at512)), 'RECORD_BAD_TEXT'], // checked further: the memo is long
    ['{"memo":"' + 'é'.repeat(255) + '"}', HASH, 'RECORD_TOO_LARGE'], // 266 units, 521 bytes
    ['[1]', h, 'RECORD_NOT_OBJECT'],
    ['null', h, 'RECORD_NOT_OBJECT'],
    ['{"a":', h, 'RECORD_NOT_OBJECT'],
    ['{"name": "abc","t":"nrenew","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"t":"nrenew","name":"abc","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"a":1,"a":1}', h, 'RECORD_NOT_CANONICAL'],
    [ok, HASH, 'RECORD_HASH_MISMATCH'],
    [ok, h.toUpperCase().replace('0X', '0x'), 'nrenew'],
    [ok, h.slice(2), 'nrenew'],
    [ok, '0X' + h.slice(2), 'nrenew'],
    [ok, h + '0', 'RECORD_HASH_MISMATCH'],
    [ok, h.slice(0, -1) + 'g', 'RECORD_HASH_MISMATCH'],
    [ok, undefined, 'RECORD_HASH_MISMATCH'],
    // Index-like keys: canonical in code-unit order although they enumerate in number order.
    ['{"10":1,"9":1,"t":"nrenew","v":1}', recordHash({ 10: 1, 9: 1, t: 'nrenew', v: 1 }), 'RECORD_EXTRA_KEY'],
    ['{"9":1,"10":1,"t":"nrenew","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"name":"abc","p":{"b":"1","a":"2"},"t":"nprofile","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"name":"abc","p":[{"b":1,"a":2}],"t":"nprofile","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"name":"abc","t":"nrenew","v":1.0}', h, 'RECORD_NOT_CANONICAL'],
    ['{"name":"a\\u0062c","t":"nrenew","v":1}', h, 'RECORD_NOT_CANONICAL'],
    ['{"name":"\\\\ud800","t":"nrenew","v":1}', recordHash({ name: '\\ud800', t: 'nrenew', v: 1 }), 'RECORD_BAD_NAME'],
    ['{"name":"\\ud800","t":"nrenew","v":1}', recordHash({ name: '\ud800', t: 'nrenew', v: 1 }), 'RECORD_LONE_SURROGATE'],
    ['{"t":"nrenew","v":2}', recordHash({ t: 'nrenew', v: 2 }), 'RECORD_NOT_V1'],
    ['{"t":7,"v":1}', recordHash({ t: 7, v: 1 }), 'RECORD_NOT_V1'],
    ['{"t":"nope","v":1}', recordHash({ t: 'nope', v: 1 }), 'RECORD_UNKNOWN_TYPE'],
    ['{"t":"toString","v":1}', recordHash({ t: 'toString', v: 1 }), 'RECORD_UNKNOWN_TYPE'],
  ]) {
    const r = checkRecord(text, hash);
    assert.equal(typeof r === 'string' ? r : r.t, code, text.slice(0, 40));
  }
});

// A reader reuses one scratch for a whole history: a short text after a long one must not see
// the long one's bytes.
test('one scratch reused from long texts to short ones answers as a fresh one', () => {
  const scratch = recordScratch();
  const memo = (n) => canonicalJson({ v: 1, t: 'transfer', ticker: 'ABC', to: ADDR, amount: '1', memo: 'é'.repeat(n) });
  for (const n of [64, 0, 63, 1, 30, 2, 65, 200]) {
    const text = memo(n);
    const hash = recordHash(JSON.parse(text));
    for (const given of [hash, HASH]) {
      const fresh = checkRecord(text, given);
      const reused = checkRecord(text, given, scratch);
      assert.deepEqual(reused, fresh, `${n} characters`);
    }
  }
  assert.equal(checkRecord(memo(1), recordHash(JSON.parse(memo(1))), scratch).t, 'transfer');
  const long = 'n'.repeat(63);
  for (const [name, salt, owner] of [[long, SALT + SALT + SALT + SALT, ADDR], ['a', SALT, ADDR], [long, SALT, 'x'], ['a', 'b', 'c']])
    assert.equal(nameCommit(name, salt, owner, scratch), recordHash({ t: 'ostrelx:name:commit:v1', name, salt, owner: owner.toLowerCase() }));
  for (const c of V.commits) assert.equal(nameCommit(c.name, c.salt, c.owner, scratch), c.commit);
});

test('value forms and type rules give their codes', () => {
  const offer = (o) => ({ t: 'offer', give: { name: 'abc' }, want: { value: '1' }, ...o });
  const tokenOffer = (o) => offer({ give: { ticker: 'ABC', amount: '5' }, ...o });
  for (const [fields, code] of [
    [{ t: 'nrenew', name: 'zel' }, 'RECORD_NAME_RESERVED'],
    [{ t: 'nrenew', name: '-ab' }, 'RECORD_BAD_NAME'],
    [{ t: 'nrenew', name: 'ab-' }, 'RECORD_BAD_NAME'],
    [{ t: 'nrenew', name: 'Ab' }, 'RECORD_BAD_NAME'],
    [{ t: 'nrenew', name: 'a'.repeat(33) }, 'RECORD_BAD_NAME'],
    [{ t: 'nrenew', name: 'a'.repeat(32) }, 'ok'],
    [{ t: 'nrenew', name: 'a' }, 'ok'],
    [{ t: 'nset', name: 'abc', addr: ADDR.toUpperCase().replace('0X', '0x') }, 'RECORD_BAD_ADDRESS'],
    [{ t: 'nset', name: 'abc', addr: ADDR }, 'ok'],
    [{ t: 'ncommit', commit: HASH, x: 1 }, 'RECORD_EXTRA_KEY'],
    [{ t: 'ncommit', commit: HASH.toUpperCase().replace('0X', '0x') }, 'RECORD_BAD_HASH'],
    [{ t: 'ncommit' }, 'RECORD_BAD_HASH'],
    [{ t: 'name', name: 'abc' }, 'ok'],
    [{ t: 'name', name: 'abc', salt: 'ab'.repeat(7) }, 'RECORD_BAD_SALT'],
    [{ t: 'name', name: 'abc', salt: 'AB'.repeat(8) }, 'ok'],
    [{ t: 'name', name: 'abc', salt: 'a'.repeat(129) }, 'RECORD_BAD_SALT'],
    [{ t: 'nfinalize', name: 'abc' }, 'RECORD_BAD_SALT'],
    [{ t: 'nprofile', name: 'abc', p: [] }, 'RECORD_BAD_SHAPE'],
    [{ t: 'nprofile', name: 'abc' }, 'RECORD_BAD_SHAPE'],
    [{ t: 'nprofile', name: 'abc', p: Object.fromEntries(Array.from({ length: 17 }, (_, i) => [`k${i}`, ''])) }, 'RECORD_PROFILE_TOO_MANY_KEYS'],
    [{ t: 'nprofile', name: 'abc', p: { '.a': 'x' } }, 'RECORD_PROFILE_BAD_KEY'],
    [{ t: 'nprofile', name: 'abc', p: { a: 1 } }, 'RECORD_PROFILE_BAD_VALUE'],
    [{ t: 'nprofile', name: 'abc', p: { a: 'é'.repeat(128) } }, 'ok'], // 256 bytes
    [{ t: 'nprofile', name: 'abc', p: { a: 'é'.repeat(128) + 'x' } }, 'RECORD_PROFILE_VALUE_TOO_LONG'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: '007' }, 'RECORD_BAD_AMOUNT'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: '0' }, 'RECORD_AMOUNT_ZERO'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: 5 }, 'RECORD_BAD_AMOUNT'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: String((1n << 96n) - 1n) }, 'ok'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: String(1n << 96n) }, 'RECORD_AMOUNT_TOO_LARGE'],
    [{ t: 'transfer', ticker: 'AB', to: ADDR, amount: '1' }, 'RECORD_BAD_TICKER'],
    [{ t: 'transfer', ticker: '1BC', to: ADDR, amount: '1' }, 'RECORD_BAD_TICKER'],
    [{ t: 'transfer', ticker: 'ABCDEFGHIJKL', to: ADDR, amount: '1' }, 'ok'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: '1', memo: '😀'.repeat(64) }, 'ok'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: '1', memo: 'x'.repeat(65) }, 'RECORD_BAD_TEXT'],
    [{ t: 'transfer', ticker: 'ABC', to: ADDR, amount: '1', ts: 1.5 }, 'RECORD_BAD_TS'],
    [{ t: 'deploy', ticker: 'ABC', decimals: 9, supply: '1', mint: 'issuer' }, 'RECORD_BAD_DECIMALS'],
    [{ t: 'deploy', ticker: 'ABC', decimals: 0, supply: '1', mint: 'any' }, 'RECORD_BAD_MINT_MODE'],
    [{ t: 'deploy', ticker: 'ABC', decimals: 0, supply: '1', mint: 'issuer', mintLimit: '1' }, 'RECORD_BAD_SHAPE'],
    [{ t: 'deploy', ticker: 'ABC', decimals: 0, supply: '1', mint: 'open' }, 'RECORD_BAD_AMOUNT'],
    [{ t: 'deploy', ticker: 'ABC', decimals: 8, supply: '1', mint: 'open', mintLimit: '1', name: 'x'.repeat(33) }, 'RECORD_BAD_TEXT'],
    [{ t: 'mint', ticker: 'ABC' }, 'ok'],
    [{ t: 'tmeta', ticker: 'ABC', hash: HASH, x: 1 }, 'RECORD_EXTRA_KEY'],
    [offer({ want: { value: '0' } }), 'ok'],
    [offer({ give: [] }), 'RECORD_BAD_SHAPE'],
    [offer({ give: { name: 'abc', ticker: 'ABC' } }), 'RECORD_BAD_SHAPE'],
    [offer({ want: { value: '1', amount: '1' } }), 'RECORD_BAD_SHAPE'],
    [offer({ want: { value: '1', payto: 'nope' } }), 'RECORD_BAD_ADDRESS'],
    [tokenOffer({ want: { ticker: 'ABC', amount: '1' } }), 'RECORD_SAME_TOKEN'],
    [tokenOffer({ want: { ticker: 'XYZ', amount: '0' } }), 'ok'],
    [tokenOffer({ want: { ticker: 'XYZ', amount: '1' }, min: '1' }), 'RECORD_BAD_SHAPE'],
    [offer({ min: '1' }), 'RECORD_BAD_SHAPE'],
    [tokenOffer({ want: { value: '10' }, min: '11' }), 'RECORD_MIN_ABOVE_WANT'],
    [tokenOffer({ want: { value: '10' }, min: '10' }), 'ok'],
    [offer({ bid: 'x' }), 'RECORD_BAD_HASH'],
    [offer({ taker: 'x' }), 'RECORD_BAD_ADDRESS'],
    [offer({ extra: 1 }), 'RECORD_EXTRA_KEY'],
    [{ t: 'ocancel', ticker: 'ABC', name: 'abc' }, 'RECORD_BAD_SHAPE'],
    [{ t: 'ocancel', x: 1 }, 'RECORD_EXTRA_KEY'],
    [{ t: 'ocancel', name: 'zel' }, 'RECORD_NAME_RESERVED'],
    [{ t: 'ocancel' }, 'ok'],
    [{ t: 'bid', want: { name: 'abc' }, give: { value: '1' } }, 'ok'],
    [{ t: 'bid', want: { name: 'abc' }, give: { value: '0' } }, 'RECORD_AMOUNT_ZERO'],
    [{ t: 'bid', want: { name: 'abc' }, give: { amount: '1' } }, 'RECORD_BAD_SHAPE'],
    [{ t: 'bid', want: 'abc', give: { value: '1' } }, 'RECORD_BAD_SHAPE'],
    [{ t: 'fclaim', offer: 'x' }, 'RECORD_BAD_HASH'],
  ])
    assert.equal(codeOf(fields), code, JSON.stringify(fields).slice(0, 90));
});

test('makeRecord gives text and hash, or throws a RecordError with the code', () => {
  const r = makeRecord({ t: 'name', name: 'alice', salt: SALT, memo: undefined });
  assert.equal(r.uri, `{"name":"alice","salt":"${SALT}","t":"name","v":1}`);
  assert.equal(r.payloadHash, recordHash(r.record));
  assert.deepEqual(checkRecord(r.uri, r.payloadHash), r.record);
  assert.throws(() => makeRecord({ t: 'nrenew', name: 'root' }), (e) => {
    assert.ok(e instanceof RecordError);
    assert.equal(e.code, 'RECORD_NAME_RESERVED');
    assert.equal(e.message, 'record does not validate against CONVENTION.md (RECORD_NAME_RESERVED)');
    return true;
  });
});

// The one-pass reader may pass a text on to the general path, but a value it gives must be the
// parse of a text that is exactly canonical.
test('the one-pass reader gives only values of exactly canonical texts', () => {
  const accepted = [
    '{"name":"abc","t":"nrenew","v":1}', '{}', '{"a":[]}', '{"a":[1,[2,{}],null,true,false,-5,"x"]}',
    '{"10":1,"9":2}', '{"a":123456789012345}', '{"a":"é€\u2028"}', '{"a":-1}', '{"a":0}',
  ];
  const passed = [
    '{"a":-0}', '{"a":1.0}', '{"a":1.5}', '{"a":01}', '{"a":1e2}', '{"a":1234567890123456}', '{"b":1,"a":2}',
    '{"a":1,"a":1}', '{"a":"\\u0041"}', '{"a":"\\n"}', '{"a" :1}', '{"a":1} ', '{"a":1}}', '{"a":1', '[1]', 'null',
    '{"__proto__":1}', '{"a":"\ud83d\ude00"}', '{"a":tru}', '{"a":[1,]}', '{"a":"x\u0001"}', '{"a":' + '['.repeat(40) + ']'.repeat(40) + '}',
  ];
  for (const text of accepted) assert.deepEqual(readCanonical(text), JSON.parse(text), text);
  for (const text of passed) assert.equal(readCanonical(text), undefined, text);
  assert.equal(Object.getPrototypeOf(readCanonical('{"a":{}}').a), Object.prototype);
  const rand = rng(11);
  const atoms = ['', 'a', 'é', '\ud800', '"', '\\', 0, -1, 7, 1.5, 1e21, -0, 2 ** 53, true, false, null];
  const gen = (d) => {
    const r = rand();
    if (d > 3 || r < 0.4) return atoms[Math.floor(rand() * atoms.length)];
    if (r < 0.6) return Array.from({ length: Math.floor(rand() * 3) }, () => gen(d + 1));
    const o = {};
    for (let i = Math.floor(rand() * 4); i > 0; i--) o[['a', 'b', '10', '9', 'é', 'A'][Math.floor(rand() * 6)]] = gen(d + 1);
    return o;
  };
  let read = 0;
  for (let i = 0; i < 3000; i++) {
    const text = canonicalJson({ x: gen(0) });
    const cut = Math.floor(rand() * text.length);
    for (const t of [text, text.replace(':', ': '), text.slice(0, cut) + text.slice(cut + 1), text.replace(/,/, '')]) {
      const v = readCanonical(t);
      if (v === undefined) continue;
      read++;
      assert.deepEqual(v, JSON.parse(t), t);
      assert.equal(canonicalJson(v), t, t);
    }
  }
  assert.ok(read > 1000, `${read} read in one pass`);
});

test('random texts give only the checker\'s codes, and the canonical form is idempotent', () => {
  const rand = rng(7);
  const pick = (a) => a[Math.floor(rand() * a.length)];
  const codes = new Set(['RECORD_TOO_LARGE', 'RECORD_NOT_OBJECT', 'RECORD_NOT_CANONICAL', 'RECORD_HASH_MISMATCH',
    'RECORD_LONE_SURROGATE', 'RECORD_NOT_V1', 'RECORD_UNKNOWN_TYPE', 'RECORD_EXTRA_KEY', 'RECORD_BAD_SHAPE',
    'RECORD_SAME_TOKEN', 'RECORD_BAD_TICKER', 'RECORD_BAD_NAME', 'RECORD_NAME_RESERVED', 'RECORD_BAD_ADDRESS',
    'RECORD_BAD_AMOUNT', 'RECORD_AMOUNT_TOO_LARGE', 'RECORD_AMOUNT_ZERO', 'RECORD_MIN_ABOVE_WANT', 'RECORD_BAD_HASH',
    'RECORD_BAD_SALT', 'RECORD_BAD_DECIMALS', 'RECORD_BAD_MINT_MODE', 'RECORD_BAD_TEXT', 'RECORD_BAD_TS',
    'RECORD_PROFILE_TOO_MANY_KEYS', 'RECORD_PROFILE_BAD_KEY', 'RECORD_PROFILE_BAD_VALUE', 'RECORD_PROFILE_VALUE_TOO_LONG']);
  assert.equal(codes.size, 28);
  const atoms = ['ncommit', 'name', 'offer', 'abc', 'zel', '0', '007', 'ABC', ADDR, HASH, SALT, '\ud800', 'é', '', 1, 2, -1, 1.5, true, null];
  const keys = ['v', 't', 'name', 'salt', 'give', 'want', 'value', 'amount', 'ticker', 'p', 'min', 'to', 'x'];
  const gen = (d) => {
    const r = rand();
    if (d > 3 || r < 0.5) return pick(atoms);
    if (r < 0.6) return Array.from({ length: Math.floor(rand() * 3) }, () => gen(d + 1));
    const o = {};
    for (let i = Math.floor(rand() * 5); i > 0; i--) o[pick(keys)] = gen(d + 1);
    if (d === 0 && rand() < 0.8) Object.assign(o, { v: 1, t: pick(['name', 'nprofile', 'offer', 'bid', 'ocancel', 'deploy', 'transfer']) });
    return o;
  };
  const seen = new Set();
  for (let i = 0; i < 3000; i++) {
    const value = gen(0);
    const text = canonicalJson(value);
    assert.equal(canonicalJson(JSON.parse(text)), text, 'idempotent');
    // the canonical text with its own hash, then mangled copies of it
    for (const t of [text, text.replace(':', ': '), text.slice(0, Math.floor(rand() * text.length)), text + ' ']) {
      const r = checkRecord(t, recordHash(JSON.parse(text)));
      const got = typeof r === 'string' ? r : 'valid';
      assert.ok(got === 'valid' || codes.has(got), `${got} from ${t}`);
      seen.add(got);
    }
  }
  assert.ok(seen.size > 8, [...seen].join());
});
