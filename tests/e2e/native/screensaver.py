#!/usr/bin/python3
"""Prints the X screen saver's state on $DISPLAY: on, off, cycle or disabled."""
import ctypes
import ctypes.util
import sys


class XScreenSaverInfo(ctypes.Structure):
    _fields_ = [
        ("window", ctypes.c_ulong),
        ("state", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("til_or_since", ctypes.c_ulong),
        ("idle", ctypes.c_ulong),
        ("event_mask", ctypes.c_ulong),
    ]


STATES = {0: "off", 1: "on", 2: "cycle", 3: "disabled"}


def main():
    x11 = ctypes.CDLL("libX11.so.6")
    xss = ctypes.CDLL("libXss.so.1")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xss.XScreenSaverQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                               ctypes.POINTER(ctypes.c_int)]
    xss.XScreenSaverAllocInfo.restype = ctypes.POINTER(XScreenSaverInfo)
    xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                          ctypes.POINTER(XScreenSaverInfo)]
    display = x11.XOpenDisplay(None)
    if not display:
        print("screensaver: cannot open the display", file=sys.stderr)
        return 2
    event, error = ctypes.c_int(), ctypes.c_int()
    if not xss.XScreenSaverQueryExtension(display, ctypes.byref(event), ctypes.byref(error)):
        print("screensaver: no MIT-SCREEN-SAVER extension", file=sys.stderr)
        return 2
    info = xss.XScreenSaverAllocInfo()
    if not xss.XScreenSaverQueryInfo(display, x11.XDefaultRootWindow(display), info):
        print("screensaver: query failed", file=sys.stderr)
        return 2
    state = info.contents.state
    idle = info.contents.idle
    x11.XFree(info)
    x11.XCloseDisplay(display)
    print(STATES.get(state, str(state)), idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
