"""Shared set-up for the tests that run several updaters on one store: the
virtual device on the emulated USB bus, the update server on 127.0.0.1 with
two builds per device, and checks of the history and the stored files."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_update_e2e import (UPDATER, ServerAndDevicesTest, firmware_image, make_bird,  # noqa: E402
                             personalised)

BUILDS = (1234, 1300)
STAMP = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
LINE = re.compile(r"^[A-Z_]+=[^\n]*\n$")


def image(build):
    return firmware_image(1500, seed=build)


class StoreRuns(ServerAndDevicesTest):
    """Base of the test classes; SERIALS names their devices."""
    SERIALS = ()

    @classmethod
    def setUpClass(cls):
        cls.require_tools()
        cls.work = tempfile.mkdtemp(prefix="updater-shared-store-")
        cls.repo_files = {}
        for build in BUILDS:
            path = make_bird(os.path.join(cls.work, "%d.bird" % build), cls.work, build=build, image=image(build))
            with open(path, "rb") as f:
                cls.repo_files[build] = f.read()
        for serial in cls.SERIALS:
            os.makedirs(os.path.join(cls.work, "repo", "%08X" % serial))
            for build in BUILDS:
                shutil.copy(os.path.join(cls.work, "%d.bird" % build),
                            os.path.join(cls.work, "repo", "%08X" % serial, "fw-%d.bird" % build))
        cls.start_rig([dict(serial="%08X" % serial, model=19, module=6, links=["usb"],
                            heartbeat_ms=0, loader_start_ms=100, reboot_ms=200) for serial in cls.SERIALS])

    def setUp(self):
        super().setUp()
        self.env = self.updater_env()

    def device_dir(self, serial):
        return os.path.join(self.store, "updater", "%08X" % serial)

    def start(self, serial, *args):
        return subprocess.Popen([UPDATER, *args, "-d", "%08X" % serial, "-i", self.store,
                                 "-u", self.server.host_port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, env=self.env)

    def finish(self, proc, what):
        out, err = proc.communicate(timeout=240)
        self.assertEqual((proc.returncode, err), (0, ""), "%s:\n%s" % (what, out))

    def run_updater(self, serial, *args):
        self.finish(self.start(serial, *args), " ".join(args))

    def device_ready(self, serial):
        state = self.vdev.wait_state("%08X" % serial, lambda s: s["mode"] != "down")
        self.assertNotEqual(state["mode"], "down")

    def history(self, serial):
        """The device's settings; every line must be a whole KEY=VALUE line."""
        with open(os.path.join(self.device_dir(serial), ".settings")) as f:
            lines = f.readlines()
        for line in lines:
            self.assertRegex(line, LINE)
        return dict(line.rstrip("\n").split("=", 1) for line in lines)

    def check_history(self, serial, downloads, transfers, created):
        """LATEST_DOWNLOAD and LATEST_TRANSFER are among the values allowed,
        CREATED_TIME never changes, and every date is a whole time stamp."""
        history = self.history(serial)
        self.assertIn(history.get("LATEST_DOWNLOAD"), downloads, history)
        self.assertIn(history.get("LATEST_TRANSFER"), transfers, history)
        self.assertEqual(history["CREATED_TIME"], created)
        dates = ["UPDATED_TIME", "LAST_DOWNLOAD_DATE"] + (["LAST_TRANSFER_DATE"] if "LATEST_TRANSFER" in history else [])
        for key in dates:
            self.assertRegex(history[key], STAMP)
        return history

    def check_files(self, serial, temporaries_allowed=False):
        """Every stored build is the server's file byte for byte; nothing else
        is visible, and no temporary is left unless a writer was killed."""
        directory = self.device_dir(serial)
        for name in os.listdir(directory):
            if name.startswith("."):
                if name != ".settings":
                    self.assertTrue(temporaries_allowed, "temporary left behind: " + name)
                    self.assertRegex(name, r"^\..+\.\d+\.\w+\.tmp$")
                continue
            build = int(re.fullmatch(r"(\d+)\.bird", name).group(1))
            with open(os.path.join(directory, name), "rb") as f:
                self.assertEqual(f.read(), self.repo_files[build], name)

    def check_firmware(self, serial, build):
        self.assertEqual(self.vdev.firmware("%08X" % serial), personalised(image(build), serial))
