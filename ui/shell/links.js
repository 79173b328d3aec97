(() => {
  // Links meant for a new window belong in the person's own browser, not in this window. A
  // page that says when the browser doesn't come (the main window's hint line) opens them
  // itself: it takes the "quorvel-open" event, whose detail is the address, and cancels it.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    const base = document.querySelector('base[target]');
    const target = a.target || (base && base.target) || '';
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    const open = new CustomEvent('quorvel-open', { detail: url.href, cancelable: true });
    if (document.dispatchEvent(open)) window.quorvel.openUrl(url.href).catch(() => {});
  });
})();
