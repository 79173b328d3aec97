// The site address rule, the ipfs:// form a name or keep record gives, and what the person types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isCid, cidOfIpfs, typedSite } from '../cid.js';

const b = (n) => 'b' + 'a'.repeat(n);

test('the CID rule, and its ipfs:// and typed forms', () => {
  for (const [text, cid, ipfs, typed] of [
    [b(50), true, true, true],
    [b(61), true, true, true],
    [b(62), true, true, false],
    [b(100), true, true, false],
    [b(49), false, false, false],
    [b(101), false, false, false],
    ['B' + 'a'.repeat(58), false, false, false],
    ['b' + 'a'.repeat(57) + '1', false, false, false],
    ['b' + 'a'.repeat(57) + '7', true, true, true],
    [' ' + b(58), false, false, false],
    [42, false, false, false],
  ]) {
    assert.equal(isCid(text), cid, `cid ${text}`);
    assert.equal(cidOfIpfs(typeof text === 'string' ? 'ipfs://' + text : text), ipfs ? text : null, `ipfs ${text}`);
    assert.equal(typedSite(typeof text === 'string' ? 'ipfs://' + text + '/' : text), typed ? text : null, `typed ${text}`);
  }
  assert.equal(cidOfIpfs(b(58)), null, 'no ipfs://');
  assert.equal(cidOfIpfs('ipfs://' + b(58) + '/'), null, 'nothing after the address');
  assert.equal(typedSite(b(58)), b(58));
  assert.equal(typedSite('ipfs://' + b(58) + '//'), null);
});
