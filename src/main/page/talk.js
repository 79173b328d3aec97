// The conversation beside a kept copy of a web page. The name server adds this script to the
// front page of every kept copy; it draws a button and a side panel in a shadow root, so the
// copy's styles and ours never meet, and reads, mutes and posts through /.quorvel/talk.
(() => {
  // Loaded twice, it runs once. The flag is a symbol: an element's name or id in the copy
  // (<img name=...>) shows up as a global name, never as a symbol key.
  const ran = Symbol.for('quorvel.talk');
  if (window[ran]) return;
  Object.defineProperty(window, ran, { value: true });

  let kept = null;
  let room = 440;
  let timer = 0;
  let mine = '';

  const esc = (v) => String(v == null ? '' : v)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

  const tint = (by) => {
    let h = 0;
    for (const c of String(by)) h = (h * 31 + c.charCodeAt(0)) >>> 0;
    return 'hsl(' + (h % 360) + ' 45% 52%)';
  };

  const here = location.hostname.split('.')[0];
  const copyUrl = (cid) => location.protocol + '//' + cid + '.' + location.host.slice(location.host.indexOf('.') + 1) + '/';
  // A copy's CID becomes a host label in the link, so only a well-formed one may.
  const isCid = (v) => typeof v === 'string' && /^b[a-z2-7]{49,62}$/.test(v);

  const ask = async (body) => {
    const r = await fetch('/.quorvel/talk', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    let a;
    try { a = JSON.parse(await r.text()); } catch { a = {}; }
    if (a === null || typeof a !== 'object') a = {};
    if (!r.ok) throw new Error(a.error ? String(a.error) : 'Quorvel answered ' + r.status);
    return a;
  };

  const bubble = '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 11.5a8.4 8.4 0 0 1-12.3 7.4L3 20.5l1.6-5.2A8.4 8.4 0 1 1 21 11.5z"/></svg>';
  const cross = '<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><path d="M6 6l12 12M18 6 6 18"/></svg>';

  const css = `
.q{all:initial;display:block;font:14px/1.5 ui-rounded,"SF Pro Rounded",-apple-system,"Segoe UI",system-ui,sans-serif;color:var(--ink);
--bg:#fbf7f0;--card:#fff;--ink:#2a2420;--muted:#8a8078;--line:#efe7db;--accent:#2e6b5a;--soft:#e3efe9;--on:#fff}
@media (prefers-color-scheme:dark){.q{--bg:#1a1714;--card:#24201c;--ink:#f2ece4;--muted:#a59a8e;--line:#332d27;--accent:#7fcbb0;--soft:#23352e;--on:#10201b}}
.q *{box-sizing:border-box;font:inherit;color:inherit}
[hidden]{display:none!important}
button{cursor:pointer;border:0;background:none;margin:0;padding:0}
#open{position:fixed;right:18px;bottom:18px;display:flex;align-items:center;gap:8px;padding:11px 16px;border-radius:999px;
background:var(--accent);color:var(--on);font-weight:650;box-shadow:0 6px 20px rgba(0,0,0,.18),0 1px 3px rgba(0,0,0,.12)}
#open svg{stroke:var(--on)}
#n{min-width:20px;padding:0 6px;border-radius:999px;background:var(--on);color:var(--accent);font-size:12px;line-height:20px;text-align:center}
#panel{position:fixed;top:0;right:0;bottom:0;width:min(380px,100vw);height:100%;display:flex;flex-direction:column;
background:var(--card);border-left:1px solid var(--line);box-shadow:-8px 0 30px rgba(0,0,0,.12)}
.head{display:flex;align-items:flex-start;gap:10px;padding:16px 18px 12px;border-bottom:1px solid var(--line)}
.head>div{flex:1}
.title{font-weight:700;font-size:16px}
#about{font-size:12px;color:var(--muted)}
#close{width:30px;height:30px;border-radius:8px;display:grid;place-items:center;color:var(--muted)}
#close:hover{background:var(--bg)}
#list{flex:1;overflow-y:auto;padding:4px 18px}
.empty{color:var(--muted);text-align:center;padding:24px 0}
.post{display:flex;gap:10px;padding:12px 0;border-bottom:1px solid var(--line)}
.av{flex:none;width:30px;height:30px;border-radius:50%;display:grid;place-items:center;color:#fff;font-weight:650;font-size:13px}
.av.anon{background:var(--line);color:var(--muted)}
.body{flex:1;min-width:0}
.top{display:flex;flex-wrap:wrap;align-items:baseline;gap:6px}
.top b{font-weight:700}
.friendly{color:var(--muted);font-style:italic}
.tag{font-size:11px;color:var(--muted);border:1px solid var(--line);border-radius:6px;padding:0 5px}
.when{font-size:12px;color:var(--muted)}
.say{white-space:pre-wrap;overflow-wrap:anywhere;user-select:text;-webkit-user-select:text}
.meta{display:flex;gap:10px;font-size:12px;color:var(--muted)}
.meta a{color:var(--muted)}
.mute{font-size:12px;color:var(--muted);text-decoration:underline;visibility:hidden}
.post:hover .mute,.post:focus-within .mute{visibility:visible}
.write{padding:12px 18px 16px;border-top:1px solid var(--line)}
#text{display:block;width:100%;min-height:84px;resize:vertical;padding:8px 10px;border:1px solid var(--line);border-radius:10px;
background:var(--bg);color:var(--ink);outline:none}
#text:focus{border-color:var(--accent);box-shadow:0 0 0 3px var(--soft)}
.row{display:flex;align-items:center;justify-content:space-between;margin-top:8px}
#room{font-size:12px;color:var(--muted)}
#post{padding:7px 18px;border-radius:10px;background:var(--accent);color:var(--on);font-weight:650}
#post:disabled{opacity:.55;cursor:default}
#said{min-height:18px;margin-top:6px;font-size:12px;color:var(--muted)}
`;

  const host = document.createElement('div');
  host.style.cssText = 'all:initial;position:fixed;z-index:2147483647;inset:auto 0 0 auto';
  const root = host.attachShadow({ mode: 'open' });
  root.innerHTML = '<style>' + css + '</style><div class="q">'
    + '<button id="open" type="button">' + bubble + '<span>Conversation</span><span id="n" hidden></span></button>'
    + '<aside id="panel" aria-label="Conversation" hidden>'
    + '<div class="head"><div><div class="title">Conversation</div>'
    + '<div id="about">About this page. Anyone with Quorvel can join in, and nobody can delete what\'s said.</div></div>'
    + '<button id="close" type="button" aria-label="Close">' + cross + '</button></div>'
    + '<div id="list"><p class="empty">Reading the conversation…</p></div>'
    + '<div class="write"><textarea id="text" placeholder="Say something about this page…"></textarea>'
    + '<div class="row"><span id="room"></span><button id="post" type="button">Post</button></div>'
    + '<div id="said"></div></div>'
    + '</aside></div>';
  const $ = (id) => root.getElementById(id);
  const [open, n, panel, about, close, list, text, roomLine, post, said] =
    ['open', 'n', 'panel', 'about', 'close', 'list', 'text', 'room', 'post', 'said'].map($);

  const count = () => {
    const t = text.value.trim();
    const left = room - new TextEncoder().encode(t).length;
    roomLine.textContent = left < 0 ? -left + ' too many' : left < 80 ? left + ' left' : "A post's worth";
    post.disabled = left < 0 || !t;
  };

  const entry = (p) => {
    const by = String(p.by == null ? '' : p.by);
    const name = String(p.name == null ? '' : p.name);
    const avatar = name
      ? '<div class="av" style="background:' + tint(by) + '">' + esc([...name][0].toUpperCase()) + '</div>'
      : '<div class="av anon">?</div>';
    const who = name
      ? '<b>' + esc(name) + '</b>'
      : '<span class="friendly">' + esc(p.friendly) + '</span><span class="tag">no name</span>';
    let meta = '';
    if (p.copy !== here) {
      const words = p.copyWhen ? 'on the copy from ' + esc(p.copyWhen) : 'on another copy';
      meta += isCid(p.copy) ? '<a href="' + esc(copyUrl(p.copy)) + '">' + words + '</a>' : '<span>' + words + '</span>';
    }
    if (by !== mine) meta += '<button class="mute" type="button" data-by="' + esc(by) + '">Mute</button>';
    return '<div class="post">' + avatar + '<div class="body">'
      + '<div class="top">' + who + '<span class="when">' + esc(p.when) + '</span></div>'
      + '<div class="say">' + esc(p.text) + '</div>'
      + (meta ? '<div class="meta">' + meta + '</div>' : '')
      + '</div></div>';
  };

  const draw = (a) => {
    mine = String(a.me == null ? '' : a.me);
    if (a.room) room = a.room;
    const posts = Array.isArray(a.said) ? a.said.filter((p) => p && typeof p === 'object') : [];
    n.textContent = String(posts.length);
    n.hidden = !posts.length;
    about.innerHTML = 'About ' + esc(a.page) + ". Anyone with Quorvel can join in, and nobody can delete what's said.";
    list.innerHTML = posts.length
      ? posts.map(entry).join('')
      : '<p class="empty">Nobody has said anything about this page yet.</p>';
    for (const b of list.querySelectorAll('.mute')) {
      b.addEventListener('click', () => { ask({ mute: b.dataset.by }).catch(() => {}).then(load); });
    }
    count();
  };

  const load = () => {
    if (!kept) return;
    ask({ read: true, url: kept.url }).then(draw, (e) => {
      list.innerHTML = '<p class="empty">' + esc(e.message) + '</p>';
    });
  };

  open.addEventListener('click', () => {
    panel.hidden = false;
    open.hidden = true;
    load();
    clearInterval(timer);
    timer = setInterval(load, 60000);
  });
  close.addEventListener('click', () => {
    panel.hidden = true;
    open.hidden = false;
    clearInterval(timer);
    timer = 0;
  });
  text.addEventListener('input', count);
  post.addEventListener('click', async () => {
    const t = text.value.trim();
    if (!t) return;
    post.disabled = true;
    text.readOnly = true;
    said.textContent = 'Quorvel is asking you…';
    try {
      await ask({ text: t, url: kept.url });
      text.value = '';
      said.textContent = 'Posted. It shows here in a minute or two.';
      setTimeout(load, 90000);
      setTimeout(load, 150000);
    } catch (e) {
      said.textContent = e.message;
    }
    text.readOnly = false;
    count();
  });
  count();

  fetch('/kept.json').then((r) => (r.ok ? r.json() : null)).then((k) => {
    if (!k || typeof k !== 'object' || !k.url) return;
    kept = k;
    document.documentElement.appendChild(host);
    ask({ read: true, url: kept.url }).then(draw, () => {});
  }).catch(() => {});
})();
