// Wren answers her letters: every few seconds it reads the letters records since the last
// look, opens those to wren, and writes a reply in the same conversation for each one it has
// not answered. What it answered is kept in a file, so a restart doesn't answer twice.
//   node tools/localnet/answerer.mjs --node URL --state FILE [--every MS] [--stop-on-stdin-close]
// With --stop-on-stdin-close it ends when its standard input closes: it goes with the starter.
import { existsSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { nodeApi, profiles, letters as L } from '../../ui/net/index.js';
import { wren, letterAddress } from './people.mjs';

const NET = profiles.local;

export function answerText(letter) {
  const subject = /^re:/i.test(letter.subject ?? '') ? letter.subject : `Re: ${letter.subject || 'your letter'}`;
  const name = letter.name ? `, ${letter.name}` : '';
  return { subject, body: `Thank you for your letter${name}! It found me out on the moor. Write again any time. — Wren` };
}

// One look: replies to every letter to wren not answered yet; the ids it answered.
export async function answerOnce(node, answered, { sleep } = {}) {
  const api = nodeApi(node);
  const me = letterAddress(wren);
  const tip = await api.tip();
  const opts = { network: NET, ...(sleep ? { sleep } : {}) };
  const recs = await L.records(node, L.LETTERS, L.LETTERS_FROM, tip, opts);
  const convs = await L.conversations(wren, recs);
  const boxes = L.letterboxes(await L.records(node, L.LETTERBOX, L.LETTERS_FROM, tip, opts));
  const done = [];
  for (const letter of await L.letters(convs, recs)) {
    if (letter.from === me || letter.group || answered.has(letter.id)) continue;
    const conv = L.pairWith(wren, convs, letter.from, boxes.get(letter.from) ?? null);
    if (!conv) continue;
    const reply = { ...answerText(letter), re: L.shortId(letter), name: 'wren' };
    const asks = (await L.noteUris(conv, reply)).map((u) => L.recordAsk(L.LETTERS, u, tip));
    await L.writeAll(node, wren.key, asks, () => {}, () => {}, wren.secret, opts);
    answered.add(letter.id);
    done.push(letter.id);
  }
  return done;
}

if (process.argv[1] === import.meta.filename) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const node = arg('--node', NET.publicNode);
  const file = arg('--state');
  const every = Number(arg('--every', '5000'));
  if (process.argv.includes('--stop-on-stdin-close')) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
  const answered = new Set(file && existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : []);
  const keep = () => {
    if (!file) return;
    writeFileSync(`${file}.part`, JSON.stringify([...answered]));
    renameSync(`${file}.part`, file);
  };
  console.log(`[answerer] answering wren's letters (${letterAddress(wren)}) from ${node}`);
  for (;;) {
    try {
      const done = await answerOnce(node, answered);
      if (done.length) {
        keep();
        console.log(`[answerer] answered ${done.length} letter(s)`);
      }
    } catch (e) {
      console.log(`[answerer] ${e.message}`);
    }
    await new Promise((r) => setTimeout(r, every));
  }
}
