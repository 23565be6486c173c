#!/usr/bin/python3
"""A small window that offers a link for dragging, as another program (a browser's address bar, a
mail reader) does: text/uri-list, _NETSCAPE_URL and text/plain. For the end-to-end tests; needs
python3-gi and gir1.2-gtk-3.0, so run it with Debian's /usr/bin/python3. Its argument is the link.

Prints one line on standard output for each event, for the test to wait on:
  "ready"        the window is shown (its title is "drag source");
  "get TARGET"   a window under the pointer asked for the link in that form (a web view asks as
                 soon as a drag enters it, and again on the drop);
  "end DROPPED"  the drag ended; DROPPED is "yes" when the target took the drop.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

LINK = sys.argv[1]
URI_LIST, NETSCAPE_URL, TEXT = range(3)


def say(*words):
    print(*words, flush=True)


def on_get(_widget, _context, data, info, _time):
    if info == URI_LIST:
        data.set_uris([LINK])
    elif info == NETSCAPE_URL:
        data.set(data.get_target(), 8, f"{LINK}\n{LINK}".encode())
    else:
        data.set_text(LINK, -1)
    say("get", data.get_target().name())


def on_end(_widget, context):
    say("end", "yes" if Gdk.drag_drop_succeeded(context) else "no")


window = Gtk.Window(title="drag source")
window.set_default_size(240, 160)
handle = Gtk.EventBox()
handle.add(Gtk.Label(label=LINK))
window.add(handle)
handle.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                       [Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST),
                        Gtk.TargetEntry.new("_NETSCAPE_URL", 0, NETSCAPE_URL),
                        Gtk.TargetEntry.new("text/plain", 0, TEXT)],
                       Gdk.DragAction.COPY | Gdk.DragAction.LINK)
handle.connect("drag-data-get", on_get)
handle.connect("drag-end", on_end)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: say("ready"))
window.show_all()
Gtk.main()
