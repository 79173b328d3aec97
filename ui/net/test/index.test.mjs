// The client's face: it loads (every name it re-exports exists), each name is reachable one
// way only, and the namespaces carry what the windows call them by.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as net from '../index.js';

const NAMESPACES = ['wallet', 'pages', 'letters'];

test('each name once: nothing at the top is also in a namespace, nor in two of them', () => {
  const seen = new Map(Object.keys(net).filter((k) => !NAMESPACES.includes(k)).map((k) => [k, 'top']));
  const twice = [];
  for (const ns of NAMESPACES)
    for (const k of Object.keys(net[ns])) {
      if (seen.has(k)) twice.push(`${k}: ${seen.get(k)} and ${ns}`);
      else seen.set(k, ns);
    }
  assert.deepEqual(twice, []);
});

test('the names the windows call, where they call them', () => {
  const want = {
    top: ['nameReader', 'fetchSite', 'packFolder', 'filesFromCar', 'netClient', 'lightClient', 'nodeApi', 'newKey', 'newSecret',
      'backupOf', 'readBackup', 'commandLineKey', 'signingKeyWorks', 'keyStanding', 'announcedDoor', 'typedSite', 'isCid', 'http', 'NetError', 'codeOf'],
    wallet: ['send', 'spendable', 'balance', 'rulesAt', 'reservation', 'readAsk', 'priced', 'costOfAsk', 'postPrice', 'describe', 'isKeep',
      'keepAsk', 'keepYears', 'recommendAsk', 'prove', 'liveGrant', 'keyRecordAsk', 'keptSites', 'kept', 'commitAsk', 'revealAsk',
      'finalizeAsk', 'renewAsk', 'pointAsk', 'showAsAsks', 'nameFee'],
    pages: ['pageKey', 'isPrivate', 'pageAsk', 'talkAsk', 'copiesOf', 'search', 'talkOf', 'allCopies'],
    letters: ['letterKeys', 'records', 'writeAll', 'recordAsk', 'costOf', 'liveSaid', 'liveReader', 'liveSpeaker', 'live', 'liveDoorsFor'],
  };
  for (const [where, names] of Object.entries(want)) {
    const face = where === 'top' ? net : net[where];
    for (const k of names) assert.notEqual(face[k], undefined, `${where}.${k}`);
  }
});
