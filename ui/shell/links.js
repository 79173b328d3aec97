(() => {
  // Links meant for a new window belong in the person's own browser, not in this window.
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
    window.quorvel.openUrl(url.href).catch(() => {});
  });
})();
