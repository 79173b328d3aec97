#!/usr/bin/python3
"""Looks at and closes top-level windows on the test display, as a window manager would.

  xwindows.py list PID          one line a mapped top-level window of that process: WIDTHxHEIGHT TITLE
  xwindows.py ids PID           one line a mapped top-level window of that process: its id, in hex
  xwindows.py close PID [W H]  asks its mapped windows (of that inner size) to close (WM_DELETE_WINDOW)
  xwindows.py iconify PID      minimises its mapped windows: unmaps them and marks them iconic
  xwindows.py clipboard         the text the CLIPBOARD selection's owner gives (nothing when none)
  xwindows.py id PID W H        the id (hex) of its mapped window of that inner size
  xwindows.py keys PID W H KEY...  focuses that window and types the keys (X keysym names,
                                a "+" between a modifier and a key: Shift_L+Tab) as a keyboard would
  xwindows.py click PID W H X Y  clicks with the mouse at X Y inside that window
  xwindows.py typing PID W H X Y  a person typing in a window of their own, Return held down
                                now and then, when that window of the application comes up: it
                                gets the focus as a window manager gives it, and what was in
                                flight lands in it at once (the held Return's repeats and
                                release, more typing, a click at X Y). Prints "typing" once it
                                types and "arrived" after.

Other tests' windows on the same display come and go meanwhile; they are skipped.
"""
import sys
import time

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


def press(d, keysym, down=True):
    xtest.fake_input(d, X.KeyPress if down else X.KeyRelease, d.keysym_to_keycode(XK.string_to_keysym(keysym)))


def typing(d, pid, want, x, y):
    own = d.screen().root.create_window(0, 0, 300, 80, 0, X.CopyFromParent, event_mask=X.FocusChangeMask)
    own.set_wm_name("Typing")
    own.map()
    d.sync()
    own.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    print("typing", flush=True)
    give_up = time.monotonic() + 60
    while time.monotonic() < give_up:
        for key in ("a", "space"):
            press(d, key)
            press(d, key, False)
        press(d, "Return")
        d.sync()
        found = [w for w, g, title in client_windows(d, pid) if (g.width, g.height) == want]
        if not found:
            press(d, "Return", False)
            d.sync()
            continue
        # It came while Return was down: the focus goes to it, and what the keyboard does next
        # goes there as one burst: the held key's repeats and its release, then typing on.
        found[0].set_input_focus(X.RevertToParent, X.CurrentTime)
        for _ in range(3):
            press(d, "Return")
        press(d, "Return", False)
        for key in ("h", "space", "Return", "space", "Tab", "space", "Return"):
            press(d, key)
            press(d, key, False)
        d.sync()
        click(d, found[0], x, y, focus=False)
        print("arrived", flush=True)
        return 0
    press(d, "Return", False)
    d.sync()
    print("the window never came", file=sys.stderr)
    return 1


def click(d, window, x, y, focus=True):
    at = d.screen().root.translate_coords(window, x, y)
    if focus:
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
    xtest.fake_input(d, X.MotionNotify, x=at.x, y=at.y)
    xtest.fake_input(d, X.ButtonPress, 1)
    xtest.fake_input(d, X.ButtonRelease, 1)
    d.sync()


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
    if sys.argv[1] == "typing":
        return typing(d, int(sys.argv[2]), (int(sys.argv[3]), int(sys.argv[4])), int(sys.argv[5]), int(sys.argv[6]))
    if sys.argv[1] in ("id", "keys", "click"):
        want = (int(sys.argv[3]), int(sys.argv[4]))
        found = [w for w, g, title in windows if (g.width, g.height) == want]
        if not found:
            print("no such window", file=sys.stderr)
            return 1
        if sys.argv[1] == "id":
            print(hex(found[0].id))
            return 0
        if sys.argv[1] == "click":
            click(d, found[0], int(sys.argv[5]), int(sys.argv[6]))
            return 0
        found[0].set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        keysyms = [[XK.string_to_keysym(k) for k in key.split("+")] for key in sys.argv[5:]]
        if any(sym == X.NoSymbol for syms in keysyms for sym in syms):
            print("not a key name: " + " ".join(sys.argv[5:]), file=sys.stderr)
            return 2
        for syms in keysyms:
            codes = [d.keysym_to_keycode(sym) for sym in syms]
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
