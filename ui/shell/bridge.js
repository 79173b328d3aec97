(() => {
  if (window.quorvel) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  const listeners = new Map();

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // Every answer is a JSON text: {"ok":value}, {"ok_b64":"..."} for bytes, or {"error":"text"}.
  async function invoke(cmd, args, options) {
    if (!channel) throw 'no native channel';
    const msg = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg.body_b64 = toBase64(bytes);
      msg.headers = (options && options.headers) || {};
    } else {
      msg.args = args === undefined ? {} : args;
    }
    let reply;
    try {
      reply = JSON.parse(await channel.postMessage(JSON.stringify(msg)));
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
