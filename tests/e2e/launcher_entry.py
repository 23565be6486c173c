#!/usr/bin/python3
"""What a dock sees of the program's count badge on the session bus (the interface
com.canonical.Unity.LauncherEntry), for the end-to-end tests. Needs python3-gi; run it with
Debian's /usr/bin/python3.

  launcher_entry.py listen [--as-dock]
      Says "ready" and its unique bus name on standard output once it is subscribed, then prints
      one JSON line for each "Update" signal that reaches it: {"sender", "destination" (null for a
      signal to every listener), "path", "signature", "app_uri", "properties"}.
      With --as-dock it then takes the bus name com.canonical.Unity before it says "ready", as a
      dock that starts does (Plank does so) to have the running programs announce their entries.
  launcher_entry.py query BUS_NAME OBJECT_PATH
      Calls "Query" on that object, as a dock that starts after the program does, and prints one
      JSON line {"signature", "entries": [{"app_uri", "properties"}, ...]}.

"properties" maps each key to [the value's D-Bus type, the value], so that a test sees the types
a dock reads ("x" for count, "b" for count-visible) as well as the values."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = "com.canonical.Unity.LauncherEntry"


def properties(variant):
    out = {}
    for i in range(variant.n_children()):
        entry = variant.get_child_value(i)
        key = entry.get_child_value(0).get_string()
        value = entry.get_child_value(1).get_variant()
        out[key] = [value.get_type_string(), value.unpack()]
    return out


def entry(variant):
    return {"app_uri": variant.get_child_value(0).get_string(), "properties": properties(variant.get_child_value(1))}


def listen(bus, as_dock):
    def on_message(conn, message, incoming):
        # A message filter, unlike a signal subscription, sees whom a signal was addressed to.
        if incoming and message.get_message_type() == Gio.DBusMessageType.SIGNAL \
                and message.get_interface() == INTERFACE and message.get_member() == "Update":
            params = message.get_body()
            print(json.dumps({"sender": message.get_sender(), "destination": message.get_destination(),
                              "path": message.get_path(), "signature": params.get_type_string(), **entry(params)}),
                  flush=True)
        return message

    bus.add_filter(on_message)
    # The subscription puts the match rule on the bus that brings signals to every listener.
    bus.signal_subscribe(None, INTERFACE, "Update", None, None, Gio.DBusSignalFlags.NONE, lambda *args: None)
    # The subscription's match rule goes to the bus ahead of this call: once it is answered, no
    # signal sent after "ready" can be missed.
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None, None,
                  Gio.DBusCallFlags.NONE, -1, None)
    if as_dock:
        # Flags 4: do not queue; the answer 1 means the name is ours.
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", ("com.canonical.Unity", 4)), None, Gio.DBusCallFlags.NONE, -1,
                              None).unpack()[0]
        if owned != 1:
            sys.exit(f"com.canonical.Unity is owned by someone else (RequestName answered {owned})")
    print("ready", bus.get_unique_name(), flush=True)
    GLib.MainLoop().run()


def query(bus, name, path):
    reply = bus.call_sync(name, path, INTERFACE, "Query", None, None, Gio.DBusCallFlags.NONE, 30000, None)
    entries = reply.get_child_value(0) if reply.n_children() == 1 else None
    listed = [entry(entries.get_child_value(i)) for i in range(entries.n_children())] \
        if entries is not None and entries.get_type_string() == "a(sa{sv})" else []
    print(json.dumps({"signature": reply.get_type_string(), "entries": listed}), flush=True)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if sys.argv[1:] in (["listen"], ["listen", "--as-dock"]):
        listen(bus, sys.argv[2:] == ["--as-dock"])
    elif sys.argv[1:2] == ["query"] and len(sys.argv) == 4:
        query(bus, sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
