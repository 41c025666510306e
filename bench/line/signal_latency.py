#!/usr/bin/python3
"""The station service's arrival-to-signal latency, as a client sees it.

    signal_latency.py BUS_ADDRESS CONTROL_FIFO [ARRIVALS [REPORT]]

Waits for the service on the bus at BUS_ADDRESS, then pulls and plugs reader
0 of pvreader-sim through CONTROL_FIFO ARRIVALS times (default 10). Each time
the moment the plug is asked is set against the moment this client receives
the ReaderChanged signal of the reader's arrival. Prints the median and the
worst in milliseconds; with the service's REPORT, also how much of it passed
before the turn started (the record's start), the rest being the signal's
way from the station to the client."""

import datetime
import json
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.pvseries.Station1"
PATH = "/org/pvseries/Station1"
IFACE = "org.pvseries.Station1"
BUSY = ("queued", "identifying", "updating", "restarting", "verifying")


def main():
    address, control = sys.argv[1], sys.argv[2]
    arrivals = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    report = sys.argv[4] if len(sys.argv) > 4 else None
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    deadline = time.monotonic() + 60
    while not bus.name_has_owner(NAME):
        if time.monotonic() > deadline:
            sys.exit("signal_latency: the station service did not come")
        time.sleep(0.05)
    loop = GLib.MainLoop()
    state = {"phase": "settle", "asked": 0.0, "wall": 0.0, "latencies": [], "starts": []}

    def send(what):
        with open(control, "w") as fifo:
            fifo.write(what + "\n")

    def next_arrival():
        state["phase"] = "pulled"
        send("unplug 0")
        return False

    def plug():
        state["phase"] = "plugged"
        state["asked"] = time.monotonic()
        state["wall"] = time.time()
        send("plug 0")
        return False

    def changed(port, word, percent):
        phase = state["phase"]
        if phase == "pulled" and word == "waiting":
            state["phase"] = "plugging"
            # The simulator's removal settles first, as a hand takes a
            # moment between pulling a reader and plugging one.
            GLib.timeout_add(200, plug)
        elif phase == "plugged" and word in BUSY:
            state["latencies"].append((time.monotonic() - state["asked"]) * 1000)
            state["phase"] = "turn"
        elif phase in ("settle", "turn") and word not in BUSY and word != "waiting":
            if phase == "turn" and report:
                with open(report) as lines:
                    start = json.loads(lines.readlines()[-1])["start"]
                started = datetime.datetime.fromisoformat(start).timestamp()
                state["starts"].append((started - state["wall"]) * 1000)
            if len(state["latencies"]) >= arrivals:
                loop.quit()
            else:
                GLib.idle_add(next_arrival)

    bus.add_signal_receiver(changed, "ReaderChanged", IFACE, NAME, PATH)
    station = bus.get_object(NAME, PATH)
    readers = dbus.Interface(station, IFACE).Readers()
    if readers and readers[0][3] not in BUSY and readers[0][3] != "waiting":
        GLib.idle_add(next_arrival)
    GLib.timeout_add_seconds(300, loop.quit)
    loop.run()
    got = sorted(state["latencies"])
    if len(got) < arrivals:
        sys.exit(f"signal_latency: {len(got)} of {arrivals} arrivals seen")
    print(f"station arrival to ReaderChanged over {len(got)} arrivals: "
          f"median {got[(len(got) - 1) // 2]:.1f} ms, worst {got[-1]:.1f} ms")
    if state["starts"]:
        starts = sorted(state["starts"])
        print(f"  of which arrival to the turn's start: median {starts[(len(starts) - 1) // 2]:.1f} ms, "
              f"worst {starts[-1]:.1f} ms")


if __name__ == "__main__":
    main()
