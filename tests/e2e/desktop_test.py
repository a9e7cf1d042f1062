#!/usr/bin/python3
"""Whole-program tests of harbrine on a real display: Xvfb (started with
-displayfd), openbox, a private session bus with a recording notification
daemon and a StatusNotifierWatcher stand-in, the tray driven through
com.canonical.dbusmenu, and the page through WebKitWebDriver (only in a
build that accepts --automation). Every wait is bounded.

Environment: HARBRINE_BIN (the program), HARBRINE_DEV_BIN (the program of a
development build, which loads the page from 127.0.0.1:1420; its test needs
a network namespace of its own, HARBRINE_PRIVATE_NET=1), HARBRINE_AUTOMATION
("1" when the build accepts --automation), HARBRINE_SHOTS (a folder for
screenshots). HARBRINE_E2E_FAIL_AT ("desktop" or "setup") makes every setup
fail at that step, for the check that a failed setup leaves nothing."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from threading import Thread

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("HARBRINE_BIN", "")
DEV_BIN = os.environ.get("HARBRINE_DEV_BIN", "")
AUTOMATION = os.environ.get("HARBRINE_AUTOMATION") == "1"
SHOTS = os.environ.get("HARBRINE_SHOTS", "")
SETUP_FAILED = "Failed to setup app: Configuration owner unavailable: another Harbrine instance owns this identity."


def fail_here(step):
    """The switch that fails a setup at `step` once everything before it runs."""
    if os.environ.get("HARBRINE_E2E_FAIL_AT") == step:
        raise AssertionError(f"setup failed at {step}, as asked")


def wait_for(what, check, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def pids_with(marker):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return [p for p in found if alive(p)]


def children_of(parent, exe):
    """The live children of `parent` running `exe` (another test's programs
    may run beside this one)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().split(")")[-1].split()[1])
            if ppid == parent and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(exe):
                found.append(int(entry))
        except OSError:
            pass
    return [p for p in found if alive(p)]


class Desktop:
    """The display, window manager, session bus and its stand-ins."""

    def __init__(self, root, tray_host=True, serve=None):
        self.root = root
        self.procs = []
        try:
            self.start(tray_host, serve)
        except BaseException:
            # The caller gets no object to close: what was started ends here.
            self.close()
            raise

    def start(self, tray_host, serve):
        root = self.root
        read, write = os.pipe()
        try:
            self.xvfb = self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten",
                                    "tcp"], pass_fds=(write,))
        finally:
            os.close(write)
        try:
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline:
                    raise AssertionError("Xvfb gave no display number")
                chunk = os.read(read, 16)
                if not chunk:
                    raise AssertionError("Xvfb ended before giving its display number")
                number += chunk
        finally:
            os.close(read)
        self.display = ":" + number.decode().strip()
        # The bus's socket lives in the test's folder: the daemon is killed at
        # the end and would leave it in /tmp.
        os.makedirs(f"{root}/bus", exist_ok=True)
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1", f"--address=unix:dir={root}/bus"],
                         stdout=subprocess.PIPE)
        self.bus_address = bus.stdout.readline().decode().strip()
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": f"{root}/home", "XDG_CONFIG_HOME": f"{root}/home/.config",
            "XDG_DATA_HOME": f"{root}/home/.local/share", "XDG_RUNTIME_DIR": f"{root}/run",
            "TMPDIR": f"{root}/tmp",
            "ASAN_OPTIONS": "detect_leaks=0", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(f"{root}/home/.config", exist_ok=True)
        os.makedirs(f"{root}/run", mode=0o700, exist_ok=True)
        os.makedirs(f"{root}/tmp", exist_ok=True)
        self.spawn(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.record = f"{root}/desktop.jsonl"
        if serve is None:
            serve = ["notifications", "watcher", "host"] if tray_host else ["notifications"]
        if serve:
            self.standin(serve)
        fail_here("desktop")

    def standin(self, serve):
        """Starts stand-ins for `serve` (of "notifications", "watcher",
        "host") on the bus; the process, to end them alone."""
        p = self.spawn(["/usr/bin/python3", f"{HERE}/standins/desktop_bus.py", self.record, "--serve=" + ",".join(serve)],
                       env=self.env, stdout=subprocess.PIPE)
        assert p.stdout.readline().strip() == b"ready"
        return p

    def end(self, p):
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=10)

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def notifications(self):
        return [r for r in self.records() if "title" in r]

    def bus(self, *args):
        return subprocess.run(["gdbus", "call", "--session", *args], env=self.env, capture_output=True, text=True,
                              timeout=10)

    def screenshot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", f"{SHOTS}/{name}.png"],
                       timeout=20, check=False)

    def close(self):
        """Ends every process started here; again, it does nothing."""
        while self.procs:
            p = self.procs.pop()
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(timeout=10)


class Harbrine:
    """One harbrine process, started directly."""

    def __init__(self, desktop, args=(), env=None):
        self.log = open(f"{desktop.root}/harbrine-{time.monotonic_ns()}.log", "w+")
        self.proc = subprocess.Popen([BIN, *args], env=env or desktop.env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)


def write_document(desktop, doc):
    folder = f"{desktop.root}/home/.config/com.norvate.harbrine"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/config.json", "w") as f:
        json.dump(doc, f)
    return f"{folder}/config.json"


def write_config(desktop, services, project="p1"):
    return write_document(desktop, {
        "projects": [{"id": project, "name": "Web"}],
        "services": [{"id": sid, "project_id": project, "name": name, "path": desktop.root, "command": cmd}
                     for sid, name, cmd in services]})


def read_config(path):
    with open(path) as f:
        return json.load(f)


class Tray:
    """The AppIndicator's menu over com.canonical.dbusmenu."""

    def __init__(self, desktop):
        self.desktop = desktop
        item = wait_for("the tray item", lambda: [r for r in desktop.records() if "tray_item" in r])[-1]
        self.name = item["tray_item"]
        self.item_path = item["path"]
        out = desktop.bus("--dest", self.name, "--object-path", item["path"], "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
        assert out.returncode == 0, out.stderr
        self.menu_path = out.stdout.split("'")[1]

    def layout(self):
        """[(id, label, enabled, [children])] of the root menu."""
        script = ("import sys, dbus\n"
                  "bus = dbus.SessionBus()\n"
                  "menu = dbus.Interface(bus.get_object(sys.argv[1], sys.argv[2]), 'com.canonical.dbusmenu')\n"
                  "rev, root = menu.GetLayout(0, -1, [])\n"
                  "def walk(node):\n"
                  "    i, props, children = node\n"
                  "    return [int(i), str(props.get('label', '')), bool(props.get('enabled', True)),\n"
                  "            str(props.get('type', '')), [walk(c) for c in children]]\n"
                  "import json; print(json.dumps(walk(root)))\n")
        out = subprocess.run(["/usr/bin/python3", "-c", script, self.name, self.menu_path], env=self.desktop.env,
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)[4]

    def click(self, label_path):
        # The refresh loop rebuilds the menu with new ids: a click on an id
        # that went in between is made again on the new menu (bounded).
        for _ in range(5):
            items = self.layout()
            node = None
            for label in label_path:
                node = next((n for n in items if n[1] == label), None)
                assert node is not None, f"no menu item {label!r} in {[n[1] for n in items]}"
                items = node[4]
            out = self.desktop.bus("--dest", self.name, "--object-path", self.menu_path, "--method",
                                   "com.canonical.dbusmenu.Event", str(node[0]), "clicked", "<0>", "0")
            if "does not refer to a menu item" not in out.stderr:
                break
        assert out.returncode == 0, out.stderr


def window_state(desktop):
    """(mapped, width, height) of the main window, or None. GTK also names
    its small, never-mapped leader window after the program: the largest
    window of that name is the main window."""
    out = subprocess.run(["xdotool", "search", "--name", "^Harbrine$"], env=desktop.env, capture_output=True,
                         text=True, timeout=10)
    best = None
    for wid in out.stdout.split():
        info = subprocess.run(["xwininfo", "-id", wid], env=desktop.env, capture_output=True, text=True,
                              timeout=10).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        if "Width" not in fields:
            continue
        state = (fields.get("Map State") == "IsViewable", int(fields["Width"]), int(fields["Height"]))
        if best is None or state[1] * state[2] > best[1] * best[2]:
            best = state
    return best


def window_shown(desktop):
    """The main window's state when it is mapped, else None: one look, so a
    window that changes between two looks is never half seen."""
    state = window_state(desktop)
    return state if state and state[0] else None


def window_hidden(desktop):
    """Whether the main window exists and is unmapped, in one look."""
    state = window_state(desktop)
    return state is not None and not state[0]


def window_minimised(desktop):
    """Whether the window manager holds the main window minimised, in one look."""
    wids = subprocess.run(["xdotool", "search", "--name", "^Harbrine$"], env=desktop.env, capture_output=True,
                          text=True, timeout=10).stdout.split()
    return any("_NET_WM_STATE_HIDDEN" in subprocess.run(["xprop", "-id", w, "_NET_WM_STATE"], env=desktop.env,
                                                        capture_output=True, text=True, timeout=10).stdout
               for w in wids)


def restore_window(desktop):
    """The task bar's click on a minimised window: the window manager activates it."""
    subprocess.run(["wmctrl", "-a", "Harbrine"], env=desktop.env, timeout=20, check=False, capture_output=True)


def close_window(desktop):
    """The window manager's close (WM_DELETE_WINDOW), as a user's click on a close button."""
    subprocess.run(["wmctrl", "-c", "Harbrine"], env=desktop.env, timeout=20, check=False, capture_output=True)


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class WithoutDisplay(unittest.TestCase):
    def test_no_display_is_a_clear_fatal_error(self):
        with tempfile.TemporaryDirectory() as root:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update({"HOME": root, "XDG_CONFIG_HOME": f"{root}/c", "XDG_DATA_HOME": f"{root}/d",
                        "ASAN_OPTIONS": "detect_leaks=0"})
            out = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 101, out.stderr)
            self.assertIn("error while building the application: cannot open display", out.stderr)


class ProgramCase(unittest.TestCase):
    """Programs started directly on a desktop of their own."""
    serve = None  # the desktop's stand-ins (Desktop's default: all of them)

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-e2e-"))
        # unittest skips tearDown when setUp fails: each piece has a cleanup
        # too, registered as it starts, which finds nothing left after tearDown.
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.desktop = Desktop(self.root, serve=self.serve)
        self.addCleanup(lambda: self.desktop.close())  # a test may have replaced it
        self.apps = []
        self.marker = f"harbrine-e2e-{os.getpid()}-{time.monotonic_ns()}"
        fail_here("setup")

    def tearDown(self):
        for app in self.apps:
            app.kill()
        for pid in pids_with(self.marker):
            os.kill(pid, signal.SIGKILL)
        self.desktop.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args, env=None):
        app = Harbrine(self.desktop, args, env)
        self.apps.append(app)
        return app


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class DesktopRun(ProgramCase):

    def test_window_tray_close_second_instance_and_quit(self):
        # A service that ignores SIGTERM: quitting must still leave nothing.
        config = write_config(self.desktop, [("s1", "api", f"trap '' TERM; exec -a {self.marker} sleep 300")])
        app = self.start()
        mapped, width, height = wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        self.assertTrue(mapped)
        # The web view's own size is checked through WebDriver; the X window
        # adds GTK's client-side resize edges around it.
        self.assertGreaterEqual((width, height), (1320, 860))
        time.sleep(2)  # let the page draw for the screenshot
        self.desktop.screenshot("window")

        tray = Tray(self.desktop)
        layout = tray.layout()
        labels = [n[1] for n in layout if n[3] != "separator"]
        self.assertEqual(labels, ["Web", "api \u00b7 Idle", "Open Harbrine", "Quit Harbrine"])
        project = next(n for n in layout if n[1] == "Web")
        self.assertFalse(project[2])  # the project's name is not clickable
        service = next(n for n in layout if n[1] == "api \u00b7 Idle")
        self.assertEqual([(c[1], c[2]) for c in service[4]], [("Start", True), ("Stop", False), ("Restart", False)])

        tray.click(["api \u00b7 Idle", "Start"])
        wait_for("the service process", lambda: pids_with(self.marker), timeout=30)
        # The refresh loop shows the new state within about 2 s.
        wait_for("the running state in the menu",
                 lambda: any(n[1] == "api \u00b7 Running" for n in tray.layout()), timeout=15)

        # A second launch hands over to this instance and ends.
        second = Harbrine(self.desktop)
        self.assertEqual(second.wait(60), 0, second.output())
        self.assertTrue(alive(app.proc.pid))

        # Closing (the window manager's close) hides the window, shows the
        # notice once and saves its flag.
        close_window(self.desktop)
        wait_for("the window hidden", lambda: window_hidden(self.desktop))
        wait_for("the flag saved", lambda: read_config(config).get("menu_bar_notice_sent") is True)
        notice = wait_for("the notice", lambda: self.desktop.notifications())
        self.assertEqual(notice[0]["title"], "Harbrine is still running in the system tray")
        self.assertEqual(notice[0]["body"], "1 service is still running. Quit Harbrine from the system tray to stop it.")

        if AUTOMATION:
            # The reopen path (the desktop's "activate again"), through the
            # test build's hook.
            os.kill(app.proc.pid, signal.SIGUSR2)
            wait_for("the window reopened", lambda: window_shown(self.desktop))
            close_window(self.desktop)
            wait_for("the window hidden", lambda: window_hidden(self.desktop))
        tray.click(["Open Harbrine"])
        wait_for("the window shown again", lambda: window_shown(self.desktop))
        close_window(self.desktop)
        wait_for("the window hidden again", lambda: window_hidden(self.desktop))
        time.sleep(1)
        self.assertEqual(len(self.desktop.notifications()), 1)

        tray.click(["Quit Harbrine"])
        self.assertEqual(app.wait(30), 0, app.output())
        self.assertEqual(pids_with(self.marker), [])
        # The tray's icon folder goes with the program.
        self.assertEqual([n for n in os.listdir(f"{self.desktop.root}/tmp") if n.startswith("harbrine-tray-")], [])

    def test_without_a_tray_host_close_minimises(self):
        self.desktop.close()
        self.desktop = Desktop(self.root + "/no-tray", tray_host=False)
        write_config(self.desktop, [])
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        close_window(self.desktop)
        wait_for("the window minimised", lambda: window_minimised(self.desktop))
        self.assertIn("no system tray host", app.output())
        os.kill(app.proc.pid, signal.SIGINT)
        self.assertEqual(app.wait(30), 0)

    def test_crash_notifications_while_hidden(self):
        # Both services end when the gate file appears, once both run: the
        # two crashes fall in one batch however far apart the two clicks are.
        gate = f"{self.root}/crash-now"
        wait = f"i=0; while [ ! -e {gate} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"
        write_config(self.desktop, [("s1", "api", f": {self.marker}-api; {wait}; exit 3"),
                                    ("s2", "web", f": {self.marker}-web; {wait}; kill -KILL $$")])
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        tray = Tray(self.desktop)
        # A focused window drops crash notifications: hide it first.
        close_window(self.desktop)
        wait_for("the window hidden", lambda: window_hidden(self.desktop))
        tray.click(["api \u00b7 Idle", "Start"])
        tray.click(["web \u00b7 Idle", "Start"])
        wait_for("both services running",
                 lambda: pids_with(f"{self.marker}-api") and pids_with(f"{self.marker}-web"), timeout=30)
        open(gate, "w").close()
        crash = wait_for("the crash notification",
                         lambda: [n for n in self.desktop.notifications() if "crashed" in n["title"]], timeout=20)
        self.assertEqual(crash[0]["title"], "2 services crashed")
        self.assertEqual(sorted(crash[0]["body"].split(", ")), ["api (exit 3)", "web (signal)"])
        time.sleep(2)
        self.assertEqual(len([n for n in self.desktop.notifications() if "crashed" in n["title"]]), 1)
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0)


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class LateTray(ProgramCase):
    """A panel that starts after Harbrine, and goes: the window hides on
    close only while a host shows the icon, and comes back when it goes."""
    serve = ["notifications"]

    def wait_line(self, app, line, count=1):
        wait_for(f"{line!r} on standard error", lambda: app.output().count(line) >= count, timeout=20)

    def test_the_tray_comes_after_start_and_goes(self):
        config = write_config(self.desktop, [("s1", "api", f"exec -a {self.marker} sleep 300")])
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        self.assertIn("no system tray host on the session bus", app.output())

        # A watcher alone: the item registers, but no host shows it, so a
        # close still minimises (and the notice says how to quit).
        watcher = self.desktop.standin(["watcher"])
        tray = Tray(self.desktop)
        props = self.desktop.bus("--dest", tray.name, "--object-path", tray.item_path, "--method",
                                 "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        # No title or label of ours: AppIndicator names the item after the
        # program, and nothing is written beside the icon.
        self.assertIn("'Title': <'harbrine'>", props.stdout, props.stderr)
        self.assertIn("'XAyatanaLabel': <''>", props.stdout)
        tray.click(["api \u00b7 Idle", "Start"])
        wait_for("the service process", lambda: pids_with(self.marker), timeout=30)
        wait_for("the running state in the menu",
                 lambda: any(n[1] == "api \u00b7 Running" for n in tray.layout()), timeout=15)
        close_window(self.desktop)
        wait_for("the window minimised", lambda: window_minimised(self.desktop))
        notice = wait_for("the notice", lambda: self.desktop.notifications())
        self.assertEqual(notice, [{"app": "Harbrine", "title": "Harbrine is still running",
                                   "body": "1 service is still running. Press Ctrl+Q in the Harbrine window to stop it."}])
        wait_for("the flag saved", lambda: read_config(config).get("menu_bar_notice_sent") is True)
        restore_window(self.desktop)
        wait_for("the window restored", lambda: window_shown(self.desktop) and not window_minimised(self.desktop))

        # A host comes: now a close hides the window behind the icon.
        host = self.desktop.standin(["host"])
        self.wait_line(app, "a system tray host appeared")
        close_window(self.desktop)
        wait_for("the window hidden", lambda: window_hidden(self.desktop))
        time.sleep(1)  # let the host draw the icon
        self.desktop.screenshot("tray-late-icon")

        # The host goes while the window is hidden: the window comes back.
        self.desktop.end(host)
        self.wait_line(app, "the system tray host went away")
        wait_for("the window shown again", lambda: window_shown(self.desktop))
        time.sleep(1)
        self.desktop.screenshot("tray-host-gone")

        # A host again, then the watcher goes with the window hidden.
        host = self.desktop.standin(["host"])
        self.wait_line(app, "a system tray host appeared", 2)
        close_window(self.desktop)
        wait_for("the window hidden", lambda: window_hidden(self.desktop))
        self.desktop.end(watcher)
        self.wait_line(app, "the system tray host went away", 2)
        wait_for("the window shown again", lambda: window_shown(self.desktop))
        # Without a watcher AppIndicator would make an old-style tray icon
        # of its own (an X window of class harbrine-tray): it makes none.
        time.sleep(1)
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.desktop.env, capture_output=True, text=True,
                              timeout=10).stdout
        self.assertFalse('("harbrine-tray" "harbrine-tray")' in tree, "AppIndicator made its own tray icon")

        # The watcher comes back: the same indicator registers again.
        items = len([r for r in self.desktop.records() if "tray_item" in r])
        self.desktop.end(host)
        self.desktop.standin(["watcher", "host"])
        wait_for("the item registered again",
                 lambda: len([r for r in self.desktop.records() if "tray_item" in r]) > items)
        self.wait_line(app, "a system tray host appeared", 3)
        self.assertEqual(app.output().count("harbrine: the tray could not be built"), 0)

        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())
        self.assertEqual(pids_with(self.marker), [])

    def test_a_tray_that_cannot_be_built_later_is_one_line(self):
        write_config(self.desktop, [])
        env = dict(self.desktop.env, TMPDIR=f"{self.root}/no-such-folder")
        app = self.start(env=env)
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        self.desktop.standin(["watcher", "host"])
        self.wait_line(app, "harbrine: the tray could not be built: cannot create the tray's icon folder")
        time.sleep(1)
        self.assertEqual(app.output().count("the tray could not be built"), 1, app.output())
        # The window still minimises on close, and the program runs on.
        close_window(self.desktop)
        wait_for("the window minimised", lambda: window_minimised(self.desktop))
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class StillRunningNotice(ProgramCase):
    """The notice's flag says it was seen: with no notification service on
    the bus nothing is committed, and the next close tries again."""
    serve = ["watcher", "host"]

    def test_the_flag_waits_for_a_notification_service(self):
        config = write_config(self.desktop, [("s1", "api", f"exec -a {self.marker} sleep 300")])
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        tray = Tray(self.desktop)
        tray.click(["api \u00b7 Idle", "Start"])
        wait_for("the running state in the menu",
                 lambda: any(n[1] == "api \u00b7 Running" for n in tray.layout()), timeout=30)
        close_window(self.desktop)
        wait_for("the window hidden", lambda: window_hidden(self.desktop))
        wait_for("the notice put off", lambda: "no notification service on the session bus" in app.output())

        # A notification service comes; the next close shows the notice,
        # which a committed flag would have ruled out.
        self.desktop.standin(["notifications"])
        tray.click(["Open Harbrine"])
        wait_for("the window shown again", lambda: window_shown(self.desktop))
        self.assertIsNot(read_config(config).get("menu_bar_notice_sent"), True)
        close_window(self.desktop)
        notice = wait_for("the notice", lambda: self.desktop.notifications())
        self.assertEqual(notice[0]["title"], "Harbrine is still running in the system tray")
        wait_for("the flag saved", lambda: read_config(config).get("menu_bar_notice_sent") is True)
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())


def set_aside_files(desktop):
    folder = f"{desktop.root}/home/.config/com.norvate.harbrine"
    return sorted(f"{folder}/{n}" for n in os.listdir(folder) if n.endswith(".corrupt"))


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class SetAsideSettings(ProgramCase):
    """A config.json that cannot be read is moved aside, and the user is told
    where their projects went: on standard error, and in a notification
    where a notification service runs."""

    def start_with(self, damaged):
        path = write_document(self.desktop, {})
        with open(path, "wb") as f:
            f.write(damaged)
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        [aside] = wait_for("the set-aside file", lambda: set_aside_files(self.desktop))
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), damaged)
        line = (f"harbrine: {path} could not be read; it was set aside as {aside} and a new configuration "
                "was started")
        wait_for("the line on standard error", lambda: line in app.output())
        self.assertEqual(app.output().count("could not be read"), 1)
        return app, os.path.basename(aside)

    def test_told_in_a_notification(self):
        app, name = self.start_with(b'{"projects":[{"id":"p1","name":"Web"}],"serv')
        notice = wait_for("the notification", lambda: self.desktop.notifications())
        self.assertEqual(notice, [{"app": "Harbrine", "title": "Harbrine could not read its settings",
                                   "body": f"config.json was set aside as {name}; a new configuration was started. "
                                           "Your projects are in that file."}])
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())

    def test_without_a_notification_service_standard_error_still_says_it(self):
        self.desktop.close()
        self.desktop = Desktop(self.root + "/no-notifications", serve=["watcher", "host"])
        app, _ = self.start_with(b'{"_harbrine_native":{"schema_version":2}}')
        self.assertTrue(alive(app.proc.pid))
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())

    def test_a_read_only_folder_gives_the_systems_reason(self):
        # Root ignores folder modes: the program runs as nobody, in a home of
        # its own whose configuration folder it may not write.
        home = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-nobody-"))
        try:
            folder = f"{home}/.config/com.norvate.harbrine"
            os.makedirs(folder)
            os.makedirs(f"{home}/tmp")
            for d in (home, f"{home}/.config", folder, f"{home}/tmp"):
                os.chown(d, 65534, 65534)
            os.chmod(home, 0o755)
            os.chmod(folder, 0o555)
            env = dict(self.desktop.env, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                       XDG_DATA_HOME=f"{home}/.local/share", TMPDIR=f"{home}/tmp")
            env.pop("XDG_RUNTIME_DIR", None)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", BIN], env=env,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 101, out.stderr)
            self.assertIn("Failed to setup app: Configuration owner unavailable.\n"
                          f"cannot open {folder}/config-owner.lock: Permission denied (os error 13)\n", out.stderr)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def x_window_ids(desktop):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Harbrine$"], env=desktop.env,
                          capture_output=True, text=True, timeout=10).stdout.split()


def x_property(desktop, wid, name, root=False):
    where = ["-root"] if root else ["-id", wid]
    return subprocess.run(["xprop", *where, name], env=desktop.env, capture_output=True, text=True,
                          timeout=10).stdout


OTHER_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
w = Gtk.Window(title="Other")
w.set_default_size(200, 120)
w.show_all()
GLib.idle_add(lambda: print("shown", flush=True))
Gtk.main()
"""


def active_window(desktop):
    out = x_property(desktop, None, "_NET_ACTIVE_WINDOW", root=True).split()
    try:
        return int(out[-1], 16)
    except (IndexError, ValueError):
        return None


CAPTURE_IGNORED = "harbrine: HARBRINE_SITE_CAPTURE ignored because the dev config is not the checked capture fixture"


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class SiteCapture(ProgramCase):
    def capture_fixture(self, foreign_service=False):
        service = lambda sid, project, name: {  # noqa: E731
            "id": sid, "project_id": project, "name": name, "path": self.desktop.root,
            "command": f"exec -a {self.marker}-{sid} sleep 300"}
        return {"projects": [{"id": "capture-a", "name": "Alpha"}, {"id": "capture-b", "name": "Beta"},
                             {"id": "capture-c", "name": "Empty"}],
                "services": [service("capture-a1", "capture-a", "api"), service("capture-a2", "capture-a", "web"),
                             service("s1" if foreign_service else "capture-b1", "capture-b", "worker")]}

    def run_until_set_up(self, value):
        """Starts the program with the variable (None: unset), waits until
        its setup is done (the tray item appears after the capture step) and
        returns the program."""
        env = dict(self.desktop.env)
        if value is not None:
            env["HARBRINE_SITE_CAPTURE"] = value
        before = len([r for r in self.desktop.records() if "tray_item" in r])
        app = self.start(env=env)
        wait_for("the setup's end", lambda: len([r for r in self.desktop.records() if "tray_item" in r]) > before,
                 timeout=60)
        return app

    def test_only_exactly_1_with_the_fixture_starts_everything(self):
        quiet = [("unset", None, self.capture_fixture()), ("true", "true", self.capture_fixture()),
                 ("01", "01", self.capture_fixture()), ("a leading space", " 1", self.capture_fixture())]
        ignored = [("a service outside the fixture", "1", self.capture_fixture(foreign_service=True)),
                   ("no projects", "1", {"projects": [], "services": []})]
        for what, value, doc in quiet + ignored:
            with self.subTest(what):
                write_document(self.desktop, doc)
                app = self.run_until_set_up(value)
                try:
                    # Starts run on the runtime: give one a moment to show.
                    time.sleep(1)
                    self.assertEqual(pids_with(self.marker), [])
                    out = app.output()
                    self.assertEqual(out.count(CAPTURE_IGNORED), 1 if (what, value, doc) in ignored else 0, out)
                    self.assertNotIn("HARBRINE_SITE_CAPTURE", out.replace(CAPTURE_IGNORED, ""))
                finally:
                    app.kill()
                    for pid in pids_with(self.marker):
                        os.kill(pid, signal.SIGKILL)

        write_document(self.desktop, self.capture_fixture())
        app = self.run_until_set_up("1")
        for sid in ("capture-a1", "capture-a2", "capture-b1"):
            wait_for(f"{sid} running", lambda: pids_with(f"{self.marker}-{sid}"), timeout=30)
        self.assertNotIn("HARBRINE_SITE_CAPTURE", app.output())

        # The window then shows on every workspace, focused.
        def sticky_and_active():
            for wid in x_window_ids(self.desktop):
                active = x_property(self.desktop, None, "_NET_ACTIVE_WINDOW", root=True).split()[-1]
                # openbox shows "every workspace" as desktop 0xFFFFFFFF.
                every = x_property(self.desktop, wid, "_NET_WM_DESKTOP").strip().endswith("= 4294967295")
                if every and int(active, 16) == int(wid):
                    return True
            return False

        wait_for("the window on all workspaces and focused", sticky_and_active, timeout=20)
        os.kill(app.proc.pid, signal.SIGTERM)
        self.assertEqual(app.wait(30), 0, app.output())
        self.assertEqual(pids_with(self.marker), [])


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"
FIND_BUTTON = """((scope, text) => {
    const root = document.querySelector(scope);
    if (!root) return null;
    return [root, ...root.querySelectorAll("button")].find((b) => b.tagName === "BUTTON" &&
      (b.textContent.trim() === text || b.getAttribute("aria-label") === text) &&
      b.getClientRects().length > 0 && !b.disabled && !b.closest("fieldset:disabled")) ?? null;
  })(...arguments)"""


class WebDriver:
    def __init__(self, desktop, port, binary=BIN):
        self.base = f"http://127.0.0.1:{port}"
        # The program inherits the driver's standard error.
        self.log_path = f"{desktop.root}/webdriver.log"
        with open(self.log_path, "w") as log:
            self.proc = desktop.spawn(["WebKitWebDriver", f"--port={port}"], env=desktop.env,
                                      stdout=log, stderr=subprocess.STDOUT)
        wait_for("WebKitWebDriver", self.ready, timeout=20)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", f"/session/{self.session}/timeouts", {"pageLoad": 5000, "script": 15000})

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def ready(self):
        try:
            return self.call("GET", "/status")["ready"]
        except OSError:
            return False

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}")["value"] if method != "GET" or path != "/status" else \
                    json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}")

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def url(self):
        return self.call("GET", f"/session/{self.session}/url")

    def find(self, what, script, *args, timeout=20.0):
        """The element (or value) a script returns, waited for while it returns null."""
        return wait_for(what, lambda: self.run(script, *args), timeout=timeout)

    def button(self, text, scope="body", timeout=20.0):
        """The visible, enabled button or checkbox under `scope` whose text or
        accessible label is `text`, waited for."""
        return self.find(f"the button {text!r} in {scope}", f"return {FIND_BUTTON}", scope, text, timeout=timeout)

    def has_button(self, text, scope="body", timeout=20.0):
        """Waits for the button without taking it: an element that React
        replaces meanwhile would be stale on its way back."""
        self.find(f"the button {text!r} in {scope}", f"return {FIND_BUTTON} !== null", scope, text, timeout=timeout)

    def element_call(self, element, what, body):
        return self.call("POST", f"/session/{self.session}/element/{element[ELEMENT]}/{what}", body)

    def click(self, element):
        self.element_call(element, "click", {})

    def type_into(self, element, text):
        self.element_call(element, "value", {"text": text})

    def keys(self, text):
        """Typed as key presses of the focused element, one key at a time."""
        presses = []
        for c in text:
            presses += [{"type": "keyDown", "value": c}, {"type": "keyUp", "value": c}]
        self.call("POST", f"/session/{self.session}/actions",
                  {"actions": [{"type": "key", "id": "keyboard", "actions": presses}]})
        self.call("DELETE", f"/session/{self.session}/actions")


class DriverCase(unittest.TestCase):
    """The program started by WebKitWebDriver on a desktop of its own."""
    binary = BIN
    # The desktop's stand-ins, as ProgramCase's `serve` (a name some cases
    # here give a method).
    standins = None

    def prepare(self):
        """Before the session starts the program."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-wd-"))
        # unittest skips tearDown when setUp fails: each piece has a cleanup
        # too, registered as it starts, which finds nothing left after tearDown.
        self.addCleanup(self.remove_root)
        self.desktop = Desktop(self.root, serve=self.standins)
        # Ending its driver's process group ends the program too.
        self.addCleanup(self.desktop.close)
        write_config(self.desktop, [])
        self.prepare()
        self.driver = WebDriver(self.desktop, free_port(), self.binary)
        self.app_pid = wait_for("the program", lambda: children_of(self.driver.proc.pid, self.binary), timeout=30)[0]
        wait_for("the page", lambda: self.driver.run("return document.readyState") == "complete", timeout=30)
        fail_here("setup")

    def tearDown(self):
        # Ending the session SIGKILLs the program: quit it first.
        if alive(self.app_pid):
            os.kill(self.app_pid, signal.SIGTERM)
            wait_for("the program's exit", lambda: not alive(self.app_pid), timeout=30)
        try:
            self.driver.call("DELETE", f"/session/{self.driver.session}")
        except (AssertionError, OSError):
            pass
        self.desktop.close()
        self.remove_root()

    def remove_root(self):
        # WebKit's helper processes take a moment to follow.
        try:
            wait_for("WebKit's helpers to end", lambda: not pids_with(f"{self.root}"), timeout=10)
        except AssertionError:
            pass
        shutil.rmtree(self.root, ignore_errors=True)

    def panel_records(self):
        prefix = "harbrine: dialog.open "
        return [json.loads(line[len(prefix):]) for line in self.driver.log().splitlines() if line.startswith(prefix)]


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class PageBridge(DriverCase):
    def prepare(self):
        self.answers = f"{self.root}/dialog-answers"
        self.desktop.env["HARBRINE_TEST_DIALOG_ANSWERS"] = self.answers

    def test_commands_operations_and_events_in_order(self):
        self.assertEqual(self.driver.url(), "harbrine://localhost/index.html")
        self.assertEqual(self.driver.run("return document.title"), "Harbrine")
        self.assertEqual(self.driver.run("return [window.innerWidth, window.innerHeight]"), [1320, 860])
        got = self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            const h = window.__HARBRINE__;
            const order = [];
            (async () => {
              const unlisten = await h.listen("window-resized", (p) => order.push("event:" + (typeof p.width)));
              try { await h.invoke("no_such_command", {}); } catch (e) { order.push("error:" + e); }
              order.push("version:" + await h.op("app.version"));
              try { await h.op("window.set_theme", {theme: "dark"}); } catch (e) { order.push("refused:" + e); }
              await h.op("window.toggle_maximize");
              const start = Date.now();
              while (!order.some((o) => o.startsWith("event:")) && Date.now() - start < 5000)
                await new Promise((r) => setTimeout(r, 50));
              order.push("maximized:" + await h.op("window.is_maximized"));
              unlisten();
              await navigator.clipboard.writeText("copied").then(() => order.push("clipboard"), (e) => order.push("clipboard-failed:" + e));
              done(order);
            })().catch((e) => done(["failed:" + e]));
        """)
        self.assertEqual(got[0], "error:Command no_such_command not found")
        self.assertEqual(got[1], "version:0.1.8")
        self.assertEqual(got[2], "refused:window.set_theme not allowed on window main")
        self.assertIn("event:number", got)
        self.assertIn("maximized:true", got)
        self.assertEqual(got[-1], "clipboard")

    def tooltip_shown(self):
        """Whether a GTK tooltip of the program is on screen (a small window named "harbrine")."""
        for line in subprocess.run(["xwininfo", "-root", "-children"], env=self.desktop.env, capture_output=True,
                                   text=True, timeout=10).stdout.splitlines():
            fields = line.split()
            if len(fields) > 1 and fields[0].startswith("0x") and fields[1] == '"harbrine":':
                info = subprocess.run(["xwininfo", "-id", fields[0]], env=self.desktop.env, capture_output=True,
                                      text=True, timeout=10).stdout
                if "IsViewable" in info:
                    return True
        return False

    def test_a_tooltip_goes_when_the_page_covers_its_element(self):
        pencil = "document.querySelector('[data-tile] button[title]')"
        self.driver.find("the tile's edit button", f"return {pencil}")
        ours = int(x_window_ids(self.desktop)[-1])
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(ours)], env=self.desktop.env,
                                  capture_output=True, text=True, timeout=10).stdout
        g = dict(line.split("=") for line in geometry.split())
        left, top = self.driver.run(f"const r = {pencil}.getBoundingClientRect(); return [r.left + r.width / 2, "
                                    "r.top + r.height / 2];")
        x, y = int(g["X"]) + int(left), int(g["Y"]) + int(top)
        for at in ((x - 6, y - 6), (x, y)):
            subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1])], env=self.desktop.env, timeout=10)
            time.sleep(0.2)
        wait_for("the tooltip of the edit button", self.tooltip_shown, timeout=10)
        # The program's own click opens the editor over the button, as the
        # page changes by itself under a still pointer: GTK sees no press.
        self.driver.click(self.driver.find("the edit button", f"return {pencil}"))
        self.driver.find("the editor", "return document.querySelector('[role=dialog]')")
        wait_for("the tooltip to go with its covered element", lambda: not self.tooltip_shown(), timeout=5)

    def test_start_dragging_without_a_pressed_button_is_ignored(self):
        def position():
            wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Harbrine$"], env=self.desktop.env,
                                 capture_output=True, text=True, timeout=10).stdout.split()[-1]
            info = subprocess.run(["xwininfo", "-id", wid], env=self.desktop.env, capture_output=True, text=True,
                                  timeout=10).stdout
            f = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            return int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"])

        before = position()
        self.assertIsNone(self.driver.run_async(
            "const done = arguments[0]; window.__HARBRINE__.op('window.start_dragging').then(done, done);"))
        # A drag begun after the click ended would stick the window to the
        # pointer: moving the pointer must leave it where it was.
        for x, y in ((700, 500), (900, 650), (400, 300)):
            subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=self.desktop.env, timeout=10, check=False)
            time.sleep(0.2)
        self.assertEqual(position(), before)

    def test_a_click_on_the_inactive_window_only_activates_it(self):
        other = self.desktop.spawn(["/usr/bin/python3", "-c", OTHER_WINDOW], env=self.desktop.env,
                                   stdout=subprocess.PIPE)
        self.assertEqual(other.stdout.readline().strip(), b"shown")
        ours = int(x_window_ids(self.desktop)[-1])
        theirs = int(wait_for("the other window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Other$"], env=self.desktop.env, capture_output=True, text=True,
            timeout=10).stdout.split(), timeout=20)[-1])
        subprocess.run(["xdotool", "windowmove", str(theirs), "0", "0"], env=self.desktop.env, timeout=10)
        subprocess.run(["xdotool", "windowactivate", "--sync", str(theirs)], env=self.desktop.env, timeout=10)
        wait_for("the other window active", lambda: active_window(self.desktop) == theirs)
        self.driver.run("""
            window.__presses = [];
            for (const kind of ["mousedown", "mouseup", "click"])
              window.addEventListener(kind, () => window.__presses.push(kind), true);""")
        # Well inside the page, clear of the other window and of the title bar.
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(ours)], env=self.desktop.env,
                                  capture_output=True, text=True, timeout=10).stdout
        g = dict(line.split("=") for line in geometry.split())
        x, y = int(g["X"]) + int(g["WIDTH"]) * 2 // 3, int(g["Y"]) + int(g["HEIGHT"]) * 2 // 3
        click = ["xdotool", "mousemove", str(x), str(y), "click", "1"]
        subprocess.run(click, env=self.desktop.env, timeout=10)
        wait_for("our window active", lambda: active_window(self.desktop) == ours)
        # A second click reaches the page; the first one's events would have
        # come before it. Apart by more than GTK's double-click time.
        time.sleep(0.5)
        subprocess.run(click, env=self.desktop.env, timeout=10)
        presses = wait_for("the second click on the page",
                           lambda: "click" in (p := self.driver.run("return window.__presses")) and p)
        self.assertEqual(presses, ["mousedown", "mouseup", "click"])
        # WebDriver's clicks are the program's own: they reach the page also
        # while another window is active.
        subprocess.run(["xdotool", "windowactivate", "--sync", str(theirs)], env=self.desktop.env, timeout=10)
        wait_for("the other window active again", lambda: active_window(self.desktop) == theirs)
        body = self.driver.call("POST", f"/session/{self.driver.session}/element",
                                {"using": "css selector", "value": "body"})
        self.driver.call("POST", f"/session/{self.driver.session}/element/{list(body.values())[0]}/click", {})
        presses = wait_for("WebDriver's click on the page",
                           lambda: (p := self.driver.run("return window.__presses")).count("click") == 2 and p)
        self.assertEqual(presses, ["mousedown", "mouseup", "click"] * 2)

    def test_refused_messages_navigation_and_windows(self):
        key_less = [
            ("no key", {"kind": "invoke", "id": 900001, "name": "x"}),
            ("a wrong key", {"key": "0" * 32, "kind": "invoke", "id": 900002, "name": "x"}),
        ]
        for what, message in key_less:
            with self.subTest(what):
                self.driver.run("window.webkit.messageHandlers.harbrine.postMessage(JSON.stringify(arguments[0]))",
                                message)
        # A frame cannot get the key: the user script is top-frame only.
        frame = self.driver.run("""
            const f = document.createElement("iframe");
            f.srcdoc = "<p>x</p>";
            document.body.appendChild(f);
            return typeof f.contentWindow.__HARBRINE__;""")
        self.assertEqual(frame, "undefined")
        self.assertIsNone(self.driver.run("return window.open('https://example.com/')"))
        self.driver.run("location.href = 'https://example.com/'")
        time.sleep(1)
        self.assertEqual(self.driver.url(), "harbrine://localhost/index.html")
        self.assertEqual(self.driver.run("return typeof window.__HARBRINE__.invoke"), "function")
        log = wait_for("the refusals", lambda: self.driver.log().count("page message refused") >= 2 and self.driver.log())
        self.assertIn("harbrine: page message refused: page message without the bridge key", log)
        self.assertIn("harbrine: navigation refused: https://example.com/", log)
        # Nothing came back for the key-less messages: no reply slot was
        # ever made for their ids, and the bridge still answers the page.
        self.assertEqual(self.driver.run_async(
            "const done = arguments[0]; window.__HARBRINE__.op('app.version').then(done, done);"), "0.1.8")


    def test_open_panel_builds_the_chooser_and_takes_the_queued_answers(self):
        start = f"{self.root}/pick"
        os.makedirs(f"{start}/web")
        logo = f"{start}/Logo.PNG"  # upper case: GTK's own patterns would hide it
        with open(logo, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        with open(self.answers, "w") as f:
            f.write(f"{start}/web\n{logo}\n\n")
        extensions = ["png", "jpg", "jpeg", "gif", "webp", "svg"]
        got = self.driver.run_async("""
            const [start, extensions, done] = arguments;
            const open = (args) => window.__HARBRINE__.op("dialog.open", args).then((v) => v, (e) => "error:" + e);
            (async () => [
              await open({directory: true, multiple: false, defaultPath: start}),
              await open({directory: false, multiple: false, filters: [{name: "Image", extensions}]}),
              await open({directory: true, multiple: false}),
              await open({directory: true, multiple: false}),
            ])().then(done, (e) => done(["failed:" + e]));
        """, start, extensions)
        # A folder, one image file, a cancel (the empty line), a cancel (no
        # answer left).
        self.assertEqual(got, [f"{start}/web", logo, None, None])
        records = wait_for("the panels in the log", lambda: len(self.panel_records()) == 4 and self.panel_records())
        folder, image = records[0], records[1]
        self.assertEqual((folder["action"], folder["folder"], folder["filters"]), ("select-folder", start, []))
        self.assertEqual(image["action"], "open")
        self.assertEqual(image["filters"], [{"name": "Image", "patterns": [
            "*.[pP][nN][gG]", "*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[gG][iI][fF]", "*.[wW][eE][bB][pP]",
            "*.[sS][vV][gG]"]}])
        self.assertTrue(image["filter_accepts"])
        self.assertEqual([r["answer"] for r in records[2:]], ["", ""])
        self.assertIn("harbrine: dialog answers: none left", self.driver.log())
        # The bridge still answers: no panel was left open.
        self.assertEqual(self.driver.run_async(
            "const done = arguments[0]; window.__HARBRINE__.op('app.version').then(done, done);"), "0.1.8")

# Records what the page sends over the bridge from now on: the bridge's
# object is frozen, its message handler's prototype is not.
SPY_ON_INVOKES = """
    window.__invoked = [];
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.harbrine);
    const post = proto.postMessage;
    proto.postMessage = function (text) {
      const m = JSON.parse(text);
      if (m.kind === "invoke") window.__invoked.push({name: m.name, args: m.args});
      return post.call(this, text);
    };"""

TERMINAL_ROWS = """
    const rows = document.querySelector(`[data-terminal="${arguments[0]}"] .xterm-rows`);
    return rows && [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd());"""


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class ServiceTerminal(DriverCase):
    """A seeded service from its home chip to its live terminal."""

    def prepare(self):
        self.marker = f"harbrine-wd-cat-{os.getpid()}-{time.monotonic_ns()}"
        write_document(self.desktop, {
            "projects": [{"id": "p1", "name": "Shop"}],
            "services": [{"id": "s1", "project_id": "p1", "name": "console", "path": self.root,
                          "command": f"echo console-up; exec -a {self.marker} cat"}]})

    def tearDown(self):
        super().tearDown()
        for pid in pids_with(self.marker):
            os.kill(pid, signal.SIGKILL)

    def rows(self):
        return self.driver.run(TERMINAL_ROWS, "s1") or []

    def test_start_from_the_service_tab_then_type_into_its_terminal(self):
        d = self.driver
        d.click(d.button("console", "[data-chip-row]"))
        d.find("the service tab in front", "return document.querySelector('[data-tab=\"s1\"] [aria-current=page]') !== null")
        d.find("the terminal", TERMINAL_ROWS, "s1")
        d.run(SPY_ON_INVOKES)
        d.click(d.button("Start", "[data-bar='log pane']"))
        # Start is a recovery retry of the generation the page saw: the core
        # makes the never-started service's record and starts it.
        starts = wait_for("the start request", lambda: [
            m for m in d.run("return window.__invoked") if m["name"] in ("recover_service", "start_service")])
        self.assertEqual(starts, [{"name": "recover_service", "args": {
            "serviceId": "s1", "generation": 0, "issueRevision": None, "action": "retry"}}])
        wait_for("the service's output in the terminal", lambda: "console-up" in self.rows(), timeout=30)
        d.has_button("Stop", "[data-bar='log pane']")
        self.assertEqual(len(pids_with(self.marker)), 1)

        # A click on the pane gives the terminal the keyboard; the pty echoes
        # the line and cat writes it back.
        d.click(d.find("the terminal's screen", "return document.querySelector('[data-terminal=\"s1\"] .xterm-screen')"))
        d.keys("typed back 42" + ENTER)
        wait_for("the line echoed and written back", lambda: self.rows().count("typed back 42") == 2, timeout=20)
        self.assertEqual(d.run("return document.querySelector('[data-terminal-status]')"), None)
        self.desktop.screenshot("service-terminal")


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class ProjectFromFolder(DriverCase):
    """A new user's road: a project from a folder, its web service started
    and ready, then MCP's connection text copied and used by a real client."""

    def prepare(self):
        # A new user: no configuration yet.
        shutil.rmtree(os.path.dirname(write_document(self.desktop, {})))
        self.answers = f"{self.root}/dialog-answers"
        self.desktop.env["HARBRINE_TEST_DIALOG_ANSWERS"] = self.answers
        self.folder = f"{self.root}/shop"
        self.port = free_port()
        web = f"{self.folder}/web"
        os.makedirs(web)
        # The server's folder is in its command line: what the tear-down looks
        # for. It listens only once the test has seen the card waiting for it
        # (the gate file), and after a minute at most.
        self.gate = f"{self.root}/listen-now"
        script = (f"i=0; while [ ! -e {self.gate} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
                  f"exec /usr/bin/python3 -m http.server {self.port} --bind 127.0.0.1 --directory {web}")
        with open(f"{web}/package.json", "w") as f:
            json.dump({"name": "web", "private": True, "dependencies": {"react": "18.3.1"},
                       "scripts": {"dev": script}}, f)
        # npm would otherwise ask the registry about its own updates.
        with open(f"{web}/.npmrc", "w") as f:
            f.write("update-notifier=false\nfund=false\n")

    def tearDown(self):
        super().tearDown()
        for pid in pids_with(self.folder):
            os.kill(pid, signal.SIGKILL)

    def card(self, query=""):
        """The web card's text while it matches `query` (cards move between
        groups as their state changes: never kept as elements)."""
        return self.driver.run(
            "return document.querySelector('[data-card][aria-label=\"web\"]' + arguments[0])?.textContent ?? null", query)

    def test_create_start_copy_the_mcp_text_and_list_through_it(self):
        d = self.driver
        # 1. A clean home; the queue answers Browse with the fixture's folder.
        d.click(d.button("Create project"))
        # Typed into whatever has the focus, as a user would: the name field.
        d.find("the dialog", "return document.querySelector('[role=dialog]') !== null")
        d.keys("Shop")
        self.assertEqual(d.run("return document.getElementById('project-name').value"), "Shop")
        with open(self.answers, "w") as f:
            f.write(self.folder + "\n")
        d.click(d.button("Browse", "[role=dialog]"))
        panel = wait_for("the folder panel", lambda: self.panel_records())[0]
        self.assertEqual((panel["action"], panel["answer"]), ("select-folder", self.folder))

        # 2. "web" is found and checked; create.
        found = d.find("the folder's services", """
            const boxes = [...document.querySelectorAll("[data-scan-list] [role=checkbox]")];
            return boxes.length > 0 && boxes.map((b) => [b.innerText.trim(), b.getAttribute("aria-checked")]);""")
        self.assertEqual(found, [["web\nnpm run dev", "true"]])
        d.click(d.button("Create project", "[role=dialog]"))
        wait_for("the dialog closed", lambda: d.run("return document.querySelector('[role=dialog]') === null"))

        # 3. The readiness URL, then Start.
        d.click(d.button("Edit", "[data-card][aria-label='web']"))
        d.click(d.button("Wait for web server", "[role=dialog]"))
        url = f"http://127.0.0.1:{self.port}/"
        d.type_into(d.find("the URL field", "return document.getElementById('service-local-url')"), url)
        d.click(d.button("Save changes", "[role=dialog]"))
        wait_for("the dialog closed", lambda: d.run("return document.querySelector('[role=dialog]') === null"))
        d.click(d.button("Start", "[data-card][aria-label='web']"))

        # 4. The React badge; starting while the dev script sleeps; then
        # running on its port, with Open (not pressed: it would start the
        # desktop's URL handler).
        d.find("the React badge", "return document.querySelector('[data-card] [data-framework=\"react\"]') !== null")
        wait_for("the card waiting for its web server",
                 lambda: url in (self.card("[data-state=starting] [data-readiness-detail]") or ""), timeout=30)
        self.desktop.screenshot("project-starting")
        open(self.gate, "w").close()
        wait_for("the card running", lambda: self.card("[data-state=running]"), timeout=60)
        # The core names every loopback listener "localhost".
        wait_for("the port on the card", lambda: f"localhost:{self.port}" in self.card(), timeout=30)
        d.has_button("Open", "[data-card][aria-label='web']")
        with urllib.request.urlopen(url, timeout=10) as r:
            self.assertEqual(r.status, 200)
        self.desktop.screenshot("project-running")

        # 5. Enable MCP and Copy (a WebDriver click: the clipboard takes a
        # write only inside a user's click).
        d.click(d.button("Options"))
        d.click(d.button("MCP"))
        d.click(d.button("Enable MCP", "[role=dialog]"))
        text = d.find("the connection text", "return document.getElementById('mcp-configuration')?.value || null",
                      timeout=30)
        d.click(d.button("Copy configuration", "[role=dialog]"))
        wait_for("copied", lambda: d.run("return document.querySelector('[data-kind=mcp-copy]').dataset.copied") == "true")
        self.desktop.screenshot("mcp-copied")

        # 6. The clipboard's text (read before Quit: Xvfb has no clipboard
        # manager to keep it), a TOML document naming a private profile that
        # a real MCP client connects with.
        pasted = subprocess.run(["timeout", "5", "xclip", "-o", "-selection", "clipboard"], env=self.desktop.env,
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(pasted.returncode, 0, pasted.stderr)
        self.assertEqual(pasted.stdout, text)
        parsed = subprocess.run(["/usr/bin/python3", "-c",
                                 "import json, sys, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))"],
                                input=pasted.stdout, capture_output=True, text=True, timeout=20)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        server = json.loads(parsed.stdout)["mcp_servers"]["harbrine"]
        self.assertEqual(server["command"], os.path.join(os.path.dirname(BIN), "harbrine-mcp"))
        self.assertEqual(server["args"][0], "--connection-file")
        profile = server["args"][1]
        self.assertEqual(os.stat(profile).st_mode & 0o777, 0o600)
        listed = subprocess.run(["node", f"{HERE}/list_projects.mjs", server["command"], *server["args"]],
                                env=self.desktop.env, cwd=HERE, capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(json.loads(listed.stdout), ["Shop"])

        # 7. Quit from the tray: the service goes with the program; then the
        # session ends.
        Tray(self.desktop).click(["Quit Harbrine"])
        wait_for("the program's exit", lambda: not alive(self.app_pid), timeout=30)
        self.assertEqual(pids_with(self.folder), [])
        self.driver.call("DELETE", f"/session/{self.driver.session}")


DEV_PAGE = """<!doctype html><title>Vite stand-in</title><p id="from">dev server</p>"""


class DevSite:
    """A stand-in for Vite on 127.0.0.1:1420 that records the paths asked."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        with open(f"{folder}/index.html", "w") as f:
            f.write(DEV_PAGE)
        self.paths = []
        site = self

        class Handler(SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def do_GET(self):
                site.paths.append(self.path)
                super().do_GET()

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 1420), Handler)
        Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(DEV_BIN and os.path.exists(DEV_BIN) and AUTOMATION and os.environ.get("HARBRINE_PRIVATE_NET") == "1",
                     "needs the development build's program and a network namespace of its own (port 1420)")
class DevServer(DriverCase):
    binary = DEV_BIN

    def prepare(self):
        self.site = DevSite(f"{self.root}/site")
        self.addCleanup(self.site.close)

    def test_the_page_comes_from_the_dev_server_and_reaches_the_bridge(self):
        self.assertEqual(self.driver.url(), "http://127.0.0.1:1420/")
        self.assertIn("/", self.site.paths)
        self.assertEqual(self.driver.run("return document.getElementById('from').textContent"), "dev server")
        got = self.driver.run_async("""
            const done = arguments[0];
            const h = window.__HARBRINE__;
            (async () => [await h.op("app.version"), typeof (await h.invoke("load_config", {})).projects])()
              .then(done, (e) => done(["failed:" + e]));
        """)
        self.assertEqual(got, ["0.1.8", "object"])
        # Away from the development server is still refused.
        self.driver.run("location.href = 'https://example.com/'")
        time.sleep(1)
        self.assertEqual(self.driver.url(), "http://127.0.0.1:1420/")


# ---- quitting, a second launch, a lost display ----------------------------

BARE = []  # no stand-ins: as on GNOME, no tray host; and here no notification service either


def press(desktop, keys):
    """Real key presses (XTEST) into the window that has the focus."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=desktop.env, timeout=10, check=False)


def window_out_of_sight(desktop):
    """Hidden (a tray host) or minimised (none), in one look."""
    state = window_state(desktop)
    if state is None:
        return False
    if not state[0]:
        return True
    return any("_NET_WM_STATE_HIDDEN" in x_property(desktop, w, "_NET_WM_STATE") for w in x_window_ids(desktop))


def window_in_front(desktop):
    """The id of the main window when it is shown, not minimised, and active."""
    ids = x_window_ids(desktop)
    if not ids or not window_shown(desktop):
        return None
    ours = [w for w in ids if int(w) == active_window(desktop)]
    if not ours or "_NET_WM_STATE_HIDDEN" in x_property(desktop, ours[0], "_NET_WM_STATE"):
        return None
    return ours[0]


def activate_window(desktop):
    wid = wait_for("the window", lambda: x_window_ids(desktop), timeout=60)[-1]
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=desktop.env, timeout=20, check=False)
    wait_for("the window active", lambda: window_in_front(desktop))


def journal_closed(desktop):
    """Whether the journal recorded the end of its session."""
    normal = f"{desktop.root}/home/.local/share/com.norvate.harbrine/diagnostics-v1/normal"
    try:
        with open(normal, "rb") as f:
            return b"app.shutdown_completed" in f.read()
    except FileNotFoundError:
        return False


def started_services(case, command):
    """A configuration whose one service the program starts by itself (the
    checked capture fixture), and the environment that asks for it."""
    write_document(case.desktop, {
        "projects": [{"id": "capture-p", "name": "Web"}],
        "services": [{"id": "capture-s", "project_id": "capture-p", "name": "api", "path": case.root,
                      "command": command}]})
    return dict(case.desktop.env, HARBRINE_SITE_CAPTURE="1")


@unittest.skipUnless(BIN and os.path.exists(BIN), "HARBRINE_BIN is not built")
class QuitAndRelaunch(ProgramCase):
    """With a tray host and a notification service on the session bus."""

    def runtime_folder(self):
        return f"{self.root}/run/com.norvate.harbrine"

    def test_a_second_launch_brings_the_window_back_and_ends_quietly(self):
        write_config(self.desktop, [])
        app = self.start()
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        close_window(self.desktop)
        wait_for("the window out of sight", lambda: window_out_of_sight(self.desktop))

        env = dict(self.desktop.env, DESKTOP_STARTUP_ID="launcher-42_TIME100")
        second = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, "", ""))
        wid = wait_for("the window in front", lambda: window_in_front(self.desktop))
        self.assertIn('"launcher-42_TIME100"', x_property(self.desktop, wid, "_NET_STARTUP_ID"))
        self.desktop.screenshot(f"{type(self).__name__}-second-launch")

        # An instance that cannot answer (stopped): after 2 s the launch
        # says why it cannot run, as before.
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            stuck = Harbrine(self.desktop)
            self.assertEqual(stuck.wait(60), 101)
            self.assertGreaterEqual(time.monotonic() - started, 2)
            self.assertIn(SETUP_FAILED, stuck.output())
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)

        # A killed instance leaves its socket; the next one replaces it and
        # is reached.
        app.kill()
        self.assertEqual(len(os.listdir(self.runtime_folder())), 1)
        app = self.start()
        wait_for("the new window", lambda: window_shown(self.desktop), timeout=60)
        close_window(self.desktop)
        wait_for("the new window out of sight", lambda: window_out_of_sight(self.desktop))
        self.assertEqual(Harbrine(self.desktop).wait(60), 0)
        wait_for("the new window in front", lambda: window_in_front(self.desktop))

        # Ctrl+Q on the page quits; nothing of the channel is left. The page
        # may still be loading: the key is pressed again until it has.
        wait_for("the exit", lambda: press(self.desktop, "ctrl+q") or app.proc.poll() is not None, timeout=60,
                 step=1)
        self.assertEqual(app.wait(30), 0, app.output())
        self.assertFalse(os.path.exists(self.runtime_folder()))

    def test_ctrl_shift_q_runs_the_exit_sequence(self):
        # Deaf to SIGTERM and SIGHUP: only the exit sequence's SIGKILL ends it.
        env = started_services(self, f"trap '' TERM HUP; exec -a {self.marker} sleep 300")
        app = self.start(env=env)
        wait_for("the service", lambda: pids_with(self.marker), timeout=60)
        activate_window(self.desktop)
        press(self.desktop, "ctrl+shift+q")
        self.assertEqual(app.wait(30), 0, app.output())
        self.assertEqual(pids_with(self.marker), [])
        self.assertTrue(journal_closed(self.desktop))

    def test_a_lost_display_runs_the_exit_sequence(self):
        env = started_services(self, f"trap '' HUP; exec -a {self.marker} sleep 300")
        app = self.start(env=env)
        wait_for("the service", lambda: pids_with(self.marker), timeout=60)
        wait_for("the window", lambda: window_shown(self.desktop), timeout=60)
        self.desktop.xvfb.kill()
        self.assertEqual(app.wait(30), 1, app.output())
        self.assertIn("harbrine: the connection to the display was lost", app.output())
        self.assertEqual(pids_with(self.marker), [])
        self.assertTrue(journal_closed(self.desktop))
        self.assertFalse(os.path.exists(self.runtime_folder()))


class QuitAndRelaunchBare(QuitAndRelaunch):
    """No tray host and no notification service: closing minimises."""
    serve = BARE


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class QuitFromThePage(DriverCase):
    """The Options menu's Quit, and the quit keys around a terminal."""

    def prepare(self):
        self.marker = f"harbrine-wd-quit-{os.getpid()}-{time.monotonic_ns()}"
        flavour = "dark" if "keys" in self._testMethodName else "light"
        # The terminal hands Ctrl+Q on as it is (no flow control), and cat
        # shows it.
        write_document(self.desktop, {
            "projects": [{"id": "p1", "name": "Shop"}],
            "services": [{"id": "s1", "project_id": "p1", "name": "console", "path": self.root,
                          "command": f"stty -ixon -icanon; echo console-up; exec -a {self.marker} cat -v"}],
            "display": {"flavour": flavour}})

    def tearDown(self):
        super().tearDown()
        for pid in pids_with(self.marker):
            os.kill(pid, signal.SIGKILL)

    def open_options(self, shot):
        d = self.driver
        d.click(d.button("Options"))
        menu = d.find("the Options menu", "return document.querySelector('[role=group][aria-label=Options]')")
        time.sleep(0.5)  # let the menu draw for the screenshot
        self.desktop.screenshot(f"{type(self).__name__}-{shot}")
        return menu

    def ended(self):
        wait_for("the program's exit", lambda: not alive(self.app_pid), timeout=30)
        self.assertEqual(pids_with(self.marker), [])
        self.assertTrue(journal_closed(self.desktop))

    def start_service(self):
        d = self.driver
        d.click(d.button("console", "[data-chip-row]"))
        d.find("the terminal", TERMINAL_ROWS, "s1")
        d.click(d.button("Start", "[data-bar='log pane']"))

    def test_the_options_menu_quits(self):
        d = self.driver
        self.start_service()
        wait_for("the service", lambda: pids_with(self.marker), timeout=30)
        self.open_options("options-menu-light")
        entries = d.run("return [...document.querySelectorAll('[role=group][aria-label=Options] button')]"
                        ".map((b) => b.textContent)")
        self.assertEqual(entries, ["Create project", "Keyboard shortcuts", "MCP", "Settings", "Quit HarbrineCtrl+Q"])
        # Clicked from the page after this call returns: WebDriver's own click
        # would wait on a program that is ending.
        d.run("setTimeout(() => arguments[0].click(), 100)",
              d.button("Quit HarbrineCtrl+Q", "[role=group][aria-label=Options]"))
        self.ended()

    def test_keys_in_a_terminal_are_the_shells_but_ctrl_shift_q(self):
        d = self.driver
        self.open_options("options-menu-dark")
        d.click(d.button("Options"))
        self.start_service()
        rows = lambda: d.run(TERMINAL_ROWS, "s1") or []
        wait_for("the service's output", lambda: "console-up" in rows(), timeout=30)
        d.click(d.find("the terminal's screen", "return document.querySelector('[data-terminal=\"s1\"] .xterm-screen')"))
        activate_window(self.desktop)
        press(self.desktop, "ctrl+q")
        wait_for("Ctrl+Q in the terminal", lambda: any("^Q" in r for r in rows()), timeout=20)
        # Still running: a command asked after the key is answered.
        self.assertEqual(d.run_async(
            "const done = arguments[0]; window.__HARBRINE__.op('app.version').then(done, done);"), "0.1.8")
        press(self.desktop, "ctrl+shift+q")
        self.ended()


class QuitFromThePageBare(QuitFromThePage):
    standins = BARE


def pids_in_environment(text):
    """The live processes whose environment holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return [p for p in found if alive(p)]


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


# Runs one test of a file, then names the threads still running: a release
# host or a dev site left serving.
RUN_AND_COUNT_THREADS = """
import importlib, os, sys, threading, unittest
path, name = sys.argv[1:]
sys.path.insert(0, os.path.dirname(path))
unittest.main(module=importlib.import_module(os.path.basename(path)[:-3]), argv=[path, name], exit=False)
print("threads left:", [t.name for t in threading.enumerate() if t is not threading.main_thread()], file=sys.stderr)
"""


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class FixtureCleanup(unittest.TestCase):
    """unittest skips tearDown when setUp raises: a setup that fails once its
    display, window manager, bus, stand-ins, driver, program and servers run
    must still end them all and remove its folders."""

    def test_a_failed_setup_leaves_no_process_and_no_folder(self):
        for script, test, step in (("desktop_test.py", "DesktopRun.test_without_a_tray_host_close_minimises", "desktop"),
                                   ("desktop_test.py", "DesktopRun.test_without_a_tray_host_close_minimises", "setup"),
                                   ("update_page_test.py", "UpdatePage", "setup")):
            with self.subTest(test=test, step=step):
                # The run's temporary folder is in the environment of every
                # process it starts (as TMPDIR, or its desktop's beneath it).
                tmp = os.path.realpath(tempfile.mkdtemp(prefix="harbrine-cleanup-"))
                try:
                    env = {**os.environ, "TMPDIR": tmp, "HARBRINE_E2E_FAIL_AT": step}
                    # A file, not a pipe: what the run leaves would hold a pipe open.
                    with tempfile.TemporaryFile() as log:
                        subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", RUN_AND_COUNT_THREADS,
                                        f"{HERE}/{script}", test], env=env, stdout=log, stderr=log, timeout=150)
                        log.seek(0)
                        out = log.read().decode(errors="replace")
                    self.assertIn(f"setup failed at {step}, as asked", out)
                    self.assertIn("threads left: []", out)
                    # WebKit's helpers follow their program within moments.
                    try:
                        wait_for("the run's processes to end", lambda: not pids_in_environment(tmp), timeout=15)
                    except AssertionError:
                        pass
                    self.assertEqual([command_line(p) for p in pids_in_environment(tmp)], [])
                    self.assertEqual(os.listdir(tmp), [])
                finally:
                    for pid in pids_in_environment(tmp):
                        os.kill(pid, signal.SIGKILL)
                    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
