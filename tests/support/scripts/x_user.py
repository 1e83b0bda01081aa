"""A user at an X display, for end-to-end tests of the desktop program: the
pointer and the keyboard through the XTEST extension, a file dropped on a
window with the XDND protocol (as a file manager drops one), and the close box
(WM_DELETE_WINDOW, as a window manager sends it). Needs python3-xlib.

Every wait here has a deadline.
"""
import time

from Xlib import X, XK, Xatom, display, protocol
from Xlib.ext import xtest


class XUser:
    def __init__(self, display_name):
        self.d = display.Display(display_name)
        if not self.d.has_extension("XTEST"):
            raise RuntimeError("the X server has no XTEST extension")
        self.root = self.d.screen().root

    def close(self):
        self.d.close()

    def atom(self, name):
        return self.d.intern_atom(name)

    # ---- pointer and keyboard ----------------------------------------------
    def move(self, x, y):
        xtest.fake_input(self.d, X.MotionNotify, x=int(x), y=int(y))
        self.d.sync()

    def click(self, x, y, button=1):
        self.move(x, y)
        time.sleep(0.05)
        xtest.fake_input(self.d, X.ButtonPress, button)
        self.d.sync()
        time.sleep(0.03)
        xtest.fake_input(self.d, X.ButtonRelease, button)
        self.d.sync()

    def click_rect(self, r, button=1):
        self.click(r["x"] + r["w"] // 2, r["y"] + r["h"] // 2, button)

    def double_click_rect(self, r):
        # Well within the toolkit's double-click interval (400 ms by default).
        x, y = r["x"] + r["w"] // 2, r["y"] + r["h"] // 2
        self.move(x, y)
        for _ in range(2):
            xtest.fake_input(self.d, X.ButtonPress, 1)
            self.d.sync()
            time.sleep(0.02)
            xtest.fake_input(self.d, X.ButtonRelease, 1)
            self.d.sync()
            time.sleep(0.05)

    def _keycode(self, keysym):
        code = self.d.keysym_to_keycode(keysym)
        if code == 0:
            raise RuntimeError("no key for keysym %#x on this display" % keysym)
        # Shift is needed when the unshifted key gives another symbol.
        return code, self.d.keycode_to_keysym(code, 0) != keysym

    def _press(self, code, modifiers=()):
        for m in modifiers:
            xtest.fake_input(self.d, X.KeyPress, m)
        xtest.fake_input(self.d, X.KeyPress, code)
        xtest.fake_input(self.d, X.KeyRelease, code)
        for m in reversed(modifiers):
            xtest.fake_input(self.d, X.KeyRelease, m)
        self.d.sync()
        time.sleep(0.01)

    def key(self, name, ctrl=False):
        """A named key (X keysym names: "Return", "Escape", "a"), with Control if asked."""
        keysym = XK.string_to_keysym(name)
        if keysym == 0:
            raise RuntimeError("unknown key name %r" % name)
        code, shift = self._keycode(keysym)
        mods = []
        if ctrl:
            mods.append(self._keycode(XK.XK_Control_L)[0])
        if shift:
            mods.append(self._keycode(XK.XK_Shift_L)[0])
        self._press(code, mods)

    def type_text(self, text):
        shift_code = self._keycode(XK.XK_Shift_L)[0]
        for ch in text:
            if not (0x20 <= ord(ch) < 0x7F):
                raise RuntimeError("only printable ASCII can be typed: %r" % ch)
            code, shift = self._keycode(ord(ch))  # Latin-1 keysyms are the code points
            self._press(code, [shift_code] if shift else [])

    # ---- windows ------------------------------------------------------------
    def window(self, wid):
        return self.d.create_resource_object("window", int(wid))

    def close_window(self, wid):
        """The close box: WM_DELETE_WINDOW, as a window manager sends it."""
        w = self.window(wid)
        ev = protocol.event.ClientMessage(
            window=w, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()

    # ---- drag and drop --------------------------------------------------------
    def drop_files(self, wid, x, y, paths, timeout=10.0):
        """Drops files on the top-level window wid at screen point (x, y), as a
        file manager's drag source does (XDND version 5, text/uri-list). True
        when the target accepted the drop and said it was finished."""
        target = self.window(wid)
        uri_list = self.atom("text/uri-list")
        targets = self.atom("TARGETS")
        selection = self.atom("XdndSelection")
        data = "".join("file://%s\r\n" % p for p in paths).encode()
        src = self.root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        src.set_selection_owner(selection, X.CurrentTime)
        self.d.flush()

        def send(kind, words):
            ev = protocol.event.ClientMessage(window=target, client_type=self.atom(kind), data=(32, words))
            target.send_event(ev, event_mask=X.NoEventMask)
            self.d.flush()

        def answer_selection(ev):
            prop = ev.property if ev.property != X.NONE else ev.target
            if ev.target == uri_list:
                ev.requestor.change_property(prop, uri_list, 8, data)
            elif ev.target == targets:
                ev.requestor.change_property(prop, Xatom.ATOM, 32, [uri_list, targets])
            else:
                prop = X.NONE
            note = protocol.event.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                                  target=ev.target, property=prop)
            ev.requestor.send_event(note)
            self.d.flush()

        def wait_message(kind, deadline):
            want = self.atom(kind)
            while time.monotonic() < deadline:
                while self.d.pending_events():
                    ev = self.d.next_event()
                    if ev.type == X.SelectionRequest:
                        answer_selection(ev)
                    elif ev.type == X.ClientMessage and ev.client_type == want:
                        return ev
                time.sleep(0.01)
            return None

        deadline = time.monotonic() + timeout
        try:
            self.move(x, y)
            send("XdndEnter", [src.id, 5 << 24, uri_list, 0, 0])
            send("XdndPosition", [src.id, 0, (int(x) << 16) | int(y), X.CurrentTime, self.atom("XdndActionCopy")])
            status = wait_message("XdndStatus", deadline)
            if status is None or not (status.data[1][1] & 1):
                send("XdndLeave", [src.id, 0, 0, 0, 0])
                return False
            send("XdndDrop", [src.id, 0, X.CurrentTime, 0, 0])
            finished = wait_message("XdndFinished", deadline)
            return finished is not None
        finally:
            src.destroy()
            self.d.flush()
