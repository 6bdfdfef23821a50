#!/usr/bin/python3
"""Drives native widgets through the accessibility tree for the end-to-end tests.

Says {"id": 0, "ok": true, "value": {"ready": true, ...}} once it reached the accessibility bus,
then reads one JSON request a line on stdin, {"id": n, "op": "...", ...}, and answers each with
one line {"id": n, "ok": true, "value": ...} or {"id": n, "ok": false, "error": "..."}. Widgets are
named by handles the driver hands out; a handle whose widget is gone gives an error, not a
crash. Every wait is bounded by the request's timeoutMs, every D-Bus call by the library's
timeout. Run by /usr/bin/python3: the Debian packages python3-pyatspi and python3-gi.
"""
import ctypes
import faulthandler
import json
import os
import signal
import sys
import time

# Every read asks the program itself: the library's cache is only kept current by events, and
# this driver takes in none (see quiet_events).
os.environ["ATSPI_NO_CACHE"] = "1"

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

# Each D-Bus call to a program; a program that does not answer in time is an error.
CALL_TIMEOUT_MS = 3000
# Bounds on one search: the web content under a shell window can be large.
MAX_NODES = 5000
MAX_DEPTH = 60
POLL_SECONDS = 0.05
# Roles whose children a search skips unless asked: the web page inside a shell window.
DEFAULT_SKIP = ("document web", "document frame")
MENU_ENTRY_ROLES = ("menu item", "check menu item", "radio menu item", "separator", "menu",
                    "tearoff menu item")
DIALOG_ROLES = ("alert", "dialog", "file chooser")
REPORTED_STATES = ("enabled", "sensitive", "checked", "showing", "visible", "focused", "focusable",
                   "active", "editable", "modal", "selected", "expanded", "armed", "indeterminate")


class Failure(Exception):
    pass


def quiet_events():
    """Drops the library's subscriptions to the programs' change signals. The library handles
    such a signal while it waits for the answer to a call, and its handler makes a call of its
    own, which deadlocks inside libdbus; with every read uncached the signals serve nothing.
    Answers the rules it could not drop."""
    atspi = ctypes.CDLL("libatspi.so.0")
    dbus = ctypes.CDLL("libdbus-1.so.3")
    atspi.atspi_get_a11y_bus.restype = ctypes.c_void_p
    dbus.dbus_bus_remove_match.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    dbus.dbus_error_init.argtypes = [ctypes.c_void_p]
    dbus.dbus_error_is_set.argtypes = [ctypes.c_void_p]
    dbus.dbus_error_free.argtypes = [ctypes.c_void_p]
    bus = atspi.atspi_get_a11y_bus()
    if not bus:
        return ["no accessibility bus"]
    rules = [("org.a11y.atspi.Cache", "AddAccessible"), ("org.a11y.atspi.Cache", "RemoveAccessible")]
    rules += [("org.a11y.atspi.Event.Object", member)
              for member in ("ChildrenChanged", "PropertyChange", "StateChanged")]
    failed = []
    error = ctypes.create_string_buffer(64)  # a DBusError, larger than libdbus's
    for interface, member in rules:
        rule = f"type='signal',interface='{interface}',member='{member}'"
        dbus.dbus_error_init(error)
        dbus.dbus_bus_remove_match(bus, rule.encode(), error)
        if dbus.dbus_error_is_set(error):
            failed.append(rule)
            dbus.dbus_error_free(error)
    return failed


def pump():
    """Lets the library take in what the bus sent (the registry's news of programs coming and
    going) without running a main loop of our own."""
    context = GLib.MainContext.default()
    for _ in range(1000):
        if not context.iteration(False):
            break


def norm_role(text):
    return text.replace("-", " ").replace("_", " ").lower()


class Driver:
    def __init__(self):
        self.handles = {}
        self.keys = {}  # widget -> handle; keeps each widget's wrapper (and id) alive
        self.next_handle = 1

    # --- handles and plain reads -------------------------------------------------------------

    def handle(self, acc):
        key = self.keys.get(id(acc))
        if key is None:
            key = self.next_handle
            self.next_handle += 1
            self.handles[key] = acc
            self.keys[id(acc)] = key
        return key

    def acc(self, handle):
        try:
            return self.handles[int(handle)]
        except (KeyError, TypeError, ValueError):
            raise Failure(f"no widget with handle {handle}")

    def apps(self):
        return self.children(pyatspi.Registry.getDesktop(0))

    def app_by_pid(self, pid):
        for app in self.apps():
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None

    def states(self, acc):
        present = set()
        for state in acc.getState().getStates():
            present.add(state.value_nick.replace("-", " "))
        return {name: name in present for name in REPORTED_STATES}

    def describe(self, acc):
        role = norm_role(acc.getRoleName())
        info = {
            "handle": self.handle(acc),
            "role": role,
            "name": acc.name or "",
            "description": acc.description or "",
            "states": self.states(acc),
            "childCount": acc.childCount,
        }
        try:
            info["pid"] = acc.get_process_id()
        except Exception:
            pass
        try:
            action = acc.queryAction()
            info["actions"] = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            info["actions"] = []
        except Exception:
            info["actions"] = []
        return info

    def children(self, acc):
        kids = []
        for i in range(acc.childCount):
            try:
                child = acc.getChildAtIndex(i)
            except Exception:
                continue
            if child is not None:
                kids.append(child)
        return kids

    # --- searching ----------------------------------------------------------------------------

    def root_of(self, req):
        if "handle" in req and req["handle"] is not None:
            return self.acc(req["handle"])
        if "pid" in req and req["pid"] is not None:
            app = self.app_by_pid(int(req["pid"]))
            if app is None:
                raise Failure(f"no application with pid {req['pid']} on the accessibility bus")
            return app
        if "app" in req and req["app"] is not None:
            for app in self.apps():
                if app.name == req["app"]:
                    return app
            raise Failure(f"no application named {req['app']!r}")
        return pyatspi.Registry.getDesktop(0)

    def matches(self, acc, req):
        if req.get("role") is not None and norm_role(acc.getRoleName()) != norm_role(req["role"]):
            return False
        if req.get("name") is not None and (acc.name or "") != req["name"]:
            return False
        wanted = req.get("states") or []
        if wanted:
            states = self.states(acc)
            if not all(states.get(norm_role(s), False) for s in wanted):
                return False
        return True

    def search(self, root, req, end=None):
        """Breadth first below root; bounded in nodes, depth and time, and blind to cycles (a
        program still building its tree may show a widget under two parents)."""
        skip = set(norm_role(r) for r in req.get("skipRoles") or DEFAULT_SKIP)
        found = []
        queue = [(root, 0)]
        seen = set()
        kept = []  # keeps ids unique while the search runs
        limit = int(req.get("limit", 1))
        while queue and len(seen) < MAX_NODES:
            if end is not None and time.monotonic() > end:
                break
            acc, depth = queue.pop(0)
            if id(acc) in seen:
                continue
            seen.add(id(acc))
            kept.append(acc)
            try:
                if acc is not root and self.matches(acc, req):
                    found.append(acc)
                    if len(found) >= limit:
                        break
                if depth >= MAX_DEPTH or norm_role(acc.getRoleName()) in skip:
                    continue
                queue.extend((child, depth + 1) for child in self.children(acc))
            except Exception:
                continue  # a widget that went away while we looked
        return found

    def wait(self, req, probe):
        """Calls probe(end) until it answers something true or the request's time is up."""
        timeout = float(req.get("timeoutMs", 5000)) / 1000.0
        end = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = probe(end)
                if value:
                    return value
            except Failure as error:
                last_error = error
            except Exception as error:  # a widget gone while we looked: look again
                last_error = Failure(f"{type(error).__name__}: {error}")
            if time.monotonic() >= end:
                raise Failure(str(last_error) if last_error else "timed out")
            time.sleep(POLL_SECONDS)
            pump()

    # --- operations ---------------------------------------------------------------------------

    def op_apps(self, req):
        listed = []
        for app in self.apps():
            try:
                listed.append({"handle": self.handle(app), "name": app.name or "",
                               "pid": app.get_process_id()})
            except Exception:
                continue
        return listed

    def op_find(self, req):
        what = f"{req.get('role')!r} named {req.get('name')!r}"

        def probe(end):
            root = self.root_of(req)
            found = self.search(root, req, end)
            if not found:
                raise Failure(f"no {what}")
            return [self.describe(acc) for acc in found]

        found = self.wait(req, probe)
        return found if req.get("limit", 1) != 1 else found[0]

    def op_info(self, req):
        acc = self.acc(req["handle"])
        try:
            return self.describe(acc)
        except Exception as error:
            raise Failure(f"widget {req['handle']} is gone: {error}")

    def op_children(self, req):
        return [self.describe(child) for child in self.children(self.root_of(req))]

    def op_tree(self, req):
        max_depth = int(req.get("depth", 6))
        count = [0]

        def walk(acc, depth):
            count[0] += 1
            node = {"role": norm_role(acc.getRoleName()), "name": acc.name or ""}
            if depth < max_depth and count[0] < 2000:
                node["children"] = [walk(child, depth + 1) for child in self.children(acc)]
            return node

        return walk(self.root_of(req), 0)

    def interface(self, req, query, lacking):
        """One of the widget's interfaces (queryText, queryAction, ...), or a plain error."""
        acc = self.acc(req["handle"])
        try:
            return getattr(acc, query)()
        except NotImplementedError:
            raise Failure(f"widget {req['handle']} {lacking}")

    def op_text(self, req):
        return self.interface(req, "queryText", "has no text").getText(0, -1)

    def op_set_text(self, req):
        editable = self.interface(req, "queryEditableText", "is not an editable text")
        if not editable.setTextContents(str(req["text"])):
            raise Failure("the widget refused the text")
        return self.op_text(req)

    def op_focus(self, req):
        return bool(self.interface(req, "queryComponent", "cannot take focus").grabFocus())

    def op_extents(self, req):
        component = self.interface(req, "queryComponent", "has no place on the screen")
        box = component.getExtents(pyatspi.DESKTOP_COORDS)
        return {"x": box.x, "y": box.y, "width": box.width, "height": box.height}

    def op_action(self, req):
        action = self.interface(req, "queryAction", "has no actions")
        names = [action.getName(i) for i in range(action.nActions)]
        wanted = req.get("action", 0)
        if isinstance(wanted, str):
            if wanted not in names:
                raise Failure(f"no action {wanted!r} (has {names})")
            index = names.index(wanted)
        else:
            index = int(wanted)
            if not 0 <= index < len(names):
                raise Failure(f"no action {index} (has {names})")
        return self.do_action(action, index)

    def do_action(self, action, index):
        # The program answers before it acts, so a handler that opens a modal loop does not
        # hold this call; the program is deaf to AT-SPI until that loop ends, though.
        return {"done": bool(action.doAction(index))}

    def menu_entries(self, menu, depth):
        entries = []
        for child in self.children(menu):
            role = norm_role(child.getRoleName())
            if role not in MENU_ENTRY_ROLES:
                continue
            states = self.states(child)
            entry = {"handle": self.handle(child), "role": role, "name": child.name or "",
                     "enabled": states["enabled"] and states["sensitive"],
                     "checked": states["checked"], "showing": states["showing"],
                     "visible": states["visible"], "states": states}
            if role == "menu" and depth < 4:
                entry["entries"] = self.menu_entries(child, depth + 1)
            entries.append(entry)
        return entries

    def op_menus(self, req):
        def probe(end):
            root = self.root_of(req)
            if norm_role(root.getRoleName()) != "menu bar":
                bars = self.search(root, {"role": "menu bar", "limit": 1}, end)
                if not bars:
                    raise Failure("no menu bar")
                root = bars[0]
            return [self.describe(root), root]

        bar_info, bar = self.wait(req, probe)
        menus = []
        for menu in self.children(bar):
            states = self.states(menu)
            menus.append({"handle": self.handle(menu), "role": norm_role(menu.getRoleName()),
                          "name": menu.name or "",
                          "enabled": states["enabled"] and states["sensitive"],
                          "showing": states["showing"], "states": states,
                          "entries": self.menu_entries(menu, 1)})
        return {"bar": bar_info, "menus": menus}

    def dialog_info(self, acc):
        info = self.describe(acc)
        labels = self.search(acc, {"role": "label", "limit": 100})
        info["texts"] = [label.name for label in labels if label.name]
        buttons = self.search(acc, {"role": "push button", "limit": 100})
        info["buttons"] = [{"handle": self.handle(b), "name": b.name or "",
                            "enabled": self.states(b)["enabled"],
                            "showing": self.states(b)["showing"]} for b in buttons]
        return info

    def op_dialogs(self, req):
        minimum = int(req.get("count", 1))

        def probe(end):
            root = self.root_of(req)
            found = []
            for child in self.children(root):
                try:  # a dialog just closed may still be listed, its widgets gone
                    if (norm_role(child.getRoleName()) in DIALOG_ROLES
                            and self.states(child)["showing"]):
                        found.append(self.dialog_info(child))
                except Exception:
                    continue
            if len(found) < minimum:
                raise Failure(f"{len(found)} dialogs showing, wanted {minimum}")
            return found

        if minimum == 0:
            return probe(None)
        return self.wait(req, probe)

    def op_press(self, req):
        def probe(end):
            buttons = self.search(self.root_of(req), {"role": "push button", "name": req["name"],
                                                       "states": ["showing"], "limit": 1}, end)
            if not buttons:
                raise Failure(f"no button {req['name']!r} showing")
            return buttons[0]

        button = self.wait(req, probe)
        return self.do_action(button.queryAction(), 0)


TRACE = os.environ.get("VELM_ATSPI_TRACE") == "1"


def main():
    faulthandler.register(signal.SIGUSR1)  # kill -USR1 shows where a stuck driver waits
    Atspi.set_timeout(CALL_TIMEOUT_MS, -1)
    pyatspi.Registry.getDesktop(0)  # connects to the accessibility bus
    loud = quiet_events()
    driver = Driver()
    out = sys.stdout
    out.write(json.dumps({"id": 0, "ok": True, "value": {"ready": True, "loudRules": loud}}) + "\n")
    out.flush()
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        line = line.strip()
        if TRACE:
            print(f"atspi: <- {line[:200]}", file=sys.stderr, flush=True)
        if not line:
            continue
        request_id = None
        try:
            req = json.loads(line)
            request_id = req.get("id")
            handler = getattr(driver, "op_" + str(req.get("op")), None)
            pump()
            if handler is None:
                raise Failure(f"unknown op {req.get('op')!r}")
            answer = {"id": request_id, "ok": True, "value": handler(req)}
        except Failure as error:
            answer = {"id": request_id, "ok": False, "error": str(error)}
        except Exception as error:  # a D-Bus error or a widget gone: the caller decides
            answer = {"id": request_id, "ok": False, "error": f"{type(error).__name__}: {error}"}
        if TRACE:
            print(f"atspi: {line[:200]} -> {json.dumps(answer)[:300]}", file=sys.stderr, flush=True)
        out.write(json.dumps(answer) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
