#!/usr/bin/python3
"""A stand-in for the org.freedesktop.ScreenSaver service that KDE and other desktops offer, on the
test's own session bus: answers Inhibit with a cookie of its own counting from 7 and UnInhibit
with nothing, and prints one JSON line per call (method, arguments, caller) on standard output.
"ready" once the name is owned."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""

next_cookie = 7


def say(record):
    print(json.dumps(record), flush=True)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global next_cookie
    args = list(parameters.unpack())
    say({"method": method, "args": args, "sender": sender, "path": path})
    if method == "Inhibit":
        invocation.return_value(GLib.Variant("(u)", (next_cookie,)))
        next_cookie += 1
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/ScreenSaver", info, on_call, None, None)


def main():
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver",
                     Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda connection, name: say({"ready": True}),
                     lambda connection, name: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
