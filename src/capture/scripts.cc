#include "capture/scripts.h"

namespace quorvel::capture {

const char* const kScrollScript = R"JS((() => {
  const root = document.documentElement;
  const h = Math.min(40000, Math.max(2000, (root && root.scrollHeight) || 0));
  let y = 0;
  const step = () => {
    y += 800;
    window.scrollTo(0, y);
    if (y < h) setTimeout(step, 100);
    else setTimeout(() => window.scrollTo(0, 0), 400);
  };
  step();
  return true;
})())JS";

const char* const kCaptureScript = R"JS((() => {
  try {
    const res = [];
    const seen = new Map();
    const put = (raw) => {
      let u;
      try { u = new URL(String(raw).trim(), document.baseURI).href; } catch (e) { return null; }
      if (!/^https?:/i.test(u)) return null;
      if (!seen.has(u)) { seen.set(u, res.length); res.push(u); }
      return '__zelkeep_' + seen.get(u) + '__';
    };
    const cssFix = (text) => String(text)
      .replace(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi, (m, q, v) => {
        const s = v.trim();
        if (!s || /^(data:|blob:|#)/i.test(s)) return m;
        const p = put(v);
        return p ? 'url("' + p + '")' : m;
      })
      .replace(/@import\s+(['"])([^'"]+)\1/gi, (m, q, v) => {
        const p = put(v);
        return p ? '@import "' + p + '"' : m;
      });
    const abs = (raw) => { try { return new URL(raw, document.baseURI).href; } catch (e) { return raw; } };
    // The scheme as the browser sees it once the address is resolved: tabs, line breaks
    // and leading controls are gone and character references decoded by then.
    const scheme = (raw) => { try { return new URL(raw, document.baseURI).protocol.toLowerCase(); } catch (e) { return ''; } };
    const web = (raw) => /^https?:$/.test(scheme(raw));
    // An address that would run: its scheme reads "javascript:" once blanks and controls are
    // gone (the value's references are decoded already). A title or a picture's description
    // that mentions it is only words, and stays.
    const scripted = (v) => /^javascript:/i.test(String(v).replace(/[\u0000-\u0020]/g, ''));
    const rulesText = (sheet) => Array.from(sheet.cssRules, (r) => r.cssText).join('\n');

    // Styles that scripts added through the style-sheet interface live only there.
    for (const sheet of Array.from(document.styleSheets)) {
      const owner = sheet.ownerNode;
      if (!owner || owner.tagName !== 'STYLE') continue;
      let text;
      try { text = rulesText(sheet); } catch (e) { continue; }
      if (text.length > (owner.textContent || '').length + 20) owner.textContent = text;
    }
    let adopted = '';
    try { adopted = Array.from(document.adoptedStyleSheets || [], rulesText).join('\n'); } catch (e) { adopted = ''; }

    for (const c of Array.from(document.querySelectorAll('canvas'))) {
      try {
        const img = document.createElement('img');
        img.src = c.toDataURL();
        img.width = c.width;
        img.height = c.height;
        img.style.cssText = c.style.cssText;
        img.className = c.className;
        c.replaceWith(img);
      } catch (e) { c.remove(); }
    }

    for (const img of Array.from(document.querySelectorAll('img'))) {
      const d = img.dataset;
      const src = img.currentSrc || img.getAttribute('src') || d.src || d.lazySrc || d.original || '';
      if (src && !/^data:/i.test(src)) {
        const p = put(src);
        if (p) img.setAttribute('src', p);
      }
      for (const a of ['srcset', 'sizes', 'loading', 'decoding', 'data-src', 'data-srcset', 'data-lazy-src']) img.removeAttribute(a);
    }

    for (const v of Array.from(document.querySelectorAll('video'))) {
      if (!v.hasAttribute('poster')) { v.remove(); continue; }
      const img = document.createElement('img');
      img.src = put(v.getAttribute('poster')) || '';
      img.style.cssText = v.style.cssText;
      img.className = v.className;
      img.style.maxWidth = '100%';
      v.replaceWith(img);
    }

    document.querySelectorAll("script, noscript, iframe, frame, frameset, object, embed, applet, audio, source, track, portal, template, base, meta[http-equiv], link:not([rel~='stylesheet']):not([rel~='icon'])")
      .forEach((e) => e.remove());
    // Vector-graphics animation could set a link's address after the copy is made.
    for (const an of Array.from(document.querySelectorAll('animate, set'))) {
      if (/(^|:)href$/i.test(String(an.getAttribute('attributeName') || '').trim())) an.remove();
    }

    for (const pic of Array.from(document.querySelectorAll('picture'))) {
      const img = pic.querySelector('img');
      if (img) pic.replaceWith(img);
    }

    for (const l of Array.from(document.querySelectorAll('link'))) {
      const href = l.getAttribute('href');
      // A link without an address would list the page itself.
      const p = href && href.trim() ? put(href) : null;
      if (!p) { l.remove(); continue; }
      l.setAttribute('href', p);
      l.removeAttribute('integrity');
      l.removeAttribute('crossorigin');
    }

    for (const s of Array.from(document.querySelectorAll('style'))) s.textContent = cssFix(s.textContent);

    const linking = ['href', 'src', 'action', 'formaction', 'xlink:href'];
    for (const el of Array.from(document.querySelectorAll('*'))) {
      for (const at of Array.from(el.attributes)) {
        const name = at.name.toLowerCase();
        if (name.startsWith('on') || name === 'nonce' || name === 'integrity') { el.removeAttribute(at.name); continue; }
        if (name === 'style' && /url\(/i.test(at.value)) el.setAttribute(at.name, cssFix(at.value));
        if (linking.includes(name) && (scripted(at.value) || !/^(https?|data):$/.test(scheme(at.value)))) el.removeAttribute(at.name);
      }
      const tag = el.tagName;
      const lower = tag.toLowerCase();
      if (lower === 'a' || lower === 'area') {
        // A link of the copy leads to the live web or within the page, nowhere else.
        for (const a of ['href', 'xlink:href']) {
          const h = el.getAttribute(a);
          if (h === null) continue;
          if (h.trim().startsWith('#')) continue;
          if (web(h)) el.setAttribute(a, abs(h));
          else el.removeAttribute(a);
        }
        if (el.getAttribute('href')) el.setAttribute('rel', 'noopener');
      }
      if (tag === 'FORM') el.removeAttribute('action');
      if (tag === 'INPUT') {
        const type = String(el.type).toLowerCase();
        if (type === 'password') el.removeAttribute('value');
        else if (type === 'hidden') el.remove();
        else el.setAttribute('value', el.value);
      }
      if (lower === 'image' || lower === 'use') {
        for (const a of ['href', 'xlink:href']) {
          const v = el.getAttribute(a);
          if (v === null || v.startsWith('#')) continue;
          const p = put(v);
          if (p) el.setAttribute(a, p);
        }
      }
    }

    if (adopted) {
      const st = document.createElement('style');
      st.textContent = cssFix(adopted);
      document.head.appendChild(st);
    }
    document.querySelectorAll('meta[charset]').forEach((m) => m.remove());
    const meta = document.createElement('meta');
    meta.setAttribute('charset', 'utf-8');
    document.head.prepend(meta);
    for (const e of [document.documentElement, document.body]) {
      if (e && e.style) { e.style.removeProperty('visibility'); e.style.removeProperty('opacity'); }
    }
    return { ok: true, url: String(document.URL), title: document.title || '', html: '<!doctype html>\n' + document.documentElement.outerHTML, res };
  } catch (e) {
    return { ok: false, error: e && e.message ? String(e.message) : String(e) };
  }
})())JS";

}  // namespace quorvel::capture
