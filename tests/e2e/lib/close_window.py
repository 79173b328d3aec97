#!/usr/bin/python3
"""Asks a window to close the way a window manager does (WM_DELETE_WINDOW).

usage: close_window.py PID TITLE
Sends the request to every viewable top-level window of process PID titled TITLE and
prints how many were asked; exits 1 when there was none.
"""
import sys

from Xlib import X, display, protocol


def main():
    pid, title = int(sys.argv[1]), sys.argv[2]
    d = display.Display()
    root = d.screen().root
    wm_pid = d.intern_atom('_NET_WM_PID')
    protocols = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    asked = 0
    for w in root.query_tree().children:
        try:
            if w.get_attributes().map_state != X.IsViewable:
                continue
            prop = w.get_full_property(wm_pid, X.AnyPropertyType)
            if not prop or prop.value[0] != pid or w.get_wm_name() != title:
                continue
        except Exception:
            continue
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event, event_mask=X.NoEventMask)
        asked += 1
    d.flush()
    print(asked)
    sys.exit(0 if asked else 1)


if __name__ == '__main__':
    main()
