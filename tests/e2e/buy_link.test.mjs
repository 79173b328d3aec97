import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './lib/harness.mjs';
import { closedPort, fakeProvider } from './lib/fake_provider.mjs';

const addr = (n) => `0xAbCdEf${String(n).padStart(34, '0')}`;
const form = (address, amount, currency) =>
  `destination_currency=usdc&destination_network=ethereum&source_amount=${amount}` +
  `&source_currency=${currency}&wallet_addresses%5Bethereum%5D=${address}`;

test('buy_link against a fake provider: the form, and every kind of answer', async (t) => {
  const rows = [
    // [what the provider answers, what buy_link gives]
    [{ body: { redirect_url: 'https://pay.example/r', url: 'https://pay.example/u' } }, { ok: 'https://pay.example/r' }],
    [{ body: { redirect_url: null, url: 'https://pay.example/u' } }, { ok: 'https://pay.example/u' }],
    [{ body: { id: 'cos_1' } }, { error: "Stripe didn't make a payment page." }],
    [{ body: { redirect_url: 7 } }, { error: "Stripe didn't make a payment page." }],
    [{ body: '<html>busy</html>', type: 'text/html' }, { error: /^\[json\.exception\.parse_error\.101\] parse error/ }],
    [{ status: 400, body: { error: { message: 'Amount too small.' } } },
      { error: "Stripe didn't make a payment page (400: Amount too small.)." }],
    [{ status: 402, body: { error: 'card' } }, { error: "Stripe didn't make a payment page (402)." }],
    [{ status: 500, body: '<html>oops</html>', type: 'text/html' }, { error: "Stripe didn't make a payment page (500)." }],
    // The main window opens this address in the browser: never a plain http page.
    [{ body: { redirect_url: 'http://pay.example/r' } },
      { error: "Stripe's payment page isn't on a secure (https) address." }],
    [{ body: { url: 'javascript:alert(1)' } }, { error: "Stripe's payment page isn't on a secure (https) address." }],
  ];
  const answers = Object.fromEntries(rows.map(([answer], i) => [addr(i), answer]));
  answers[addr(99)] = { stall: true };
  const provider = await fakeProvider(t, answers);
  const h = await Harness.start(t, { env: { QUORVEL_PAYMENT_BASE: provider.base } });

  // The stall takes the whole 30-second limit, so it runs beside the other rows.
  const stalled = h.send('buy_link', { address: addr(99), amount: 10, currency: 'usd' }, { timeout: 45000 });

  for (const [i, [, want]] of rows.entries()) {
    const got = await h.send('buy_link', { address: addr(i), amount: 25, currency: 'usd' });
    if (want.ok) assert.equal(got.ok, want.ok, `row ${i}`);
    else if (want.error instanceof RegExp) assert.match(got.error, want.error, `row ${i}`);
    else assert.equal(got.error, want.error, `row ${i}`);
  }

  const first = provider.requests.find((r) => r.body.endsWith(addr(0)));
  assert.equal(first.method, 'POST');
  assert.equal(first.url, '/agents/create_session');
  assert.equal(first.headers['content-type'], 'application/x-www-form-urlencoded');
  assert.equal(first.headers.authorization, undefined);  // no key is built into the program
  assert.equal(first.body, form(addr(0), '25.00', 'usd'));

  // Amounts at both ends, rounding to the hundredth, and the currency rule.
  const sent = [
    [{ amount: 2, currency: 'eur' }, form(addr(0), '2.00', 'eur')],
    [{ amount: 300, currency: 'usd' }, form(addr(0), '300.00', 'usd')],
    [{ amount: 12.345678, currency: 'EUR' }, form(addr(0), '12.35', 'usd')],
    [{ amount: 10, currency: 'gbp' }, form(addr(0), '10.00', 'usd')],
  ];
  for (const [args, body] of sent) {
    const before = provider.requests.length;
    assert.equal(await h.call('buy_link', { address: addr(0), ...args }), 'https://pay.example/r');
    assert.equal(provider.requests.length, before + 1);
    assert.equal(provider.requests.at(-1).body, body);
  }

  // Refused before any request is made.
  const before = provider.requests.length;
  for (const [args, error] of [
    [{ address: ` ${addr(0).slice(1)}`, amount: 10, currency: 'usd' }, 'bad address'],
    [{ address: addr(0), amount: 1.99, currency: 'usd' }, 'The amount is 2 to 300.'],
    [{ address: addr(0), amount: 300.01, currency: 'usd' }, 'The amount is 2 to 300.'],
  ]) assert.equal((await h.send('buy_link', args)).error, error);
  assert.equal(provider.requests.length, before);

  const stall = await stalled;
  assert.match(stall.error, /^Couldn't reach Stripe: .*timed out/i);
});

test('buy_link when nothing answers at the provider address', async (t) => {
  const h = await Harness.start(t, { env: { QUORVEL_PAYMENT_BASE: `http://127.0.0.1:${await closedPort()}` } });
  const got = await h.send('buy_link', { address: addr(1), amount: 10, currency: 'usd' });
  assert.match(got.error, /^Couldn't reach Stripe: .*(refused|Couldn't connect)/i);
});
