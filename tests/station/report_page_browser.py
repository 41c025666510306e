#!/usr/bin/env python3
"""pvreader report --html in a real browser.

    report_page_browser.py PVREADER_SIM PVREADER [SCREENSHOT.png]

Real records first: pvreader update run twice under pvreader-sim over four
readers, the one on port 1-1 failing its copy every time. Then headless
Chromium loads the page that "pvreader report --html" makes of them: it must
log no console message (the page has no script, and its content security
policy would report any load from outside it), and the numbers its charts
carry in data-* attributes must be --json's. With a third argument, the page
is also captured there as a screenshot.

Exits 77 (skipped) when no Chromium is installed or it cannot start here.
"""
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from release import write_release  # noqa: E402

SIM, PVREADER = sys.argv[1], sys.argv[2]
SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None


class Charts(html.parser.HTMLParser):
    """Every element's data-* attributes, by its data-chart or data-figure."""

    def __init__(self):
        super().__init__()
        self.charts, self.figures = {}, {}

    def handle_starttag(self, tag, attrs):
        data = {k[5:]: v for k, v in attrs if k.startswith("data-")}
        if "chart" in data:
            self.charts.setdefault(data.pop("chart"), []).append(data)
        if "figure" in data:
            self.figures[data["figure"]] = data["value"]


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def main():
    browser = chromium()
    if not browser:
        print("skipped: no Chromium (Debian package chromium)", file=sys.stderr)
        return 77
    work = tempfile.mkdtemp(prefix="report-page-")
    try:
        write_release(work)
        sim = []
        for i in range(4):
            sim += (["--reader"] if i else []) + ["--product", "0x0047", "--firmware", "FW31484-01-02",
                                                  "--bootloader", "FW31479-01-02", "--serial", f"SN{i}"]
            if i == 0:
                sim += ["--fault", "flash-status=-122@sector:3#all"]
        update = f"'{PVREADER}' update --force --report r.jsonl >>out.txt 2>&1"
        subprocess.run([SIM] + sim + ["--", "sh", "-c", f"{update}; {update}; true"], cwd=work, check=True)

        page = os.path.join(work, "page.html")
        done = subprocess.run([PVREADER, "report", "r.jsonl", "--json", "--html", page], cwd=work,
                              capture_output=True, text=True)
        if done.returncode != 0:
            print("FAIL: pvreader report:", done.stderr, file=sys.stderr)
            return 1
        summary = json.loads(done.stdout)

        profile = os.path.join(work, "profile")
        base = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
        loaded = subprocess.run(base + ["--dump-dom", "file://" + page], capture_output=True, text=True, timeout=120)
        if loaded.returncode != 0 or "<svg" not in loaded.stdout:
            print("skipped: Chromium cannot run here:", loaded.stderr[-2000:], file=sys.stderr)
            return 77
        problems = []
        console = [line for line in loaded.stderr.splitlines()
                   if "CONSOLE" in line or "Refused to" in line or "Content Security Policy" in line]
        if console:
            problems.append("the page logged: " + " | ".join(console))

        parsed = Charts()
        parsed.feed(loaded.stdout)
        charts = parsed.charts

        ports = [(p["port"], p["attempts"], p["failures"], p["marked"]) for p in summary["ports"]]
        shown = [(c["port"], int(c["attempts"]), int(c["failures"]), c["marked"] == "true")
                 for c in charts.get("ports", [])]
        if shown != ports:
            problems.append(f"port grid {shown} is not --json's {ports}")
        failures = [(f["step"], f["kind"], f["count"]) for f in summary["failures"]]
        shown = [(c["step"], c["kind"], int(c["count"])) for c in charts.get("failures", [])]
        if shown != failures or not failures:
            problems.append(f"failure bars {shown} are not --json's {failures}")
        pace = [(h["start_ms"], h["ok"], h["failed"]) for h in summary["hours"]]
        shown = [(int(c["hour"]), int(c["ok"]), int(c["failed"])) for c in charts.get("pace", [])]
        if shown != pace or not pace:
            problems.append(f"readers-per-hour bars {shown} are not --json's {pace}")
        first = [(h["start_ms"], h["first_attempts"], h["first_passed"]) for h in summary["hours"]
                 if h["first_attempts"] > 0]
        shown = [(int(c["hour"]), int(c["first-attempts"]), int(c["first-passed"])) for c in charts.get("yield", [])]
        if shown != first or sum(a for _, a, _ in first) != summary["first_pass"]["readers"]:
            problems.append(f"first-pass bars {shown} are not --json's {first}")
        for figure, value in (("records", summary["records"]), ("readers-updated", summary["readers_updated"]),
                              ("first-pass-passed", summary["first_pass"]["passed"])):
            if parsed.figures.get(figure) != str(value):
                problems.append(f"figure {figure} is {parsed.figures.get(figure)}, --json has {value}")

        if SCREENSHOT:
            subprocess.run(base + ["--hide-scrollbars", "--window-size=900,1900", "--screenshot=" + SCREENSHOT,
                                   "file://" + page], capture_output=True, timeout=120)
        for problem in problems:
            print("FAIL:", problem, file=sys.stderr)
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
