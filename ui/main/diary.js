// The diary: entries only the person can ever read, kept as letters in a conversation with
// themselves. It shares the letters' reading, writing, keeping and busy flag.
import { el, dayHeading, diaryCost, postsWorth } from './letterbits.js';

export const DRAFT_KEY = 'quorvel.diaryDraft';
export const FIRST_SHOWN = 10;
export const MORE_SHOWN = 20;
export const FOLD_AT = 420;

export function makeDiary(ctx) {
  const { $, doc, net, storage, clock, wallet, letters } = ctx;
  const L = net.letters;
  const now = () => clock.now?.() ?? Date.now();
  let shown = FIRST_SHOWN;
  const unfolded = new Set();

  const say = (text, button = null) => {
    $('diaryStatus').replaceChildren(text);
    if (button) $('diaryStatus').append(' ', button);
  };
  const entries = () => letters.held().filter((l) => l.conversation === 'diary' && l.from === letters.me()).sort((a, b) => b.at - a.at);

  function keepDraft(text) {
    try {
      if (text) storage.setItem(DRAFT_KEY, text);
      else storage.removeItem(DRAFT_KEY);
    } catch {
      say("This computer's storage for Quorvel is full: the draft is kept only while the window is open.");
    }
  }
  const draft = () => {
    try {
      return storage.getItem(DRAFT_KEY) ?? '';
    } catch {
      return '';
    }
  };

  function drawCost() {
    const n = diaryCost($('diaryText').value);
    $('diaryCost').textContent = n ? postsWorth(n) : '';
  }

  function draw() {
    if (!wallet.wallet()) {
      $('diaryBox').hidden = true;
      return;
    }
    $('diaryBox').hidden = false;
    $('diaryDate').textContent = dayHeading(now());
    const all = entries();
    const list = [];
    if (!all.length) list.push(el(doc, 'p', { className: 'muted' }, 'What you keep shows up here, newest first.'));
    for (const e of all.slice(0, shown)) {
      const item = el(doc, 'article', { className: 'dentry' });
      const d = new Date(e.at);
      item.append(el(doc, 'h4', {}, `${dayHeading(e.at)}, ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`, e.pending ? el(doc, 'span', { className: 'mark' }, 'On its way') : null));
      const long = Array.from(e.body ?? '');
      if (long.length > FOLD_AT && !unfolded.has(e.id)) {
        item.append(el(doc, 'div', { className: 'lbody' }, long.slice(0, FOLD_AT).join('') + '…'),
          el(doc, 'button', { type: 'button', className: 'link', onclick: () => (unfolded.add(e.id), draw()) }, 'Read all of it'));
      } else item.append(el(doc, 'div', { className: 'lbody' }, e.body ?? ''));
      list.push(item);
    }
    if (all.length > shown) {
      list.push(el(doc, 'button', { type: 'button', id: 'diaryMore', onclick: () => ((shown += MORE_SHOWN), draw()) }, `Earlier entries (${all.length - shown})`));
    }
    $('diaryEntries').replaceChildren(...list);
    drawCost();
  }

  async function keepIt() {
    if (letters.busy) return say('Something is still going out. Try again in a minute.');
    const text = String($('diaryText').value).trim();
    if (!text) return;
    letters.busy = true;
    const btn = $('diaryKeep');
    btn.textContent = 'Keeping…';
    $('diaryText').disabled = true;
    let out = false;
    try {
      await wallet.loadWallet?.();
      const conv = L.diary(wallet.wallet());
      const notes = await L.noteUris(conv, { subject: '', body: text });
      const { node, tip } = await letters.readRecords();
      await letters.writeRecords(node, tip, L.LETTERS, notes, {
        step: (s) => say(s),
        first: () => {
          out = true;
          letters.readBack(conv, notes, tip).then((l) => {
            if (l) letters.keepLetters([l]);
            draw();
          });
          $('diaryText').value = '';
          keepDraft('');
          say('Kept. Only you will ever read it.');
          letters.balanceSoon();
          letters.checkAfter(180);
        },
      });
    } catch (e) {
      letters.writeFailed(e, { out, short: "There isn't enough left to keep it.", tell: say });
    } finally {
      letters.busy = false;
      btn.textContent = 'Keep it';
      $('diaryText').disabled = false;
    }
  }

  function mount() {
    const text = el(doc, 'textarea', { id: 'diaryText', placeholder: 'Today…', rows: 5 });
    text.value = draft();
    text.addEventListener('input', () => {
      keepDraft(text.value);
      drawCost();
    });
    $('diaryBox').replaceChildren(
      el(doc, 'h2', {}, 'Diary'),
      el(doc, 'p', { className: 'intro' }, "Only you can ever read it. It's sealed with your key and kept by the network, so it comes back on any computer you restore your key on, years from now. To anyone else it looks like a letter, and they can't tell who it's to."),
      el(doc, 'div', { className: 'dform' }, el(doc, 'h4', { id: 'diaryDate' }), text,
        el(doc, 'div', { className: 'buttons' }, el(doc, 'span', { className: 'muted' }, 'Only you can read this.'), el(doc, 'span', { id: 'diaryCost', className: 'muted' }),
          el(doc, 'button', { type: 'button', id: 'diaryKeep', className: 'primary', onclick: () => keepIt().catch(() => {}) }, 'Keep it'))),
      el(doc, 'div', { id: 'diaryEntries' }),
      el(doc, 'p', { id: 'diaryStatus', className: 'status' }));
  }

  function start() {
    mount();
    clock.setTimeout(draw, 1500);
  }

  return { start, draw, keepIt, entries };
}
