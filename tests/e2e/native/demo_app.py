#!/usr/bin/python3
"""A small GTK 3 program the harness's own tests drive: a window with a menu bar, a button that
shows a message box, one that asks in a modal loop and one that shows a save dialog. Prints one JSON line per thing that
happened, so a test can see what a person's clicks did."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def report(**event):
    print(json.dumps(event), flush=True)


def on_message(_button, window):
    dialog = Gtk.MessageDialog(transient_for=window, modal=True,
                               message_type=Gtk.MessageType.ERROR,
                               buttons=Gtk.ButtonsType.NONE, text="The download failed.")
    dialog.format_secondary_text("The connection was cut.")
    dialog.add_buttons("_Retry", 1, "_Close", Gtk.ResponseType.CLOSE)

    def answered(box, response):
        report(event="message", response=int(response))
        box.destroy()

    dialog.connect("response", answered)
    dialog.show_all()


def on_ask(_button, window):
    # As the shell asks: a nested main loop, so the click that opened it returns only later.
    dialog = Gtk.MessageDialog(transient_for=window, modal=True,
                               message_type=Gtk.MessageType.QUESTION,
                               buttons=Gtk.ButtonsType.NONE, text="Replace the file?")
    dialog.add_buttons("_Keep", 2, "_Replace", 3)
    response = dialog.run()
    dialog.destroy()
    report(event="asked", response=int(response))


def on_save(_button, window, folder):
    dialog = Gtk.FileChooserDialog(title="Save File", transient_for=window, modal=True,
                                   action=Gtk.FileChooserAction.SAVE)
    dialog.add_buttons("_Cancel", Gtk.ResponseType.CANCEL, "_Save", Gtk.ResponseType.ACCEPT)
    dialog.set_do_overwrite_confirmation(True)
    dialog.set_current_folder(folder)
    dialog.set_current_name("report.txt")

    def answered(chooser, response):
        path = chooser.get_filename() if response == Gtk.ResponseType.ACCEPT else None
        report(event="save", accepted=response == Gtk.ResponseType.ACCEPT, path=path)
        chooser.destroy()

    dialog.connect("response", answered)
    dialog.show_all()


def menu_bar():
    bar = Gtk.MenuBar()
    file_item = Gtk.MenuItem.new_with_mnemonic("_File")
    menu = Gtk.Menu()
    quit_item = Gtk.MenuItem.new_with_label("Quit")
    quit_item.connect("activate", lambda *_: (report(event="quit"), Gtk.main_quit()))
    disabled = Gtk.MenuItem.new_with_label("Unavailable")
    disabled.set_sensitive(False)
    menu.append(disabled)
    menu.append(Gtk.SeparatorMenuItem())
    menu.append(quit_item)
    file_item.set_submenu(menu)
    bar.append(file_item)

    view_item = Gtk.MenuItem.new_with_mnemonic("_View")
    view = Gtk.Menu()
    full = Gtk.CheckMenuItem.new_with_label("Full Screen")
    full.set_active(True)
    full.connect("toggled", lambda item: report(event="toggled", active=item.get_active()))
    view.append(full)
    view_item.set_submenu(view)
    bar.append(view_item)
    return bar


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/tmp"
    window = Gtk.Window(title="Harness Demo")
    window.set_default_size(400, 200)
    window.connect("destroy", Gtk.main_quit)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.pack_start(menu_bar(), False, False, 0)
    message = Gtk.Button(label="Show Message")
    message.connect("clicked", on_message, window)
    ask = Gtk.Button(label="Ask")
    ask.connect("clicked", on_ask, window)
    save = Gtk.Button(label="Save As")
    save.connect("clicked", on_save, window, folder)
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: report(event="typed", text=e.get_text()))
    box.pack_start(message, False, False, 0)
    box.pack_start(ask, False, False, 0)
    box.pack_start(save, False, False, 0)
    box.pack_start(entry, False, False, 0)
    window.add(box)
    window.connect("key-press-event",
                   lambda _w, key: report(event="key", key=Gtk.accelerator_name(key.keyval, 0)))
    window.show_all()
    report(event="ready")
    Gtk.main()


if __name__ == "__main__":
    main()
