#!/usr/bin/env python3
"""Checks the web interface's imports: the network client (ui/net) never imports a window,
the buying module or the shell's scripts; the windows (ui/main, ui/ask) are handed the client
instead of importing it; the pure folders of the client never import its node folder nor
reach the network or storage themselves. Prints each fault and exits 1 when there is any.

  python3 tests/check_imports.py [ROOT]     check the tree at ROOT (default: this checkout)
  python3 tests/check_imports.py --self-test
"""
import os
import re
import sys

import checklib

IMPORT = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*)(['"])([^'"]+)\1""")
# The pure folders (and files) of the client: what they compute depends on their arguments
# only, so that the lookups and the windows can hand them what was read.
PURE = ('chain/', 'names/', 'letters/keys.js', 'letters/boxes.js', 'letters/notes.js', 'letters/groups.js',
        'letters/seal.js', 'pages/rules.js', 'base/bytes.js', 'base/units.js')
# The readers among the name modules: they are handed a node and read it.
NOT_PURE = ('names/lookup.js', 'names/reservation.js')
EFFECTS = re.compile(r'\b(fetch\s*\(|localStorage\b|sessionStorage\b|indexedDB\b|globalThis\.fetch\b)')
CLIENT_ONLY = ('main', 'ask', 'buy', 'shell')
WINDOWS = ('main', 'ask')


def sources(top):
    for dirpath, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != 'node_modules']
        for name in sorted(files):
            if name.endswith(('.js', '.mjs')) and not name.endswith('.gen.js'):
                yield os.path.join(dirpath, name)


def is_test(rel):
    parts = rel.split('/')
    return 'test' in parts or 'fixtures' in parts or rel.endswith('.test.mjs')


def code_of(text):
    # Comments say what a module does without doing it.
    text = re.sub(r'/\*[\s\S]*?\*/', '', text)
    return re.sub(r'(^|[^:\\])//.*', r'\1', text)


def check_file(ui, path, faults):
    rel = os.path.relpath(path, ui).replace(os.sep, '/')
    if is_test(rel):
        return
    top = rel.split('/')[0]
    with open(path, encoding='utf-8', errors='replace') as f:
        text = code_of(f.read())
    inner = rel[len('net/'):] if top == 'net' else None
    pure = inner is not None and inner.startswith(PURE) and not inner.startswith(NOT_PURE)
    for number, line in enumerate(text.splitlines(), 1):
        where = f'ui/{rel}:{number}'
        for m in IMPORT.finditer(line):
            spec = m.group(2)
            if not spec.startswith('.'):
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(rel), spec)).replace(os.sep, '/')
            first = target.split('/')[0]
            if top == 'net' and first in CLIENT_ONLY:
                faults.append(f'{where}: the network client may not import {spec} (ui/{first})')
            if top in WINDOWS and (first == 'net' or target == f'{top}/resolver.js'):
                faults.append(f'{where}: a window is handed the network client; it may not import {spec}')
            if pure and target.startswith('net/node/'):
                faults.append(f'{where}: ui/net/{inner} is pure and may not import {spec}')
        if pure and EFFECTS.search(line):
            faults.append(f'{where}: ui/net/{inner} is pure and may not reach the network or storage: {line.strip()}')


def violations(root):
    faults = []
    ui = os.path.join(root, 'ui')
    for path in sources(ui):
        check_file(ui, path, faults)
    return faults


# Planted by the self-test: each file's text and how many faults the check finds in it.
CASES = {
    'ui/net/base/ok.js': ("import { x } from './bytes.js';\n", 0),
    'ui/net/node/win.js': ("import { y } from '../../main/page.js';\n", 1),
    'ui/net/sites/buy.js': ("export { z } from '../../buy/index.js';\n", 1),
    'ui/main/reads.js': ("import * as net from '../net/index.js';\n", 1),
    'ui/main/later.js': ("const net = await import('../net/names/lookup.js');\n", 1),
    'ui/main/ok.js': ("import { byId } from './page.js';\n", 0),
    'ui/net/chain/reads.js': ("import { nodeApi } from '../node/api.js';\n", 1),
    'ui/net/chain/fetches.js': ("export const tip = () => fetch('http://x/tip');\n", 1),
    'ui/net/chain/says.js': ("// a fetch(url) would be wrong here\nexport const a = 1;\n", 0),
    'ui/net/names/lookup.js': ("import { nodeApi } from '../node/api.js';\nfetch('x');\n", 0),
    'ui/net/pages/rules.js': ("const s = localStorage.getItem('a');\n", 1),
    'ui/net/pages/records.js': ("import { apiFor } from '../node/api.js';\n", 0),
    'ui/net/letters/keys.js': ("import { a } from '../node/api.js';\n", 1),
    'ui/net/letters/groups.js': ("const s = localStorage.getItem('a');\n", 1),
    'ui/net/letters/records.js': ("import { apiFor } from '../node/api.js';\n", 0),
    'ui/net/chain/test/t.test.mjs': ("import { a } from '../../node/api.js';\nfetch('x');\n", 0),
    'ui/buy/buy.js': ("import { a } from '../net/base/bytes.js';\n", 0),
}


if __name__ == '__main__':
    sys.exit(checklib.main(violations, CASES, 'import'))
