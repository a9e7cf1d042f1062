#!/usr/bin/python3
"""The update road of the page against the real core, through WebKitWebDriver:
a loopback HTTPS release host (a certificate and a minisign key made at test
time), the start-up check, the update square, the download and its check,
the page's own decision to finish, and where the core's install ends: its
error in the build tree, which it may not replace, and from an installed
bundle the relaunch into the new version's program in the same process.

Environment: as desktop_test.py (HARBRINE_BIN, HARBRINE_AUTOMATION,
HARBRINE_SHOTS)."""
import base64
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from threading import Thread

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import AUTOMATION, BIN, DriverCase, alive, wait_for  # noqa: E402

VERSION = "0.2.0"
BUNDLE_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "manifest", "bundle.json")


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=60)


def bundle_archive(programs):
    """One top folder holding a bundle: its bundle.json, naming the release
    and the platform as the bundle target writes it, and both programs."""
    with open(BUNDLE_JSON) as f:
        manifest = {**json.load(f), "version": VERSION, "platform": "linux-x86_64"}
    files = {"bundle.json": json.dumps(manifest).encode(), **programs}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        top = tarfile.TarInfo("harbrine")
        top.type, top.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(top)
        for name, data in files.items():
            info = tarfile.TarInfo(f"harbrine/{name}")
            info.size, info.mode = len(data), 0o644 if name == "bundle.json" else 0o755
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class ReleaseHost:
    """A release manifest and its signed package over HTTPS on 127.0.0.1."""

    def __init__(self, folder, package):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.pem",
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", cwd=folder)
        run("minisign", "-G", "-W", "-p", "release.pub", "-s", "release.key", cwd=folder)
        with open(f"{folder}/release.pub", "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()
        with open(f"{folder}/harbrine.tar.gz", "wb") as f:
            f.write(package)
        run("minisign", "-S", "-s", "release.key", "-m", "harbrine.tar.gz", "-t", f"harbrine {VERSION}", cwd=folder)
        with open(f"{folder}/harbrine.tar.gz.minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()

        self.requests = []
        host = self
        routes = {"/harbrine.tar.gz": (package, "application/gzip")}

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                host.requests.append(self.path)
                body, kind = routes.get(self.path, (b"not found", "text/plain"))
                self.send_response(200 if self.path in routes else 404)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(f"{folder}/host.pem", f"{folder}/host.key")
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        base = f"https://127.0.0.1:{self.server.server_address[1]}"
        manifest = {"version": VERSION, "packages": {"linux-x86_64": {
            "url": f"{base}/harbrine.tar.gz", "size": len(package), "signature": signature}}}
        routes["/updates/latest.json"] = (json.dumps(manifest).encode(), "application/json")
        self.endpoint = f"{base}/updates/latest.json"
        self.ca_file = f"{folder}/host.pem"
        Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ReleaseCase(DriverCase):
    """The program started against a release host serving `package`."""

    def serve(self, package, **env):
        self.release = ReleaseHost(f"{self.root}/release", package)
        self.addCleanup(self.release.close)
        self.desktop.env.update({
            "HARBRINE_TEST_UPDATE_ENDPOINT": self.release.endpoint,
            "HARBRINE_TEST_UPDATE_KEY": self.release.public_key,
            "HARBRINE_TEST_UPDATE_CA_FILE": self.release.ca_file,
            **env,
        })

    def wait_for_square(self, check):
        # The start-up check has its own limits: 15 s to connect, 30 s for
        # the manifest.
        try:
            wait_for("the update square", check, timeout=60)
        except AssertionError as e:
            state = self.driver.run_async("""
                const done = arguments[arguments.length - 1];
                window.__HARBRINE__.invoke("update_state").then(done, (e) => done("refused: " + e));
            """)
            raise AssertionError(f"{e}: the core says {state}, the host was asked {self.release.requests}") from None

    def slot(self):
        return self.driver.run("""
            const slot = document.querySelector("[data-updater-slot]");
            if (!slot) return null;
            const main = slot.querySelector("[data-update-square], [data-update-word]");
            return { label: main.getAttribute("aria-label") || main.textContent, status: slot.querySelector('[role="status"]').textContent };
        """)


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class UpdatePage(ReleaseCase):
    """harbrine run from the build tree, which it may not replace."""

    def prepare(self):
        # A program of this machine: the download's check reads its ELF header.
        with open("/bin/true", "rb") as f:
            program = f.read()
        self.serve(bundle_archive({"harbrine": program, "harbrine-mcp": program}))

    def test_the_square_downloads_and_verifies_and_the_page_finishes_at_once(self):
        # The start-up check finds the release.
        self.wait_for_square(lambda: (self.slot() or {}).get("label") == f"Update to {VERSION}")
        self.assertEqual(self.release.requests, ["/updates/latest.json"])
        # What the page hears from here on (the bridge object is frozen, so
        # what it asks shows in what the core answers).
        self.driver.run("""
            window.__seen = [];
            window.__HARBRINE__.listen("update-state", (s) => window.__seen.push(s));
        """)
        self.driver.run('document.querySelector("button[data-update-square]").click()')
        # This build cannot replace its own folder, so the install ends in
        # its error and the slot offers to retry the finish.
        wait_for("the install's end", lambda: (self.slot() or {}).get("label") == "Retry finish", timeout=60)
        self.desktop.screenshot("update-install-failed")
        seen = self.driver.run("return window.__seen")
        kinds = [s["kind"] + (":" + s["stage"] if s.get("stage") else "") for s in seen]
        self.assertEqual([k for k in kinds if k != "downloading"], ["verifying", "ready", "installing", "error:install"], kinds)
        downloads = [s for s in seen if s["kind"] == "downloading"]
        self.assertEqual(downloads[0], {"revision": downloads[0]["revision"], "kind": "downloading", "attempt_id": "update-1",
                                        "version": VERSION, "percent": None})
        self.assertTrue(all(s["revision"] < t["revision"] for s, t in zip(seen, seen[1:])))
        # Asked for here, visible, nothing edited: a ready attempt the page
        # did not defer (a deferral comes back as ready again, manual only)
        # goes straight to installing, which only a manual finish starts.
        ready = next(s for s in seen if s["kind"] == "ready")
        self.assertEqual((ready["manual_only"], ready["blocked_by"]), (False, []))
        self.assertEqual(self.release.requests, ["/updates/latest.json", "/harbrine.tar.gz"])
        self.assertEqual(self.slot()["status"], "Couldn’t install the update.")
        self.assertFalse(self.driver.run('return document.querySelector("[data-update-finalizing]") !== null'))


# The new version's program: it notes what it runs as and whether the old
# instance's locks are free (written whole, then renamed), then ends.
FIXTURE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
static int free_lock(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return taken;
}
int main(int argc, char** argv) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  char part[4096];
  snprintf(part, sizeof part, "%s.part", getenv("HARBRINE_FIXTURE_RECORD"));
  FILE* f = fopen(part, "w");
  fprintf(f, "{\"pid\": %d, \"exe\": \"%s\", \"config_lock\": %d, \"journal_lock\": %d, \"args\": [", getpid(), exe,
          free_lock(getenv("HARBRINE_FIXTURE_CONFIG_LOCK")), free_lock(getenv("HARBRINE_FIXTURE_JOURNAL_LOCK")));
  for (int i = 0; i < argc; i++) fprintf(f, "%s\"%s\"", i ? ", " : "", argv[i]);
  fprintf(f, "]}\n");
  fclose(f);
  return rename(part, getenv("HARBRINE_FIXTURE_RECORD")) == 0 ? 0 : 1;
}
"""


@unittest.skipUnless(BIN and os.path.exists(BIN) and AUTOMATION, "needs a build that accepts --automation")
class UpdateRelaunch(ReleaseCase):
    """harbrine run from an installed bundle: the square ends in the new
    version's program, in the same process."""

    def prepare(self):
        self.install = f"{self.root}/apps/Harbrine"
        os.makedirs(self.install)
        for name in ("harbrine", "harbrine-mcp"):
            shutil.copy2(os.path.join(os.path.dirname(BIN), name), f"{self.install}/{name}")
        shutil.copy2(BUNDLE_JSON, f"{self.install}/bundle.json")
        self.binary = f"{self.install}/harbrine"
        release = f"{self.root}/release"
        os.makedirs(release)
        with open(f"{release}/fixture.c", "w") as f:
            f.write(FIXTURE)
        run("cc", "-O1", "-o", "fixture", "fixture.c", cwd=release)
        with open(f"{release}/fixture", "rb") as f:
            self.fixture = f.read()
        self.record = f"{self.root}/relaunched.json"
        home = self.desktop.env["HOME"]
        self.serve(bundle_archive({"harbrine": self.fixture, "harbrine-mcp": self.fixture}),
                   HARBRINE_FIXTURE_RECORD=self.record,
                   HARBRINE_FIXTURE_CONFIG_LOCK=f"{home}/.config/com.norvate.harbrine/config-owner.lock",
                   HARBRINE_FIXTURE_JOURNAL_LOCK=f"{home}/.local/share/com.norvate.harbrine/diagnostics-v1/owner")

    def test_the_square_ends_in_the_new_program_in_the_same_process(self):
        square = 'document.querySelector("button[data-update-square]")'
        self.wait_for_square(lambda: self.driver.run(f"return {square} !== null"))
        self.driver.run(f"{square}.click()")
        def ended():
            if os.path.exists(self.record):
                return "relaunched"
            # Once the page is gone the driver cannot ask it any more.
            try:
                return self.driver.run("""
                    // "Restart to update" shows on the way; only a "Retry" ends it.
                    const word = document.querySelector("[data-update-word]");
                    if (!word || !word.textContent.startsWith("Retry")) return null;
                    return "error: " + document.querySelector("[data-updater-slot] [role=status]").textContent;
                """)
            except (AssertionError, OSError):
                return None
        self.assertEqual(wait_for("the relaunch", ended, timeout=60), "relaunched")
        with open(self.record) as f:
            got = json.load(f)
        self.assertEqual(got["pid"], self.app_pid)
        self.assertEqual(got["args"], [self.binary, "--automation"])
        self.assertEqual(got["exe"], self.binary)
        self.assertEqual((got["config_lock"], got["journal_lock"]), (1, 1))
        with open(self.binary, "rb") as f:
            self.assertEqual(f.read(), self.fixture)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["Harbrine"])
        wait_for("the fixture's exit", lambda: not alive(self.app_pid), timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
