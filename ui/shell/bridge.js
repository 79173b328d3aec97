(() => {
  if (window.quorvel) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  const listeners = new Map();

  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The commands whose answer is an archive or a kept page: up to tens of megabytes.
  const bytesAnswers = new Set(['site_car', 'page_capture']);

  // Every answer is a JSON text: {"ok":value}, {"ok_b64":"..."} for bytes, or {"error":"text"}.
  async function invoke(cmd, args, options) {
    if (!channel) throw 'no native channel';
    let reply;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // Bytes go as a request body to the shell's own scheme: never turned into text,
        // and never through the window's main loop.
        // A large body goes in parts of 1 MiB, each a short step for the window.
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        const url = 'quorvel://app/.quorvel/call/' + encodeURIComponent(String(cmd));
        const part = 1 << 20;
        const parts = Math.max(1, Math.ceil(bytes.length / part));
        const id = Math.random().toString(36).slice(2);
        for (let i = 0; i < parts; i++) {
          const res = await fetch(parts === 1 ? url : url + '?id=' + id + '&part=' + i + '&parts=' + parts, {
            method: 'POST', headers: (options && options.headers) || {}, body: bytes.subarray(i * part, (i + 1) * part),
            cache: 'no-store',
          });
          reply = JSON.parse(await res.text());
          if ('error' in reply) break;
        }
      } else if (bytesAnswers.has(String(cmd))) {
        // An answer of many bytes comes back as a response body, never as text.
        const res = await fetch('quorvel://app/.quorvel/call/' + encodeURIComponent(String(cmd)) + '?args=json', {
          method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify(args === undefined ? {} : args), cache: 'no-store',
        });
        if (res.headers.get('content-type') === 'application/octet-stream') return await res.arrayBuffer();
        reply = JSON.parse(await res.text());
      } else {
        const msg = { cmd: String(cmd), args: args === undefined ? {} : args };
        reply = JSON.parse(await channel.postMessage(JSON.stringify(msg)));
      }
    } catch (e) {
      throw String((e && e.message) || e);
    }
    if ('error' in reply) throw reply.error;
    if ('ok_b64' in reply) return fromBase64(reply.ok_b64).buffer;
    return reply.ok;
  }

  async function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => set.delete(entry);
  }

  Object.defineProperty(window, '__quorvel_event', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const { handler } of [...set]) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });

  Object.defineProperty(window, 'quorvel', {
    value: Object.freeze({
      invoke,
      listen,
      version: () => invoke('plugin:app|version'),
      openUrl: (url) => invoke('plugin:opener|open_url', { url }),
      autostart: Object.freeze({
        enable: () => invoke('plugin:autostart|enable'),
        disable: () => invoke('plugin:autostart|disable'),
        isEnabled: () => invoke('plugin:autostart|is_enabled'),
      }),
      deepLink: Object.freeze({
        getCurrent: () => invoke('plugin:deep-link|get_current'),
        onOpenUrl: (handler) => listen('deep-link://new-url', (e) => handler(e.payload)),
      }),
    }),
  });
})();
