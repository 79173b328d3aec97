#!/usr/bin/python3
"""Looks at and closes top-level windows on the test display, as a window manager would.

  xwindows.py list PID          one line a mapped top-level window of that process: WIDTHxHEIGHT TITLE
  xwindows.py ids PID           one line a mapped top-level window of that process: its id, in hex
  xwindows.py close PID [W H]  asks its mapped windows (of that inner size) to close (WM_DELETE_WINDOW)
  xwindows.py iconify PID      minimises its mapped windows: unmaps them and marks them iconic
  xwindows.py clipboard         the text the CLIPBOARD selection's owner gives (nothing when none)
  xwindows.py id PID W H        the id (hex) of its mapped window of that inner size
  xwindows.py keys PID W H KEY...  focuses that window and types the keys (X keysym names,
                                a "+" between a modifier and a key: Shift+Tab) as a keyboard would

Other tests' windows on the same display come and go meanwhile; they are skipped.
"""
import sys

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest


def client_windows(d, pid):
    # GTK's top-level windows carry WM_PROTOCOLS and _NET_WM_PID; walk the tree to find them.
    pid_atom = d.intern_atom("_NET_WM_PID")
    out = []
    stack = [d.screen().root]
    while stack:
        w = stack.pop()
        try:
            children = w.query_tree().children
        except Exception:
            continue
        for c in children:
            try:
                attrs = c.get_attributes()
                protocols = c.get_wm_protocols()
                owner = c.get_full_property(pid_atom, X.AnyPropertyType)
                geometry = c.get_geometry()
                title = c.get_wm_name() or ""
            except Exception:
                continue
            if protocols and attrs.map_state == X.IsViewable and owner and owner.value[0] == pid:
                out.append((c, geometry, title))
            stack.append(c)
    return out


def clipboard(d):
    # Asks the selection's owner to write it as UTF-8 text into a property of a window of ours.
    w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    board, utf8, prop = (d.intern_atom(n) for n in ("CLIPBOARD", "UTF8_STRING", "QUORVEL_CLIP"))
    if d.get_selection_owner(board) == X.NONE:
        return 0
    w.convert_selection(board, utf8, prop, X.CurrentTime)
    while True:
        e = d.next_event()
        if e.type == X.SelectionNotify and e.requestor == w:
            break
    if e.property == X.NONE:
        return 0
    got = w.get_full_property(prop, X.AnyPropertyType)
    if got is not None:
        value = got.value
        sys.stdout.write(value.decode("utf-8") if isinstance(value, bytes) else str(value))
    return 0


def main():
    d = display.Display()
    if sys.argv[1] == "clipboard":
        return clipboard(d)
    windows = client_windows(d, int(sys.argv[2]))
    if sys.argv[1] == "list":
        for w, g, title in windows:
            print(f"{g.width}x{g.height} {title}")
        return 0
    if sys.argv[1] == "ids":
        for w, g, title in windows:
            print(hex(w.id))
        return 0
    if sys.argv[1] in ("id", "keys"):
        want = (int(sys.argv[3]), int(sys.argv[4]))
        found = [w for w, g, title in windows if (g.width, g.height) == want]
        if not found:
            print("no such window", file=sys.stderr)
            return 1
        if sys.argv[1] == "id":
            print(hex(found[0].id))
            return 0
        found[0].set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        for key in sys.argv[5:]:
            codes = [d.keysym_to_keycode(XK.string_to_keysym(k)) for k in key.split("+")]
            for c in codes:
                xtest.fake_input(d, X.KeyPress, c)
            for c in reversed(codes):
                xtest.fake_input(d, X.KeyRelease, c)
            d.sync()
        return 0
    if sys.argv[1] == "iconify":
        # What a window manager does for a minimise: the client's window leaves the screen
        # and its WM_STATE says iconic; the client learns it from the unmap.
        wm_state = d.intern_atom("WM_STATE")
        for w, g, title in windows:
            w.change_property(wm_state, wm_state, 32, [3, X.NONE])
            w.unmap()
        d.sync()
        if not windows:
            print("no such window", file=sys.stderr)
        return 0 if windows else 1
    if sys.argv[1] == "close":
        want = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else None
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        asked = 0
        for w, g, title in windows:
            if want and (g.width, g.height) != want:
                continue
            event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(event, event_mask=X.NoEventMask)
            asked += 1
        # A round trip, not just a flush: the server drops the requests of a client that has
        # hung up before it read them, and a loaded server may read them late.
        d.sync()
        if not asked:
            print("no such window", file=sys.stderr)
        return 0 if asked else 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
