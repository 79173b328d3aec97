#!/usr/bin/python3
"""Looks at and closes top-level windows on the test display, as a window manager would.

  xwindows.py list            one line a mapped top-level window: WIDTHxHEIGHT TITLE
  xwindows.py close W H       asks the mapped window of that inner size to close (WM_DELETE_WINDOW)
"""
import sys

from Xlib import X, display, protocol


def client_windows(d):
    # GTK's top-level windows carry WM_PROTOCOLS; walk the tree to find them.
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
            except Exception:
                continue
            if protocols and attrs.map_state == X.IsViewable:
                out.append(c)
            stack.append(c)
    return out


def main():
    d = display.Display()
    windows = client_windows(d)
    if sys.argv[1] == "list":
        for w in windows:
            g = w.get_geometry()
            print(f"{g.width}x{g.height} {w.get_wm_name() or ''}")
        return 0
    if sys.argv[1] == "close":
        want = (int(sys.argv[2]), int(sys.argv[3]))
        for w in windows:
            g = w.get_geometry()
            if (g.width, g.height) != want:
                continue
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(event)
            d.flush()
            return 0
        print("no such window", file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
