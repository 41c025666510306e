#!/usr/bin/python3
"""A client of the reader station service for a line's test equipment.

    station_client.py [BUNDLE]

Shows the station's state and bundle, loads BUNDLE when given (opened here
and passed as a descriptor: the service reads what this program could open),
then prints each reader's changes and each record as the service writes it,
until interrupted. Needs python3-dbus and python3-gi; DBUS_SYSTEM_BUS_ADDRESS
names another bus."""

import json
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.pvseries.Station1"
PATH = "/org/pvseries/Station1"
IFACE = "org.pvseries.Station1"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    station = bus.get_object(NAME, PATH)
    props = dbus.Interface(station, "org.freedesktop.DBus.Properties")
    api = dbus.Interface(station, IFACE)

    name, sha, signer, firmware, bootloader, work_order = props.Get(IFACE, "Bundle")
    print(f"station {props.Get(IFACE, 'State')}: bundle {name} sha256 {sha[:12]} "
          f"firmware {firmware} bootloader {bootloader} work order {work_order or 'none'}")
    for port, label, serial, state, text, percent, *_ in api.Readers():
        print(f"  {port} {label} {serial}: {text}")

    if len(sys.argv) > 1:
        with open(sys.argv[1], "rb") as bundle:
            try:
                api.LoadBundle(dbus.types.UnixFd(bundle))
            except dbus.DBusException as e:
                sys.exit(f"{sys.argv[1]}: {e.get_dbus_name()}: {e.get_dbus_message()}")
        print(f"{sys.argv[1]}: taken once the turns in progress have ended")

    def reader_changed(port, state, percent):
        print(f"{port}: {state} {percent}%")

    def record_written(line):
        record = json.loads(line)
        print(f"record {record['port']} {record['serial']}: {record['result']}")

    api.connect_to_signal("ReaderChanged", reader_changed)
    api.connect_to_signal("RecordWritten", record_written)
    try:
        GLib.MainLoop().run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
