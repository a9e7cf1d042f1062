#!/usr/bin/python3
"""The desktop benchmark, under Xvfb with openbox and a private session bus:

- cold start: from the exec of harbrine to the journal's "app.ui_ready"
  event (the page sends it once its first configuration load has answered),
  taken from the event's own wall-clock time, median of 10 runs, each on a
  fresh home;
- resident memory of the harbrine process itself (not WebKit's helper
  processes) after start-up with 20 services running, beside a bare GTK
  window holding a WebKitGTK view, measured the same way.

Usage: desktop_start.py <harbrine> <bare_webview>
Targets: start under 1.5 s; harbrine at most 20 MB above the bare window.
Exits non-zero when a target is missed."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["HARBRINE_BIN"] = os.path.abspath(sys.argv[1])
import desktop_test as e2e  # noqa: E402

HARBRINE, BARE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle_rss(pid, seconds=3.0):
    """The resident size once it stops growing (bounded)."""
    time.sleep(seconds)
    return rss_kib(pid)


def quit_program(pid):
    os.kill(pid, signal.SIGTERM)
    e2e.wait_for("the program's exit", lambda: not e2e.alive(pid), timeout=30)


RECORD_HEADER = 24  # magic, payload length (u32 LE), sequence, checksum
SLOT = 2048


def journal_event(folder, name):
    """The first event `name` in the journal's normal ring, or None."""
    try:
        with open(f"{folder}/normal", "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    for offset in range(0, len(data) - RECORD_HEADER, SLOT):
        length = int.from_bytes(data[offset + 4:offset + 8], "little")
        if data[offset:offset + 4] == b"\0\0\0\0" or not 0 < length <= SLOT - RECORD_HEADER:
            continue
        payload = data[offset + RECORD_HEADER:offset + RECORD_HEADER + length]
        if f'"{name}"'.encode() not in payload:
            continue
        try:
            event = json.loads(payload)
        except ValueError:
            continue
        # The record is positional: [v, event, session, seq, at, elapsedMs, ...]
        if isinstance(event, list) and event[1] == name:
            return {"at": event[4], "elapsedMs": event[5]}
        if isinstance(event, dict) and event.get("event") == name:
            return event
    return None


def one_start(run):
    root = os.path.realpath(tempfile.mkdtemp(prefix=f"harbrine-bench-{run}-"))
    desktop = e2e.Desktop(root)
    try:
        e2e.write_config(desktop, [])
        journal = f"{root}/home/.local/share/com.norvate.harbrine/diagnostics-v1"
        started = time.time()
        app = e2e.Harbrine(desktop)
        event = e2e.wait_for("app.ui_ready in the journal", lambda: journal_event(journal, "app.ui_ready"),
                             timeout=60, step=0.05)
        quit_program(app.proc.pid)
        # The event's own time: how often this loop looks does not count.
        return event["at"] / 1000 - started
    finally:
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


def harbrine_memory():
    root = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-bench-mem-"))
    desktop = e2e.Desktop(root)
    try:
        marker = f"harbrine-bench-{os.getpid()}"
        services = [(f"s{i}", f"svc{i:02d}", f"exec -a {marker} sleep 600") for i in range(20)]
        e2e.write_config(desktop, services)
        app = e2e.Harbrine(desktop)
        e2e.wait_for("the window", lambda: (e2e.window_state(desktop) or [False])[0], timeout=60)
        tray = e2e.Tray(desktop)
        for _, name, _ in services:
            tray.click([f"{name} \u00b7 Idle", "Start"])
        e2e.wait_for("20 services", lambda: len(e2e.pids_with(marker)) >= 20, timeout=60)
        kib = settle_rss(app.proc.pid)
        quit_program(app.proc.pid)
        return kib, len(e2e.pids_with(marker))
    finally:
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


def bare_memory():
    root = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-bench-bare-"))
    desktop = e2e.Desktop(root)
    try:
        t0 = time.monotonic()
        bare = desktop.spawn([BARE], env=desktop.env, stdout=subprocess.PIPE)
        assert bare.stdout.readline().strip() == b"loaded"
        loaded = time.monotonic() - t0
        return settle_rss(bare.pid), loaded
    finally:
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    starts = [one_start(i) for i in range(10)]
    median = statistics.median(starts)
    harbrine_kib, left = harbrine_memory()
    bare_kib, bare_load = bare_memory()
    above = (harbrine_kib - bare_kib) / 1024
    print(f"desktop: cold start to app.ui_ready, median of 10: {median * 1000:.0f} ms "
          f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f}; target under 1500 ms)")
    print(f"desktop: bare GTK+WebKit window to its page loaded: {bare_load * 1000:.0f} ms")
    print(f"desktop: resident memory with 20 services running: harbrine {harbrine_kib / 1024:.1f} MB, "
          f"bare window {bare_kib / 1024:.1f} MB, {above:+.1f} MB (target at most +20 MB)")
    if left:
        print(f"desktop: {left} services outlived the quit")
    return 0 if median < 1.5 and above <= 20 and not left else 1


if __name__ == "__main__":
    sys.exit(main())
