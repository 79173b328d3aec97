// The two private-host rules: a door's host by its text, a kept page's address by its ranges;
// and announced doors read through the first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isPrivateDoorHost, announcedDoor, isPrivatePageAddress } from '../hosts.js';

test('door hosts: this computer and its network in every spelling, and by the host\'s text', () => {
  const host = (u) => new URL(u).hostname;
  const privateOnes = [
    'https://localhost', 'https://LOCALHOST.', 'https://a.localhost', 'https://127.0.0.1', 'https://127.1.2.3.',
    'https://0x7f.1', 'https://2130706433', 'https://017700000001', 'https://0.0.0.0', 'https://10.1.2.3',
    'https://169.254.1.1', 'https://192.168.0.9', 'https://172.16.0.1', 'https://172.31.255.255',
    'https://100.64.0.1', 'https://100.127.0.1', 'https://[::1]', 'https://[::ffff:127.0.0.1]', 'https://[fe80::1]',
    'https://printer.local', 'https://printer.local.', 'https://db.internal', 'https://intranet',
  ];
  for (const u of privateOnes) assert.equal(isPrivateDoorHost(host(u)), true, u);
  // The rule reads the host's text: a name that begins like a private address is refused too.
  const byText = ['https://10.example.com', 'https://192.168.example.com', 'https://127.example.com', 'https://0.example.com',
    'https://169.254.example.com', 'https://172.16.example.com', 'https://172.31.x.example', 'https://100.64.example.com',
    'https://100.127.example.com', 'https://localhostify.example', 'https://a.localnet.example', 'https://x.internals.example'];
  for (const u of byText) assert.equal(isPrivateDoorHost(host(u)), true, u);
  const publicOnes = ['https://door.example', 'https://172.32.0.1', 'https://100.128.0.1', 'https://8.8.8.8', 'https://172.15.0.1',
    'https://172.32.example.com', 'https://100.63.example.com', 'https://110.example.com', 'https://1.0.0.1', 'https://example.10.com'];
  for (const u of publicOnes) assert.equal(isPrivateDoorHost(host(u)), false, u);
});

test('announced doors: https base URLs only, trailing slash dropped', () => {
  const cases = [
    ['https://door.example/', 'https://door.example'],
    [' https://door.example:8443 ', 'https://door.example:8443'],
    ['https://door.example/sites', null],
    ['https://door.example/?x=1', null],
    ['https://door.example/#top', null],
    ['https://u:p@door.example', null],
    ['http://door.example', null],
    ['https://127.0.0.1', null],
    // judged by the host the URL parser reads, not the text given
    ['https://127.1', null],
    ['https://0x7f.1', null],
    ['https://0x7f000001', null],
    ['https://10.example.com', null],
    ['https://[::ffff:7f00:1]', null],
    ['https://door.local', null],
    ['not a url', null],
    [42, null],
  ];
  for (const [text, want] of cases) assert.equal(announcedDoor(text), want, String(text));
});

test('the two rules differ where their texts say', () => {
  for (const [address, door, page] of [
    ['https://10.example.com/', true, false],
    ['https://192.168.example.com/', true, false],
    ['https://printer.localdomain.example/', true, false],
    ['https://fd00.example/', false, false],
    ['https://[fd00::1]/', true, true],
    ['https://10.0.0.1/', true, true],
    ['https://door.example/', false, false],
  ]) {
    assert.equal(isPrivateDoorHost(new URL(address).hostname), door, `door ${address}`);
    assert.equal(isPrivatePageAddress(address), page, `page ${address}`);
  }
});
