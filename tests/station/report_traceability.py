#!/usr/bin/env python3
"""pvreader report's traceability views over real records, end to end.

    report_traceability.py PVREADER_SIM PVREADER [WITH_JOURNALD]

A bundle for work order WO-1742 lists five serials. Under pvreader-sim one
station updates three of them, refuses a fourth as a downgrade, and never
sees the fifth; another station's file holds a record of a serial outside
the list under that work order (the interlock itself refuses such a write,
so that record is written as the other station would have). report
--work-order gives exactly those six states and exit 3, from the JSON Lines
files and from the journal alike; once the fifth reader is updated, exit 0.
report --serial lists one reader's records across two stations oldest
first, and the CSV of each view reads back through Python's csv module as
the same rows as its JSON.

With WITH_JOURNALD (scripts/with-journald) the test runs itself again beside
a journald of its own, so the journal holds exactly the records written
here. Where that journald cannot be had, the journal's half is skipped and
said so.
"""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from release import write_release  # noqa: E402

SIM, PVREADER = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(args, cwd, env=None):
    # Bytes, so that CRLF line ends stay as they were written.
    done = subprocess.run(args, cwd=cwd, capture_output=True, env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode(errors="replace")


def reader(serial, firmware="FW31484-01-02", boot="FW31479-01-02"):
    return ["--product", "0x0047", "--firmware", firmware, "--bootloader", boot, "--serial", serial]


def update(work, readers, station, report, bundle, env):
    sim = []
    for i, r in enumerate(readers):
        sim += (["--reader"] if i else []) + r
    return run([SIM] + sim + ["--", PVREADER, "update", "--bundle", bundle, "--report", report,
                              "--station", station], work, env)


def csv_rows(text):
    check(text.endswith("\r\n"), "CSV lines end with CRLF")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], rows[1:]


def as_csv(value):
    """A JSON value as the CSV writes it."""
    if value is None:
        return ""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value)) if abs(value) < 1e15 else repr(value)
    return str(value)


def same_rows(csv_text, json_rows, what):
    header, rows = csv_rows(csv_text)
    check(len(rows) == len(json_rows), f"{what}: {len(rows)} CSV rows, {len(json_rows)} in JSON")
    for row, record in zip(rows, json_rows):
        check(header == list(record.keys()), f"{what}: CSV header {header} is not the JSON's keys {list(record)}")
        for name, field in zip(header, row):
            value = record[name]
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                check(float(field) == float(value), f"{what}: {name} {field!r} in CSV, {value!r} in JSON")
            else:
                check(field == as_csv(value), f"{what}: {name} {field!r} in CSV, {value!r} in JSON")


def states(report):
    return {row["serial"]: (row["state"], row["reason"], row["station"]) for row in report["serials"]}


def main():
    work = tempfile.mkdtemp(prefix="report-trace-")
    try:
        release = os.path.join(work, "release")
        os.makedirs(release)
        write_release(release)
        with open(os.path.join(work, "serials.txt"), "w") as f:
            f.write("# WO-1742\nSN1\nSN2\nSN3\nSN4\nSN5\n")
        env = dict(os.environ, PVREADER_TRUSTED_KEYS_DIR=os.path.join(work, "no-keys"))
        bundle = os.path.join(work, "fw.pvb")
        status, out, err = run([PVREADER, "bundle", "create", "-o", bundle, "--work-order", "WO-1742",
                                "--serials", os.path.join(work, "serials.txt")], release, env)
        if status != 0:
            print("cannot make the bundle:", out, err, file=sys.stderr)
            return 1

        a, b, c = (os.path.join(work, n) for n in ("a.jsonl", "b.jsonl", "c.jsonl"))
        status, out, err = update(work, [reader("SN1"), reader("SN2"), reader("SN3"),
                                         reader("SN4", "FW31484-01-04")], "st-a", a, bundle, env)
        check(status == 1, f"the run with a refused reader exits 1, not {status}: {out}{err}")
        # The other station's record of a reader off the list.
        with open(b, "w") as f:
            f.write(json.dumps({
                "host": "st-b", "port": "2-1", "label": None, "serial": "SN9", "product_id": 71,
                "firmware_before": "FW31484-01-02", "firmware_after": "FW31484-01-03",
                "bootloader_before": "FW31479-01-02", "bootloader_after": "FW31479-01-03", "images": [],
                "result": "ok", "failure": None, "start": "2026-12-17T08:00:00.000+00:00",
                "end": "2026-12-17T08:00:40.000+00:00", "duration_s": 40.0,
                "bundle": {"sha256": "9" * 64, "work_order": "WO-1742", "signer": None}}) + "\n")
        journal = os.environ.get("PV_WITH_JOURNALD_INSIDE") == "1" and os.path.exists("/run/systemd/journal/socket")
        if journal:
            # The same record as the other station's journal holds it.
            entry = ("MESSAGE=reader SN9 updated\nPV_STATION=st-b\nPV_PORT=2-1\nPV_SERIAL=SN9\nPV_RESULT=ok\n"
                     "PV_DURATION_MS=40000\nPV_BUNDLE_SHA256=" + "9" * 64 + "\nPV_WORK_ORDER=WO-1742\n")
            with open(os.path.join(work, "entry.txt"), "w") as f:
                f.write(entry)
            status, out, err = run(["logger", "--journald=" + os.path.join(work, "entry.txt")], work)
            check(status == 0, f"logger --journald: {err}")
            subprocess.run(["journalctl", "--sync"], capture_output=True)
        else:
            print("no journald of the test's own: the journal's half is skipped", file=sys.stderr)

        expected = {
            "SN1": ("updated", None, "st-a"), "SN2": ("updated", None, "st-a"), "SN3": ("updated", None, "st-a"),
            "SN4": ("refused", "downgrade", "st-a"), "SN5": ("not-seen", None, None),
            "SN9": ("not-listed", None, "st-b"),
        }
        sources = [("files", [a, b])] + ([("journal", ["--journal"])] if journal else [])
        for name, source in sources:
            status, out, err = run([PVREADER, "report", "--work-order", "WO-1742", "--bundle", bundle, "--json"]
                                   + source, work, env)
            check(status == 3, f"{name}: an incomplete work order exits 3, not {status}: {err}")
            report = json.loads(out) if out else {"serials": []}
            check(states(report) == expected, f"{name}: states {states(report)}")
            check([r["serial"] for r in report["serials"]] == ["SN1", "SN2", "SN3", "SN4", "SN5", "SN9"],
                  f"{name}: the list's order, then the serials off it")
            check(report.get("complete") is False and report.get("totals", {}).get("not-seen") == 1,
                  f"{name}: totals {report.get('totals')}")
            updated = [r for r in report["serials"] if r["state"] == "updated"]
            check(all(r["when"] and r["port"] and r["bundle"] and len(r["bundle"]) == 64 for r in updated),
                  f"{name}: an updated serial says when, where and which bundle: {updated}")

            status, text, err = run([PVREADER, "report", "--work-order", "WO-1742", "--bundle", bundle] + source,
                                    work, env)
            check(status == 3 and "Work order WO-1742: 5 serials listed, incomplete" in text,
                  f"{name}: the table says the work order is incomplete: {text}{err}")

            status, out_csv, err = run([PVREADER, "report", "--serials", os.path.join(work, "serials.txt"),
                                        "--work-order", "WO-1742", "--csv"] + source, work, env)
            check(status == 3, f"{name}: --csv exits as the work order stands: {status} {err}")
            same_rows(out_csv, report["serials"], name + " work order CSV")

        # The fifth reader is plugged at last; the work order is complete.
        status, out, err = update(work, [reader("SN5")], "st-a", a, bundle, env)
        check(status == 0, f"the last reader's update exits 0, not {status}: {out}{err}")
        for name, source in sources:
            status, out, err = run([PVREADER, "report", "--work-order", "WO-1742", "--bundle", bundle, "--json"]
                                   + source, work, env)
            check(status == 0, f"{name}: a complete work order exits 0, not {status}: {err}")
            check(json.loads(out)["serials"][4]["state"] == "updated", f"{name}: SN5 is updated")

        # SN1 plugged again at another station: already current there.
        status, out, err = update(work, [reader("SN1", "FW31484-01-03", "FW31479-01-03")], "st-c", c, bundle, env)
        check(status == 0, f"a current reader's turn exits 0, not {status}: {out}{err}")
        for name, source in [("files", [c, a])] + ([("journal", ["--journal"])] if journal else []):
            status, out, err = run([PVREADER, "report", "--serial", "SN1", "--json"] + source, work, env)
            check(status == 0, f"{name}: --serial exits 0: {err}")
            history = json.loads(out)["records"]
            check([(r["station"], r["result"]) for r in history] == [("st-a", "ok"), ("st-c", "already-current")],
                  f"{name}: SN1's records oldest first: {[(r['station'], r['result']) for r in history]}")
            check(all(h["start"] <= n["start"] for h, n in zip(history, history[1:])), f"{name}: in time order")
            status, out_csv, err = run([PVREADER, "report", "--serial", "SN1", "--csv"] + source, work, env)
            same_rows(out_csv, history, name + " history CSV")

        # Every record as a CSV row: the records the stations wrote, field by field.
        status, out_csv, err = run([PVREADER, "report", "--csv", a, b, c], work, env)
        check(status == 0, f"--csv exits 0: {err}")
        written = []
        for path in (a, b, c):
            with open(path) as f:
                written += [json.loads(line) for line in f if line.strip()]
        flat = []
        for r in written:
            failure, bundle_of = r.get("failure") or {}, r.get("bundle") or {}
            flat.append({
                "station": r["host"], "port": r["port"], "label": r["label"], "serial": r["serial"],
                "product_id": r["product_id"], "result": r["result"], "step": failure.get("step"),
                "kind": failure.get("kind"), "detail": failure.get("detail"), "start": r["start"], "end": r["end"],
                "duration_s": r["duration_s"], "firmware_before": r["firmware_before"],
                "firmware_after": r["firmware_after"], "bootloader_before": r["bootloader_before"],
                "bootloader_after": r["bootloader_after"], "bundle_sha256": bundle_of.get("sha256"),
                "work_order": bundle_of.get("work_order"), "signer": bundle_of.get("signer")})
        # The other station wrote in UTC; the CSV gives local time, so times
        # are compared as instants.
        header, rows = csv_rows(out_csv)
        check(len(rows) == len(flat), f"{len(rows)} CSV rows for {len(flat)} records")
        from datetime import datetime
        for row, record in zip(rows, flat):
            for name, field in zip(header, row):
                value = record[name]
                if name in ("start", "end"):
                    check(datetime.fromisoformat(field) == datetime.fromisoformat(value),
                          f"records CSV: {name} {field} is not {value}")
                elif isinstance(value, (int, float)):
                    check(float(field) == float(value), f"records CSV: {name} {field} is not {value}")
                else:
                    check(field == as_csv(value), f"records CSV: {name} {field!r} is not {value!r}")
        print("read from:", ", ".join(name for name, _ in sources), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 3:
        inside = subprocess.run([sys.argv[3], "--", sys.executable, sys.argv[0], SIM, PVREADER])
        if inside.returncode != 77:
            sys.exit(inside.returncode)
        print("no journald of our own here: the files alone", file=sys.stderr)
    sys.exit(main())
