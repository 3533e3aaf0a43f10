# labels: e2e usb
"""The updater as a person sees it: a download and an update at terminals of
60, 80 and 132 columns (tmux), against the update server on 127.0.0.1 and
the virtual device on the emulated USB bus. The finished screen must hold no
wrapped line and no stale progress bar, and must tell the size and the rate
of what was moved; standard output that is not a terminal gets none of it."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from test_update_e2e import (UPDATER, ServerAndDevicesTest, device, firmware_image, make_bird,
                             usb_available)

WIDTHS = (60, 80, 132)
FIRMWARE_BYTES = 96 * 1024
BAR = re.compile(r"\[[= >]*\]|=>|\d+%")
SUMMARY = re.compile(r"\d+(\.\d)? (B|KiB|MiB) in \d+\.\d s \(\d+(\.\d)? (B|KiB|MiB)/s\)")


class Tmux:
    """A private tmux server with one window of the given size."""

    def __init__(self, work, width, height=60):
        self.socket = os.path.join(work, "tmux-%d.sock" % width)
        self.width = width
        self.height = height

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], capture_output=True,
                              text=True, timeout=30)

    def run(self, env, argv, timeout=240):
        """Runs argv in the window; returns its exit status and the whole
        screen with its scrollback, wrapped rows joined."""
        exports = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items())
        command = "env %s %s; echo \"<exit $?>\"; sleep 600" % (exports, " ".join(shlex.quote(a) for a in argv))
        r = self.tmux("new-session", "-d", "-x", str(self.width), "-y", str(self.height), "-s", "t", command)
        if r.returncode != 0:
            raise RuntimeError("tmux did not start: %s" % r.stderr)
        self.tmux("set-option", "-g", "history-limit", "20000")
        deadline = time.monotonic() + timeout
        try:
            while True:
                screen = self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "t").stdout
                m = re.search(r"<exit (\d+)>", screen)
                if m or time.monotonic() > deadline:
                    break
                time.sleep(0.3)
        finally:
            self.tmux("kill-server")
        return (int(m.group(1)) if m else None), screen


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class TerminalTest(ServerAndDevicesTest):
    FIRST = 0x40F58500

    @classmethod
    def setUpClass(cls):
        cls.require_tools()
        cls.work = tempfile.mkdtemp(prefix="updater-terminal-")
        image = firmware_image(size=FIRMWARE_BYTES)
        for i in range(len(WIDTHS)):
            repo = os.path.join(cls.work, "repo", "%08X" % (cls.FIRST + i))
            os.makedirs(repo)
            make_bird(os.path.join(repo, "fw-1300.bird"), cls.work, image=image)
        cls.start_rig([device("%08X" % (cls.FIRST + i)) for i in range(len(WIDTHS))])

    def argv(self, serial, store):
        return [UPDATER, "-G", "-U", "-d", "%08X" % serial, "-i", store, "-u", self.server.host_port]

    def env(self):
        env = dict(self.vdev.env)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        return env

    def test_download_and_update_fit_the_terminal(self):
        for i, width in enumerate(WIDTHS):
            with self.subTest(width=width):
                store = tempfile.mkdtemp(prefix="store-", dir=self.work)
                status, screen = Tmux(self.work, width).run(self.env(), self.argv(self.FIRST + i, store))
                lines = [line.rstrip() for line in screen.splitlines()]
                self.assertEqual(status, 0, screen)
                self.assertIn("Update time:", screen)
                for line in lines:
                    self.assertLessEqual(len(line), width - 1, "wrapped line %r" % line)
                    self.assertIsNone(BAR.search(line), "stale progress line %r" % line)
                summaries = [line for line in lines if SUMMARY.search(line)]
                # The download, and each firmware block of the transfer.
                self.assertTrue(any(line.startswith("  Downloading: ") for line in summaries), screen)
                self.assertTrue(any(SUMMARY.match(line.strip()) for line in summaries), screen)

    def test_redirected_output_gets_no_progress(self):
        store = tempfile.mkdtemp(prefix="store-", dir=self.work)
        # A fresh device directory: the same device updated again.
        env = dict(os.environ, **self.env())
        r = subprocess.run(self.argv(self.FIRST, store), capture_output=True, text=True, timeout=240, env=env,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("\r", r.stdout)
        self.assertNotIn("\x1b", r.stdout)
        self.assertIsNone(SUMMARY.search(r.stdout))
        self.assertNotIn("\x1b", r.stderr)


if __name__ == "__main__":
    unittest.main()
