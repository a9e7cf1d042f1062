#!/usr/bin/python3
"""Stand-ins for the desktop's session-bus services, for whole-program tests:
a StatusNotifierWatcher, a tray host, and a notification daemon that records
every notification it receives, one JSON line each, in the file given as the
first argument. Prints "ready" when its names are owned.

--serve=LIST picks what this process serves, from "notifications",
"watcher" and "host" (default: all three; --no-watcher: notifications only).
A host served beside the watcher is registered with it directly; a host on
its own registers with the watcher on the bus and draws the tray's icons in
a small window (for screenshots), so that a test can start and end the
watcher and the host separately."""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = sys.argv[1]
SERVE = {"notifications", "watcher", "host"}
for arg in sys.argv[2:]:
    if arg == "--no-watcher":
        SERVE = {"notifications"}
    elif arg.startswith("--serve="):
        SERVE = set(arg.split("=", 1)[1].split(","))

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def record(entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, own_host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.hosts = {"(this process)"} if own_host else set()

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if service.startswith(":") or "." in service and not service.startswith("/") else sender
        path = service if service.startswith("/") else "/StatusNotifierItem"
        item = f"{name}{path}"
        if item not in self.items:
            self.items.append(item)
            self.bus.watch_name_owner(name, lambda owner, item=item: owner or self.drop_item(item))
        record({"tray_item": name, "path": path})
        self.StatusNotifierItemRegistered(item)

    def drop_item(self, item):
        if item in self.items:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        if sender in self.hosts:
            return
        self.hosts.add(sender)
        self.bus.watch_name_owner(sender, lambda owner, host=sender: owner or self.drop_host(host))
        record({"tray_host": "registered"})
        self.StatusNotifierHostRegistered()

    def drop_host(self, host):
        if host in self.hosts:
            self.hosts.discard(host)
            record({"tray_host": "unregistered"})
            self.StatusNotifierHostUnregistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
            "ProtocolVersion": dbus.Int32(0),
        }


class Host:
    """A tray host of its own: registers with the watcher and draws each
    item's icon (its IconThemePath and IconName) in a row of a small window
    at the screen's top right corner."""

    def __init__(self, bus):
        import gi
        gi.require_version("Gtk", "3.0")
        from gi.repository import Gtk
        self.Gtk = Gtk
        self.bus = bus
        self.name = dbus.service.BusName(f"org.kde.StatusNotifierHost-{os.getpid()}-1", bus)
        self.items = []
        self.window = Gtk.Window(title="tray-host")
        self.window.set_type_hint(1)  # a dock: never takes the focus
        self.window.set_accept_focus(False)
        self.window.set_decorated(False)
        self.box = Gtk.Box(spacing=8)
        self.box.set_border_width(6)
        self.window.add(self.box)
        watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
        bus.add_signal_receiver(self.add, "StatusNotifierItemRegistered", WATCHER)
        bus.add_signal_receiver(self.remove, "StatusNotifierItemUnregistered", WATCHER)
        bus.add_signal_receiver(lambda *a: self.draw(), "NewIcon", ITEM)
        dbus.Interface(watcher, WATCHER).RegisterStatusNotifierHost(self.name.get_name())
        for item in dbus.Interface(watcher, dbus.PROPERTIES_IFACE).Get(WATCHER, "RegisteredStatusNotifierItems"):
            self.add(item)
        self.draw()

    def add(self, item):
        if item not in self.items:
            self.items.append(str(item))
        self.draw()

    def remove(self, item):
        if item in self.items:
            self.items.remove(item)
        self.draw()

    def draw(self):
        from gi.repository import GdkPixbuf
        for child in self.box.get_children():
            self.box.remove(child)
        for item in self.items:
            name, path = item.split("/", 1)
            try:
                props = dbus.Interface(self.bus.get_object(name, "/" + path), dbus.PROPERTIES_IFACE)
                folder = str(props.Get(ITEM, "IconThemePath"))
                icon = str(props.Get(ITEM, "IconName"))
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(f"{folder}/{icon}.png")
            except Exception:
                continue
            self.box.pack_start(self.Gtk.Image.new_from_pixbuf(pixbuf), False, False, 0)
        self.window.show_all()
        width, _ = self.window.get_size()
        self.window.move(self.window.get_screen().get_root_window().get_width() - width - 8, 8)


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        record({"app": str(app), "title": str(summary), "body": str(body)})
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "harbrine-tests", "1.0", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, nid):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
keep = []
if "notifications" in SERVE:
    keep += [Notifications(bus), dbus.service.BusName("org.freedesktop.Notifications", bus)]
if "watcher" in SERVE:
    keep += [Watcher(bus, own_host="host" in SERVE), dbus.service.BusName(WATCHER, bus)]
elif "host" in SERVE:
    keep.append(Host(bus))
print("ready", flush=True)
GLib.MainLoop().run()
