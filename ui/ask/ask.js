// The approval window: it shows the main window's question and hands the person's choice
// back. It signs nothing and answers no site itself.

export const DEFAULT_TITLE = 'A site asks to write';

export function startAsk({ doc, bridge }) {
  const $ = (id) => doc.getElementById(id);
  // The one state: the question now shown, or none.
  let current = null;

  function show(q) {
    if (!q || typeof q !== 'object' || Array.isArray(q)) return;
    current = q;
    // Everything here came from a site or was built from what it sent: text, never markup.
    $('title').textContent = String(q.title ?? '');
    $('what').textContent = String(q.what ?? '');
    $('bal').textContent = q.balance == null ? '' : String(q.balance);
    const short = q.short === true;
    $('yes').hidden = short;
    $('add').hidden = !short;
    const always = typeof q.always === 'string' ? q.always : '';
    $('alwaysRow').hidden = !always || short;
    $('alwaysText').textContent = always;
    $('always').checked = false;
    for (const b of ['yes', 'no', 'add']) $(b).disabled = false;
    (short ? $('add') : $('yes')).focus?.();
  }

  function reply(fields, off) {
    if (!current) return;
    const id = current.id;
    current = null;
    for (const b of off) $(b).disabled = true;
    bridge.invoke('ask_reply', { reply: { id, ...fields } }).catch(() => {});
  }

  const allow = () => reply({ allow: true, always: !$('alwaysRow').hidden && $('always').checked === true }, ['yes', 'no']);
  const decline = () => reply({ allow: false, always: false }, ['yes', 'no']);
  const topUp = () => reply({ allow: false, add: true }, ['add', 'no']);

  $('yes').addEventListener('click', allow);
  $('no').addEventListener('click', decline);
  $('add').addEventListener('click', topUp);
  doc.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault?.();
    decline();
  });
  bridge.listen('ask-show', (e) => show(e.payload));
  bridge.invoke('ask_current').then(show).catch(() => {});
  return { show, current: () => current };
}
