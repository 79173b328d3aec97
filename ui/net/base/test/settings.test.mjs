// The network's id as bytes: read from the network object it is handed, each call its own copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { networkId, profiles } from '../settings.js';
import { toHex } from '../bytes.js';

test('the network id follows its network object and is never shared between callers', () => {
  const net = { ...profiles.test };
  const first = networkId(net);
  assert.equal(toHex(first), profiles.test.networkId.replace(/^0x/, ''));
  first.fill(0);
  assert.equal(toHex(networkId(net)), profiles.test.networkId.replace(/^0x/, ''), 'a caller that writes into its bytes spoils nobody else\'s');
  net.networkId = '11'.repeat(32);
  assert.equal(toHex(networkId(net)), '11'.repeat(32));
  assert.throws(() => networkId({ networkId: '11'.repeat(31) }), { code: 'BAD_NETWORK_ID' });
});
