// The guestbook: posts are records of the domain below, written through Quorvel's page
// interface (the person approves each in Quorvel) and read from this computer's node.
const DOMAIN = 'zel.guestbook';
const EPOCH_BLOCKS = 30;
const LIFE_EPOCHS = 10_000_000;
const node = new URLSearchParams(location.search).get('node') || 'http://127.0.0.1:8789';
const $ = (id) => document.getElementById(id);

const hex = (bytes) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
async function doubleSha(text) {
  const once = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return '0x' + hex(await crypto.subtle.digest('SHA-256', once));
}

async function tip() {
  const r = await fetch(`${node}/tip`);
  return (await r.json()).height;
}

async function show() {
  try {
    const r = await fetch(`${node}/proposals/${encodeURIComponent(DOMAIN)}/100`);
    const { proposals } = await r.json();
    const list = $('posts');
    list.replaceChildren();
    if (!proposals.length) list.innerHTML = '<li class="quiet">Nobody has signed yet. Be the first.</li>';
    for (const p of proposals) {
      const li = document.createElement('li');
      li.textContent = p.uri;
      const who = document.createElement('small');
      who.textContent = `${p.proposer} · block ${p.height}`;
      li.append(who);
      list.append(li);
    }
  } catch {
    $('posts').innerHTML = '<li class="quiet">This computer\'s node did not answer.</li>';
  }
}

$('sign').addEventListener('submit', async (e) => {
  e.preventDefault();
  const text = $('text').value.replace(/\s+/g, ' ').trim();
  if (!text) return;
  $('go').disabled = true;
  $('said').textContent = 'Asking Quorvel…';
  try {
    const height = await tip();
    const ask = {
      app: {
        kind: 'propose',
        domain: DOMAIN,
        uri: text,
        payloadHash: await doubleSha(text),
        expiresEpoch: Math.floor(height / EPOCH_BLOCKS) + LIFE_EPOCHS,
      },
      fee: 25000000,
    };
    const r = await fetch('/.quorvel/write', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(ask) });
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error || `HTTP ${r.status}`);
    $('said').textContent = 'Signed. It shows here once it is in a block.';
    $('text').value = '';
  } catch (err) {
    $('said').textContent = err.message;
  } finally {
    $('go').disabled = false;
  }
});

show();
setInterval(show, 10000);
