"""An X client that takes CLIPBOARD and never answers a request for it: it reads no event.
Prints "owner" once it holds the selection, then waits until it is killed.

    python3 silent_clipboard_owner.py      # DISPLAY names the server
"""

import ctypes
import ctypes.util
import os
import signal
import sys


def _xlib():
    xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                         ctypes.c_ulong]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


def clipboard_owner(display):
    """The window that owns CLIPBOARD on `display` now, 0 when nobody does."""
    xlib = _xlib()
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("нет дисплея " + display)
    try:
        return xlib.XGetSelectionOwner(dpy, xlib.XInternAtom(dpy, b"CLIPBOARD", 0))
    finally:
        xlib.XCloseDisplay(dpy)


def main():
    xlib = _xlib()
    dpy = xlib.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not dpy:
        sys.exit("no display")
    window = xlib.XCreateSimpleWindow(dpy, xlib.XDefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0)
    clipboard = xlib.XInternAtom(dpy, b"CLIPBOARD", 0)
    xlib.XSetSelectionOwner(dpy, clipboard, window, 0)  # CurrentTime
    xlib.XSync(dpy, 0)
    if xlib.XGetSelectionOwner(dpy, clipboard) != window:
        sys.exit("CLIPBOARD not taken")
    print("owner", flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
