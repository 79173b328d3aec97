// Key backups: reading what a person pastes back, and refusing what isn't one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as K from '../backups.js';
import { V } from '../../test/vectors.mjs';

test('backups and the addresses of backups', () => {
  const w = { key: V.key, address: V.address, secret: V.hkdf.secret };
  const b = K.backupOf(w);
  assert.equal(b.length, 128);
  assert.deepEqual(K.readBackup(` 0X${b.slice(0, 60).toUpperCase()}\n${b.slice(60)} `), w);
  assert.deepEqual(K.readBackup(b.slice(0, 64)), { key: V.key, address: V.address, secret: null });
  assert.equal(K.backupOf({ key: V.key }), b.slice(0, 64));
  assert.equal(K.addressOf(b), V.address);
  for (const t of [b.slice(0, 65), b.slice(0, 63), b + 'a', 'z'.repeat(64), '']) {
    assert.throws(() => K.readBackup(t), { code: 'BAD_BACKUP', message: /^That isn't a key backup: it's 128 hex characters/ });
  }
});
