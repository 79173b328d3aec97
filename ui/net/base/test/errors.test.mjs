// The one coded error: the code to branch on, the text to read, and what was found.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NetError, refusal, codeOf } from '../errors.js';
import { hexBytes } from '../bytes.js';
import { RecordError } from '../../names/records.js';
import { NodeError } from '../../node/api.js';

test('a coded error: the code alone, a sentence, a refusal with its detail, and the older kinds', () => {
  const cases = [
    [new NetError('BAD_HEX'), 'BAD_HEX', 'BAD_HEX', undefined],
    [new NetError('NOT_ENOUGH_ZEL', 'Not enough ZEL at 0xab: this needs 1 ZEL.', { cost: 1n }), 'NOT_ENOUGH_ZEL', 'Not enough ZEL at 0xab: this needs 1 ZEL.', { cost: 1n }],
    [refusal('BAD_CHAIN', 'parent bits'), 'BAD_CHAIN', 'BAD_CHAIN: parent bits', 'parent bits'],
    [refusal('NOT_FOUND', undefined), 'NOT_FOUND', 'NOT_FOUND', undefined],
    [new RecordError('RECORD_NAME_RESERVED'), 'RECORD_NAME_RESERVED', 'record does not validate against CONVENTION.md (RECORD_NAME_RESERVED)', undefined],
    [new NodeError('the outputs exceed the inputs', { status: 400, code: 'OVERSPEND' }), 'OVERSPEND', 'the outputs exceed the inputs', { status: 400 }],
  ];
  for (const [e, code, message, detail] of cases) {
    assert.ok(e instanceof NetError && e instanceof Error, code);
    assert.deepEqual([e.code, e.message, e.detail], [code, message, detail]);
    assert.equal(codeOf(e), code);
  }
  assert.throws(() => hexBytes('0xzz'), { code: 'BAD_HEX' });
  assert.equal(codeOf(new TypeError('fetch failed')), undefined);
  assert.equal(codeOf('NOT_FOUND'), undefined);
});
