// The live channel against small fake doors on loopback: said by one client and heard by
// another, `at` kept increasing, the clock retry, grants up to their last second, one message
// from three doors heard once, resting doors; and finding the doors that run the channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { live, liveDoorsFor, LIVE_REST_MS } from '../channel.js';
import { checkMessage, makeGrant, signMessage } from '../sign.js';
import { classicSigner } from '../../chain/signatures.js';
import { toHex } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';
import { fakeDoor } from '../../test/fake_door.mjs';

const NET = profiles.test;
const TOPIC = 'zel.test:room-1';
const speakerKey = '0x' + '33'.repeat(32);
const speaker = classicSigner(speakerKey);
const granter = classicSigner('0x' + '44'.repeat(32));

async function until(check, ms = 10_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function doors(t, n, opts = {}) {
  const list = await Promise.all(Array.from({ length: n }, () => fakeDoor({ network: NET, ...opts })));
  t.after(() => Promise.all(list.map((d) => d.close())));
  return list;
}

test('what one client says another hears, as the speaker or as the key that granted it', async (t) => {
  const [door] = await doors(t, 1);
  const heard = [];
  const ear = live(TOPIC, { doors: [door.url + '/'], network: NET });
  t.after(() => ear.close());
  assert.equal(ear.speaks, false);
  const stop = ear.listen((msgs) => heard.push(...msgs));

  const mouth = live(TOPIC, { doors: [door.url], key: speakerKey, network: NET });
  assert.equal(mouth.speaks, true);
  assert.equal(await mouth.say('hello there'), 1);
  await until(() => heard.length === 1);
  assert.equal(heard[0].from, speaker.address);
  assert.equal(heard[0].text, 'hello there');

  const grant = makeGrant(granter.key, TOPIC, speaker.pub33, Math.floor(Date.now() / 1000) + 3600, NET);
  const granted = live(TOPIC, { doors: [door.url], key: { privateKey: speaker.key }, grant, network: NET });
  assert.equal(await granted.say('as the granter'), 1);
  await until(() => heard.length === 2);
  assert.deepEqual([heard[1].from, heard[1].text], [granter.address, 'as the granter']);
  stop();
  await stop.done;

  await assert.rejects(ear.say('hi'), { message: 'This channel was opened to listen only: it has no key to speak with.' });
  for (const text of ['', 'x'.repeat(257), 'é'.repeat(129), 42])
    await assert.rejects(mouth.say(text), { message: "What's said is 1 to 256 bytes." });
  assert.equal(await mouth.say('é'.repeat(128)), 1);
});

test('two messages said in the same millisecond are one apart', async (t) => {
  const [door] = await doors(t, 1, { tellsTime: false });
  const ch = live(TOPIC, { doors: [door.url], key: speakerKey, network: NET, now: () => 1_700_000_000_000 });
  await ch.say('one');
  await ch.say('two');
  assert.deepEqual(door.topics.get(TOPIC).map((e) => e.msg.at), [1_700_000_000_000, 1_700_000_000_001]);
});

test('a door that refuses the clock is tried again on its clock, once', async (t) => {
  const [skewed] = await doors(t, 1, { skewMs: 3_600_000, clockSlackMs: 30_000 });
  const ch = live(TOPIC, { doors: [skewed.url], key: speakerKey, network: NET });
  assert.equal(await ch.say('late'), 1);
  assert.equal(skewed.log.filter((l) => l.startsWith('POST')).length, 2);
  const at = skewed.topics.get(TOPIC)[0].msg.at;
  assert.ok(Math.abs(at - (Date.now() + 3_600_000)) < 30_000, 'said on the door\'s clock');

  const [stubborn] = await doors(t, 1, { clockSlackMs: -1 });
  const again = live(TOPIC, { doors: [stubborn.url], key: speakerKey, network: NET });
  assert.equal(await again.say('never'), 0);
  assert.equal(stubborn.log.filter((l) => l.startsWith('POST')).length, 2, 'a second refusal is not retried');
});

test('a grant holds up to the millisecond before its last second', () => {
  const until = 1_800_000_000;
  const grant = makeGrant(granter.key, TOPIC, speaker.pub33, until, NET);
  const at = (ms) => ({ ...signMessage(speakerKey, TOPIC, ms, 'hi', grant, NET) });
  assert.equal(checkMessage(TOPIC, at(until * 1000 - 1), NET), granter.address);
  assert.equal(checkMessage(TOPIC, at(until * 1000), NET), null);
  // a grant for another speaker, topic or network, or a tampered one, gives nothing
  const other = makeGrant(granter.key, TOPIC, classicSigner('0x' + '55'.repeat(32)).pub33, until, NET);
  assert.equal(checkMessage(TOPIC, { ...at(5), grant: other }, NET), null);
  assert.equal(checkMessage('zel.other', at(5), NET), null);
  assert.equal(checkMessage(TOPIC, at(5), profiles.release), null);
  assert.equal(checkMessage(TOPIC, { ...at(5), grant: { ...grant, until: until + 1 } }, NET), null);
  for (const bad of [null, 'x', {}, { ...at(5), at: -1 }, { ...at(5), at: 2 ** 53 }, { ...at(5), text: 5 }, { ...at(5), pub: 'zz' }])
    assert.equal(checkMessage(TOPIC, bad, NET), null);
});

test('a message carried by three doors reaches the handler once', async (t) => {
  const three = await doors(t, 3);
  const mouth = live(TOPIC, { doors: three.map((d) => d.url), key: speakerKey, network: NET });
  assert.equal(await mouth.say('everywhere'), 3);
  const heard = [];
  const ear = live(TOPIC, { doors: three.map((d) => d.url), network: NET });
  t.after(() => ear.close());
  ear.listen((msgs) => heard.push(...msgs));
  // every door has answered with the message and been asked again after it
  await until(() => three.every((d) => d.log.some((l) => l.includes('after=1'))));
  assert.deepEqual(heard.map((m) => m.text), ['everywhere']);
  // the doors' own word, without checking
  const trusting = live(TOPIC, { doors: three.map((d) => d.url), network: NET, check: false });
  t.after(() => trusting.close());
  const told = [];
  trusting.listen((msgs) => told.push(...msgs));
  await until(() => told.length === 1);
  assert.equal(told[0].from, speaker.address);
});

test('a door that answers 405 rests 10 minutes for speaking and listening; the others go on', async (t) => {
  const [closedDoor, open] = await doors(t, 2);
  closedDoor.postStatus = 405;
  const ch = live(TOPIC, { doors: [closedDoor.url, open.url], key: speakerKey, network: NET });
  t.after(() => ch.close());
  const before = Date.now();
  assert.equal(await ch.say('first'), 1);
  const rest = ch.doors()[0].restUntil - before;
  assert.ok(rest >= LIVE_REST_MS && rest < LIVE_REST_MS + 5000, `rests ${rest} ms`);
  assert.equal(await ch.say('second'), 1);
  assert.equal(closedDoor.log.filter((l) => l.startsWith('POST')).length, 1, 'not asked while resting');

  const heard = [];
  const stop = ch.listen((msgs) => heard.push(...msgs));
  await until(() => heard.length === 2);
  assert.equal(closedDoor.log.filter((l) => l.startsWith('GET /live/')).length, 0);
  stop();
  await stop.done;

  // a door that can't be reached costs only its own share, and rests from its third failure
  const gone = await fakeDoor({ network: NET });
  await gone.close();
  const ch2 = live(TOPIC, { doors: [gone.url, open.url], key: speakerKey, network: NET });
  for (let i = 0; i < 3; i++) assert.equal(await ch2.say('on ' + i), 1);
  assert.equal(ch2.doors()[0].fails, 3);
  assert.ok(ch2.doors()[0].restUntil > Date.now() + 10_000);
});

test('close ends every listening loop at once', async (t) => {
  const [door] = await doors(t, 1, { maxWaitMs: 20_000 });
  const ch = live(TOPIC, { doors: [door.url], network: NET });
  const a = ch.listen(() => {});
  const b = ch.listen(() => {});
  await until(() => door.log.length >= 2);
  const started = Date.now();
  ch.close();
  await Promise.all([a.done, b.done]);
  assert.ok(Date.now() - started < 1000, 'not held by the long poll');
});

test('liveDoorsFor: the node, the doors given and the announced ones that run the channel, at most 3', async () => {
  const node = 'http://127.0.0.1:8789';
  const live1 = new Set([node, 'https://a.example', 'https://c.example:8443', 'https://d.example', 'https://e.example']);
  const asked = [];
  const fetch = async (url) => {
    const u = String(url);
    asked.push(u);
    if (u.startsWith(node + '/proposals/zel.doors/200')) {
      const texts = ['https://e.example', 'https://d.example/', 'http://plain.example', 'https://c.example:8443', ' https://bad host'];
      return new Response(JSON.stringify({ proposals: texts.map((uri, i) => ({ proposal_id: '0x' + String(i).repeat(64), uri, height: 10 - i, time: 0 })) }));
    }
    if (u.endsWith('/live')) {
      const base = u.slice(0, -5);
      if (base === 'https://b.example') throw new Error('down');
      return new Response(JSON.stringify({ live: live1.has(base) ? 1 : 0 }));
    }
    return new Response('{}', { status: 404 });
  };
  const got = await liveDoorsFor(node, ['https://a.example/', 'https://b.example'], { fetch, network: NET });
  assert.deepEqual(got, [node, 'https://a.example', 'https://c.example:8443']);
  assert.ok(!asked.includes('http://plain.example/live'), 'an announcement must be https');
  assert.ok(asked.includes('https://d.example/live'), 'all candidates are asked at once');
  const none = async (url) => (String(url).endsWith('/live') ? new Response('{"live":0}') : new Response('', { status: 500 }));
  assert.deepEqual(await liveDoorsFor(node, [], { fetch: none, network: NET }), []);
});
