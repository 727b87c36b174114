#!/usr/bin/env python3
"""A small stand-in for systemd's manager on a private bus, for the service-manager tests.

Usage: fake_systemd.py BUS_ADDRESS READY_FILE
One unit, kestovane.service, starts active. StopUnit makes it deactivating for two property
reads, then inactive; StartUnit makes it activating for two reads, then active. Any other unit
loads as not-found.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
ROOT = "/org/freedesktop/systemd1"


class Unit(dbus.service.Object):
    def __init__(self, bus, path, load_state):
        super().__init__(bus, path)
        self.load_state = load_state
        self.active_state = "active"
        self.pending = []  # states still to show before the next

    def settle(self, passing, final):
        self.active_state = passing
        self.pending = [passing, final]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "LoadState":
            return dbus.String(self.load_state, variant_level=1)
        if name == "ActiveState":
            state = self.active_state
            if self.pending:
                self.active_state = self.pending.pop(0)
            return dbus.String(state, variant_level=1)
        raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownProperty", name)


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.units = {}

    def unit(self, name):
        if name not in self.units:
            path = ROOT + "/unit/" + "".join(c if c.isalnum() else "_%02x" % ord(c) for c in name)
            self.units[name] = Unit(self.bus, path, "loaded" if name == "kestovane.service" else "not-found")
        return self.units[name]

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        return dbus.ObjectPath(self.unit(name).__dbus_object_path__)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.unit(name).settle("deactivating", "inactive")
        return dbus.ObjectPath(ROOT + "/job/1")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.unit(name).settle("activating", "active")
        return dbus.ObjectPath(ROOT + "/job/2")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    _name = dbus.service.BusName("org.freedesktop.systemd1", bus)
    _manager = Manager(bus)
    with open(sys.argv[2], "w") as ready:
        ready.write("ready")
    GLib.MainLoop().run()


main()
