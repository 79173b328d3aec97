#!/usr/bin/env python3
"""Checks that every character the windows can draw has a glyph in the fonts of a fresh Debian 12
with scripts/setup: the texts of the main window (ui/main), the approval window (ui/ask), the
shell's scripts (ui/shell), the network client and the buying module whose sentences the windows
show (ui/net, ui/buy), the built-in sites (resources/) and the native side's pages and texts
(src/main). Comments and regular expressions are left out: nothing in them is drawn. Prints each
character missing from the fonts with its code point and the file and lines that draw it, and
exits 1 when there is any.

  python3 tests/check_glyphs.py [ROOT]     check the tree at ROOT (default: this checkout)
  python3 tests/check_glyphs.py --self-test
"""
import bisect
import html.entities
import os
import re
import subprocess
import sys
import unicodedata

import checklib

# The font packages a fresh machine has: fontconfig's fonts-dejavu-core and the image's
# fonts-dejavu-extra (scripts/setup installs without recommends and brings no other). A font
# installed by hand is left out: the person's machine won't have it.
FONT_PACKAGES = ('fonts-dejavu-core', 'fonts-dejavu-extra')

# Where the drawn texts are. resources/brackenmoor.car holds the same files as
# resources/brackenmoor; tests and fixtures draw nothing in a window.
ROOTS = ('ui/main', 'ui/ask', 'ui/shell', 'ui/net', 'ui/buy', 'resources', 'src/main')
SKIPPED_DIRS = {'test', 'fixtures', 'node_modules'}
KINDS = {'.js': 'js', '.html': 'html', '.svg': 'html', '.css': 'css', '.cc': 'cpp', '.h': 'cpp'}

# Controls, format characters (bidirectional marks, joiners) and line or paragraph separators
# steer text; the renderer draws no glyph for them.
UNDRAWN = {'Cc', 'Cf', 'Zl', 'Zp'}

# Before a "/" that starts a regular expression: an operator, an opening bracket or one of these words.
REGEX_AFTER_CHARS = set('(,=:[!&|?{};+-*%<>~^')
REGEX_AFTER_WORDS = {'return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void', 'throw',
                     'case', 'do', 'else', 'yield', 'await'}
WORD = re.compile(r'[A-Za-z0-9_$]+')
CPP_RAW = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(')
ENTITY = re.compile(r'&(#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);')
HTML_BLOCK = re.compile(r'<(script|style)\b[^>]*>', re.I)


def decode_entities(chars):
    """(offset, char) pairs of one run of text with its character references read."""
    text = ''.join(c for _, c in chars)
    out = []
    at = 0
    for m in ENTITY.finditer(text):
        out.extend(chars[at:m.start()])
        ref = m.group(1)
        if ref[0] == '#':
            cp = int(ref[2:], 16) if ref[1] in 'xX' else int(ref[1:])
            # Past Unicode a browser shows the replacement character.
            value = chr(cp) if cp <= 0x10FFFF else '\ufffd'
        else:
            value = html.entities.html5.get(ref + ';')
        if value is None:
            out.extend(chars[m.start():m.end()])
        else:
            out.extend((chars[m.start()][0], v) for v in value)
        at = m.end()
    out.extend(chars[at:])
    return out


def read_escape(src, i, cpp):
    """The code units or bytes of the escape at src[i] == '\\': (units, next index)."""
    c = src[i + 1] if i + 1 < len(src) else ''
    m = re.compile(r'u\{([0-9a-fA-F]{1,6})\}').match(src, i + 1)
    if m:
        return [int(m.group(1), 16)], m.end()
    m = (re.compile(r'u([0-9a-fA-F]{4})').match(src, i + 1) or
         (cpp and re.compile(r'U([0-9a-fA-F]{8})').match(src, i + 1)) or
         re.compile(r'x([0-9a-fA-F]{2})').match(src, i + 1))
    if m:
        value = int(m.group(1), 16)
        # A C++ string's hex escapes are bytes, of UTF-8 when above ASCII.
        return ([('byte', value)] if cpp and m.group(0)[0] == 'x' else [value]), m.end()
    return [], i + 2


def units_to_chars(units):
    """Code units (JS surrogate pairs joined) and C++ byte runs (UTF-8) to (offset, char)."""
    out = []
    k = 0
    while k < len(units):
        at, u = units[k]
        if isinstance(u, tuple):
            run = bytearray()
            while k < len(units) and isinstance(units[k][1], tuple):
                run.append(units[k][1][1])
                k += 1
            out.extend((at, c) for c in run.decode('utf-8', errors='replace'))
            continue
        if 0xD800 <= u < 0xDC00 and k + 1 < len(units) and isinstance(units[k + 1][1], int) and 0xDC00 <= units[k + 1][1] < 0xE000:
            u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1][1] - 0xDC00)
            k += 1
        out.append((at, chr(u)))
        k += 1
    return out


def quoted(src, i, end_quote, cpp, base, out, template=False):
    """Reads a string (or a JS template's text) from src[i]; appends its characters to `out`.
    Returns the index after it and whether it stopped at "${"."""
    units = []
    n = len(src)
    while i < n:
        c = src[i]
        if c == '\\':
            got, nxt = read_escape(src, i, cpp)
            units.extend((base + i, u) for u in got)
            i = nxt
            continue
        if c == end_quote:
            i += 1
            break
        if template and src.startswith('${', i):
            out.extend(decode_entities(units_to_chars(units)))
            return i + 2, True
        if c == '\n' and not template:
            break
        units.append((base + i, ord(c)))
        i += 1
    out.extend(decode_entities(units_to_chars(units)))
    return i, False


def skip_regex(src, i):
    """The index after the regular expression literal at src[i] == '/', or None when the line ends first."""
    in_class = False
    j = i + 1
    while j < len(src):
        c = src[j]
        if c == '\n':
            return None
        if c == '\\':
            j += 2
            continue
        if c == '[':
            in_class = True
        elif c == ']':
            in_class = False
        elif c == '/' and not in_class:
            m = WORD.match(src, j + 1)
            return m.end() if m else j + 1
        j += 1
    return None


def scan_code(src, base, out, cpp):
    """The drawn characters of JS or C++ source: strings, templates and code, without comments
    and (JS) regular expression literals."""
    n = len(src)
    i = 0
    prev, word = '', ''
    depth = 0
    templates = []  # the brace depth at which each open "${" closes
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            i = src.find('\n', i)
            i = n if i < 0 else i
            continue
        if src.startswith('/*', i):
            end = src.find('*/', i + 2)
            i = n if end < 0 else end + 2
            continue
        raw = cpp and CPP_RAW.match(src, i)
        if raw and not (i and (src[i - 1].isalnum() or src[i - 1] == '_')):
            end = src.find(')' + raw.group(1) + '"', raw.end())
            end = n if end < 0 else end
            out.extend(decode_entities([(base + k, src[k]) for k in range(raw.end(), end)]))
            i = end + len(raw.group(1)) + 2
            prev = '"'
            continue
        if c in '"\'':
            if cpp and c == "'" and i and src[i - 1].isalnum():
                i += 1  # a digit separator
                continue
            i, _ = quoted(src, i + 1, c, cpp, base, out)
            prev = c
            continue
        resume = False
        if not cpp and c == '`':
            i += 1
            resume = True
        elif not cpp and c == '}' and templates and templates[-1] == depth - 1:
            templates.pop()
            depth -= 1
            i += 1
            resume = True
        if resume:
            i, opened = quoted(src, i, '`', cpp, base, out, template=True)
            if opened:
                templates.append(depth)
                depth += 1
            prev = '`'
            continue
        if not cpp and c == '/' and (prev in REGEX_AFTER_CHARS or prev == '' or (prev == 'w' and word in REGEX_AFTER_WORDS)):
            end = skip_regex(src, i)
            if end is not None:
                i = end
                prev, word = 'w', ''
                continue
        m = WORD.match(src, i)
        if m:
            prev, word = 'w', m.group(0)
            i = m.end()
            continue
        if c == '{':
            depth += 1
        elif c == '}':
            depth -= 1
        if not c.isspace():
            prev = c
        if ord(c) > 127:
            out.append((base + i, c))
        i += 1


def scan_css(src, base, out):
    """The drawn characters of a style sheet: its strings (escapes read) and the rest, without comments."""
    n = len(src)
    i = 0
    while i < n:
        if src.startswith('/*', i):
            end = src.find('*/', i + 2)
            i = n if end < 0 else end + 2
            continue
        c = src[i]
        if c in '"\'':
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                m = re.compile(r'\\([0-9a-fA-F]{1,6}) ?').match(src, j)
                if m:
                    out.append((base + j, chr(int(m.group(1), 16))))
                    j = m.end()
                    continue
                if src[j] == '\\':
                    j += 1
                if j < n:
                    out.append((base + j, src[j]))
                j += 1
            i = j + 1
            continue
        out.append((base + i, c))
        i += 1


def scan_html(src, out):
    """The drawn characters of a page or a drawing: text and attributes with their character
    references read, scripts and styles by their own rules, without comments."""
    n = len(src)
    i = 0
    run = []
    while i < n:
        if src.startswith('<!--', i):
            end = src.find('-->', i + 4)
            i = n if end < 0 else end + 3
            continue
        m = HTML_BLOCK.match(src, i)
        if m:
            run.extend((k, src[k]) for k in range(i, m.end()))
            end = src.lower().find('</' + m.group(1).lower(), m.end())
            end = n if end < 0 else end
            body = src[m.end():end]
            if m.group(1).lower() == 'script':
                scan_code(body, m.end(), out, cpp=False)
            else:
                scan_css(body, m.end(), out)
            i = end
            continue
        run.append((i, src[i]))
        i += 1
    out.extend(decode_entities(run))


def drawn(path, kind):
    """(line, char) for each character the file can draw."""
    with open(path, encoding='utf-8', errors='replace') as f:
        src = f.read()
    out = []
    if kind == 'html':
        scan_html(src, out)
    elif kind == 'css':
        scan_css(src, 0, out)
    else:
        scan_code(src, 0, out, cpp=kind == 'cpp')
    starts = [0] + [m.end() for m in re.finditer('\n', src)]
    return [(bisect.bisect_right(starts, at), c) for at, c in out]


def sources(root):
    for top in ROOTS:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                kind = KINDS.get(os.path.splitext(name)[1])
                if kind:
                    yield os.path.join(dirpath, name), kind


def package_files(packages):
    """The files the installed packages among `packages` hold."""
    files = set()
    for p in packages:
        r = subprocess.run(['dpkg', '-L', p], capture_output=True, text=True)
        if r.returncode == 0:
            files.update(r.stdout.split('\n'))
    return files


def ranges_of(listing, own):
    """The code points of the fonts in `own`, from fc-list's lines of file and charset, as sorted
    (first, last) ranges apart."""
    ranges = []
    for line in listing.split('\n'):
        file, _, charset = line.partition('\t')
        if file not in own:
            continue
        for part in charset.split():
            first, _, last = part.partition('-')
            ranges.append((int(first, 16), int(last or first, 16)))
    joined = []
    for first, last in sorted(ranges):
        if joined and first <= joined[-1][1] + 1:
            joined[-1] = (joined[-1][0], max(joined[-1][1], last))
        else:
            joined.append((first, last))
    return joined


def font_coverage():
    listing = subprocess.run(['fc-list', '--format', '%{file}\t%{charset}\n'], capture_output=True, text=True, check=True).stdout
    return ranges_of(listing, package_files(FONT_PACKAGES))


def has_glyph(ranges, cp):
    k = bisect.bisect_right(ranges, (cp, 0x110000)) - 1
    return k >= 0 and ranges[k][1] >= cp


def violations(root):
    ranges = font_coverage()
    if not ranges:
        return [f'fonts: none of the fonts of {", ".join(FONT_PACKAGES)} is installed; run scripts/setup']
    faults = []
    for path, kind in sources(root):
        rel = os.path.relpath(path, root)
        lines = {}
        for line, c in drawn(path, kind):
            if ord(c) > 127 and unicodedata.category(c) not in UNDRAWN and not has_glyph(ranges, ord(c)):
                lines.setdefault(c, []).append(line)
        for c, at in sorted(lines.items(), key=lambda x: x[1][0]):
            name = unicodedata.name(c, 'unnamed')
            faults.append(f'{rel}:{at[0]}: "{c}" U+{ord(c):04X} {name} has no glyph in the fonts of a fresh machine '
                          f'({", ".join(FONT_PACKAGES)}); drawn on line {", ".join(map(str, sorted(set(at))))}')
    return faults


# Planted by the self-test: each file's text and how many faults the check finds in it. The
# hourglasses U+29D7, U+231B and U+23F3 and the face U+1F642 are in no DejaVu font.
CASES = {
    'ui/main/plain.js': ("el('button', 'glass', '⧗');\n", 1),
    'ui/main/escapes.js': ("const a = 'x\\u29d7', b = `\\u{231B}`, c = '\\uD83D\\uDE42';\n", 3),
    'ui/main/fine.js': ("say(`✓ ${name} is yours…`);\nconst dot = '·', heart = '♥', face = '😀';\n", 0),
    'ui/main/comments.js': ("// ⧗\n/* ⌛\n */ const a = 1; // 🙂\n", 0),
    'ui/main/regex.js': ("const r = /[⧗\\u231b]/g;\nreturn /🙂/.test(s);\n", 0),
    'ui/main/division.js': ("const h = w / 2, g = '⧗', k = h / 3;\n", 1),
    'ui/main/quote-in-regex.js': ("const q = s.replace(/'/g, '');\nconst g = '⧗';\n", 1),
    'ui/main/template.js': ("const t = `a ${b ? { x: '⧗' }.x : `${c}⌛`} 🙂`;\nconst after = /⏳/;\n", 3),
    'ui/main/template-text.js': ("const t = `${a} // ⧗ /* `;\n", 1),
    'ui/main/undrawn.js': ("const isolate = '\\u2066' + name + '\\u2069';\n", 0),
    'ui/main/index.html': ('<!-- ⏳ --><p>&#x29D7; &#8987;</p><p title="🙂">x</p>\n', 3),
    'ui/main/styled.html': ('<style>/* ⧗ */ .a::before { content: "\\231B "; }</style>\n'
                            '<script type="module">// ⧗\nconst r = /⧗/; el(\'b\', \'🙂\');</script>\n', 2),
    'ui/main/test/page-files/page.html': ('<p>⧗</p>\n', 0),
    'ui/ask/ask.js': ("const mark = '⧗';\n", 1),
    'ui/shell/bridge.js': ("const mark = '⧗';\n", 1),
    'ui/net/wallet/asks.js': ("refuse('That isn’t a site ⧗');\n", 1),
    'resources/home/index.html': ('<h1>Home &hellip; ⧗</h1>\n', 1),
    'resources/brackenmoor/app.js': ("document.title = '⧗';\n", 1),
    'src/main/sites/names_server.cc': ('// ⏳ in a comment\nreturn "<p>Opening\\u29D7</p>" + std::string("\\xE2\\x8C\\x9B");\n', 2),
    'src/main/page/talk.js': ("said.textContent = 'Quorvel is asking you…';\n", 0),
    'src/main/app/raw.cc': ('const auto n = 1\'000; // it\'s ⏳\nauto p = R"(<a href="//x">⧗</a>)";\n', 1),
    'tools/elsewhere.js': ("const g = '⧗';\n", 0),
}

def fonts_self_test():
    """Overlapping fonts; a font that no listed package holds (one installed by hand) counts for nothing."""
    listing = '/usr/share/fonts/d/Sans.ttf\t20-7e a0-ff 2000-206f\n/usr/share/fonts/d/Math.ttf\t2026 2190-21ff\n/root/.fonts/Any.ttf\t29d7\n'
    ranges = ranges_of(listing, {'/usr/share/fonts/d/Sans.ttf', '/usr/share/fonts/d/Math.ttf'})
    got = [has_glyph(ranges, cp) for cp in (0x7e, 0x7f, 0xa0, 0x2026, 0x2030, 0x21b5, 0x2200, 0x29d7)]
    if got != [True, False, True, True, True, True, False, False]:
        print(f'fonts: {got}')
        return 1
    return 0


if __name__ == '__main__':
    if sys.argv[1:] == ['--self-test'] and fonts_self_test():
        sys.exit(1)
    sys.exit(checklib.main(violations, CASES, 'glyph'))
