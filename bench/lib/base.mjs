// The network client as it is at another commit, beside this checkout's, for a benchmark's
// baseline: `main` unless the arguments hold `--base <commit>` (taken out of them). Its `ui/net`
// is checked out into a temporary folder, removed when the process ends, using this checkout's
// packages and generated network module.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..', '..');

export function clientAt(argv = process.argv) {
  const at = argv.indexOf('--base');
  const ref = at > 0 ? argv.splice(at, 2)[1] : 'main';
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-bench-base-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  // No shell: the commit named goes to git as one argument.
  const tarball = execFileSync('git', ['-C', root, 'archive', ref, 'ui/net'], { maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', dir], { input: tarball });
  symlinkSync(join(root, 'ui', 'node_modules'), join(dir, 'ui', 'node_modules'));
  cpSync(join(root, 'ui', 'net', 'base', 'network.gen.js'), join(dir, 'ui', 'net', 'base', 'network.gen.js'));
  // The path of one of its modules, for import().
  return { ref, module: (...path) => join(dir, 'ui', 'net', ...path) };
}
