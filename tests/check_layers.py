#!/usr/bin/env python3
"""Checks the native side's layers: every file includes only headers of its own folder or
of a lower layer, names each header by its folder from src/, and only src/main/platform
includes GTK, GLib or WebKit. Prints each fault and exits 1 when there is any.

  python3 tests/check_layers.py [ROOT]     check the tree at ROOT (default: this checkout)
  python3 tests/check_layers.py --self-test
"""
import os
import re
import sys

import checklib

# Lower numbers are lower layers; folders of one rank never include each other.
RANKS = {
    'base': 0,
    'http': 1, 'settings': 1,
    'shell': 2,
    'node': 3, 'sites': 3, 'capture': 3,
    'app': 4,
    'platform': 5, 'harness': 5,
}
# The unit tests mirror the folders; the stand-in node's tests stand apart.
TEST_ONLY = {'zel'}
DESKTOP = re.compile(r'#\s*include\s*<(gtk|gdk|gdk-pixbuf|glib|gio|gobject|webkit2|jsc|libsoup|'
                     r'libayatana-appindicator)[/.-]')
QUOTED = re.compile(r'#\s*include\s*"([^"]+)"')


def folder_of_header(path):
    """The layer a quoted include names, or None when it names none."""
    parts = path.split('/')
    if len(parts) >= 3 and parts[0] == 'main' and parts[1] in RANKS:
        return parts[1]
    if len(parts) >= 2 and parts[0] == 'capture':
        return 'capture'
    return None


def sources(top):
    for dirpath, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(('.h', '.cc')):
                yield os.path.join(dirpath, name)


def check_file(path, own, is_test, faults, root):
    rel = os.path.relpath(path, root)
    with open(path, encoding='utf-8', errors='replace') as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        where = f'{rel}:{number}'
        if own != 'platform' and DESKTOP.search(line):
            faults.append(f'{where}: only src/main/platform includes GTK, GLib or WebKit: {line.strip()}')
        m = QUOTED.search(line)
        if not m:
            continue
        if own in TEST_ONLY:
            continue
        header = m.group(1)
        layer = folder_of_header(header)
        if layer is None and is_test:
            # The tests' own helpers: "<folder>/<file>.h" from tests/unit.
            first = header.split('/')[0]
            layer = first if first in RANKS else None
        if layer is None:
            faults.append(f'{where}: "{header}" names no folder (write "main/<folder>/..." or "capture/...")')
            continue
        if layer != own and RANKS[layer] >= RANKS[own]:
            faults.append(f'{where}: {own} may not include "{header}" of the layer {layer}')


def violations(root):
    faults = []
    main = os.path.join(root, 'src', 'main')
    for folder in sorted(os.listdir(main)) if os.path.isdir(main) else []:
        top = os.path.join(main, folder)
        if not os.path.isdir(top):
            continue
        if folder not in RANKS:
            if any(True for _ in sources(top)):
                faults.append(f'src/main/{folder}: a folder of C++ files that is no layer (add it to RANKS)')
            continue
        for path in sources(top):
            check_file(path, folder, False, faults, root)
    for path in sources(os.path.join(root, 'src', 'capture')):
        check_file(path, 'capture', False, faults, root)
    unit = os.path.join(root, 'tests', 'unit')
    for folder in sorted(os.listdir(unit)) if os.path.isdir(unit) else []:
        top = os.path.join(unit, folder)
        if not os.path.isdir(top):
            continue
        if folder not in RANKS and folder not in TEST_ONLY:
            faults.append(f'tests/unit/{folder}: not the name of a layer')
            continue
        for path in sources(top):
            check_file(path, folder, True, faults, root)
    return faults


# Planted by the self-test: each file's text and how many faults the check finds in it.
CASES = {
    'src/main/base/ok.cc': ('#include "main/base/text.h"\n', 0),
    'src/main/node/up.cc': ('#include "main/app/state.h"\n', 1),
    'src/main/node/peer.cc': ('#include "main/sites/sites.h"\n', 1),
    'src/main/sites/gtk.cc': ('#include <gtk/gtk.h>\n', 1),
    'src/main/app/glib.h': ('#include <glib.h>\n', 1),
    'src/main/platform/gtk.cc': ('#include <gtk/gtk.h>\n#include "main/app/state.h"\n', 0),
    'src/main/shell/bare.h': ('#include "result.h"\n', 1),
    'src/capture/up.cc': ('#include "main/app/dispatch.h"\n', 1),
    'src/capture/down.cc': ('#include "capture/keep.h"\n#include "main/shell/shell.h"\n', 0),
    'tests/unit/node/t.cc': ('#include "shell/fake_shell.h"\n#include "main/node/node.h"\n', 0),
    'tests/unit/http/t.cc': ('#include "shell/fake_shell.h"\n', 1),
}


if __name__ == '__main__':
    sys.exit(checklib.main(violations, CASES, 'layer'))
