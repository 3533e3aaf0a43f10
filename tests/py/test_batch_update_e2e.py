# labels: e2e usb netns
"""Updates of many devices in one run: the real updater against the virtual
device, with several devices on the emulated USB bus, behind a router, and
(in a private network namespace, found by discovery) over TCP/IP beside USB.
Every device must end with its own personalised image and its own history;
a device that fails leaves the others to finish."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from test_update_e2e import (NEW_BUILD, UPDATER, VDEV, ServerAndDevicesTest, device,  # noqa: E402
                             firmware_image, make_bird, personalised, settings,
                             usb_available)
from test_terminal import Tmux  # noqa: E402

OLD_BUILD = 1000


def hexes(serials):
    return ["%08X" % s for s in serials]


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class BatchUsbTest(ServerAndDevicesTest):
    DIRECT = [0x40F58B00 + i for i in range(5)]
    FAILING = 0x40F58B10
    ROUTER = 0xD2720B00
    CHILDREN = [0x2181F0B0, 0x2181F0B1, 0x2181F0B2]

    @classmethod
    def setUpClass(cls):
        cls.require_tools()
        cls.work = tempfile.mkdtemp(prefix="updater-batch-e2e-")
        fast = dict(loader_start_ms=100, reboot_ms=200)
        devices = [device(sn, **fast) for sn in hexes(cls.DIRECT + [cls.FAILING])]
        devices.append(device("%08X" % cls.ROUTER, module=2, children=[
            dict(serial="%08X" % sn, model=19, bus_address=8 + 2 * i, **fast)
            for i, sn in enumerate(cls.CHILDREN)]))
        # The update server holds a build for two of the devices (-G -U).
        repo = os.path.join(cls.work, "repo")
        for serial in cls.DIRECT[:2]:
            os.makedirs(os.path.join(repo, "%08X" % serial))
            make_bird(os.path.join(repo, "%08X" % serial, "fw-%d.bird" % NEW_BUILD), cls.work)
        cls.start_rig(devices)
        cls.bird = make_bird(os.path.join(cls.work, "fw.bird"), cls.work)

    def setUp(self):
        super().setUp()
        # Every device runs its application and the old build, holds no image,
        # and is known to the store (so that its history is kept).
        for sn in hexes(self.DIRECT + [self.FAILING, self.ROUTER] + self.CHILDREN):
            state = self.vdev.wait_state(sn, lambda s: s["mode"] != "down")
            self.assertNotEqual(state["mode"], "down", sn)
            self.vdev.call("clear_faults", serial=sn)
            self.vdev.call("set", serial=sn, mode="app", build=OLD_BUILD)
            self.vdev.call("clear_images", serial=sn)
            os.makedirs(os.path.join(self.store, "updater", sn))

    def run_updater(self, *args, env=None, timeout=240):
        env = dict(os.environ, **self.vdev.env, **(env or {}))
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        started = time.monotonic()
        r = subprocess.run([UPDATER, *args, "-i", self.store, "-u", self.server.host_port], capture_output=True,
                           text=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
        r.elapsed = time.monotonic() - started
        return r

    def history(self, serial):
        return settings(os.path.join(self.store, "updater", "%08X" % serial, ".settings"))

    def assert_updated(self, serial, transfer):
        sn = "%08X" % serial
        self.assertEqual(self.vdev.firmware(sn), personalised(firmware_image(), serial), sn)
        self.assertEqual(self.history(serial).get("LATEST_TRANSFER"), transfer, sn)

    def assert_untouched(self, serial):
        sn = "%08X" % serial
        self.assertEqual(self.vdev.firmware(sn), b"", sn)
        self.assertNotIn("LATEST_TRANSFER", self.history(serial), sn)

    def test_every_device_on_the_bus(self):
        r = self.run_updater("-U", "--all", "-t", "USB", "-f", self.bird)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")
        everyone = self.DIRECT + [self.FAILING, self.ROUTER]
        for serial in everyone:
            self.assert_updated(serial, self.bird)
        # Behind the router nothing was touched: only devices on the bus count.
        for serial in self.CHILDREN:
            self.assert_untouched(serial)
        # Redirected: one line per device and phase, no progress drawing.
        self.assertNotIn("\r", r.stdout)
        self.assertNotIn("\x1b", r.stdout)
        for sn in hexes(everyone):
            lines = [line for line in r.stdout.splitlines() if line.startswith(sn + ": ")]
            phases = [line.split(": ", 1)[1].split(" (")[0] for line in lines]
            self.assertEqual(phases[:-1], ["connecting", "sending loader", "starting loader",
                                           "waiting for its loader", "sending firmware", "rebooting"], r.stdout)
            self.assertRegex(lines[-1], r": updated to build %d in \d+\.\d s$" % NEW_BUILD)
            self.assertRegex(r.stdout, r"\n    %s  Saffiron +%d +%d +updated +\d+\.\d s\n" % (sn, OLD_BUILD, NEW_BUILD))
        self.assertIn("\nUpdated %d of %d devices\n" % (len(everyone), len(everyone)), r.stdout)

    def test_a_device_that_fails_leaves_the_others_to_finish(self):
        # The link drops at the first firmware chunk's commit; the device is
        # away for a while, back in its loader.
        self.vdev.call("fault", serial="%08X" % self.FAILING,
                       fault={"name": "drop", "match": "5f05", "down_ms": 1500})
        others = self.DIRECT[:3]
        r = self.run_updater("-U", "-d", ",".join(hexes(others[:2] + [self.FAILING] + others[2:])), "-f", self.bird)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for serial in others:
            self.assert_updated(serial, self.bird)
        self.assertNotIn("LATEST_TRANSFER", self.history(self.FAILING))
        sn = "%08X" % self.FAILING
        # Its errors, named by the device; what to do next.
        self.assertRegex(r.stderr, r"(?m)^%s: Firmware block 1 of 1 failed \[\d+, .+\]$" % sn)
        self.assertIn("%s: " % sn, r.stderr)
        self.assertRegex(r.stderr, r"(?m)^%s: .*updater -U -d %s" % (sn, sn))
        # Its summary row says why; the others' say they were updated.
        row = re.search(r"(?m)^    %s  .*$" % sn, r.stdout).group(0)
        self.assertRegex(row, r"^    %s  Saffiron +%d +- +failed +\d+\.\d s  \S" % (sn, OLD_BUILD))
        first_error = [line for line in r.stderr.splitlines() if line.startswith(sn + ": ")][0].split(": ", 1)[1]
        self.assertTrue(row.endswith("  " + first_error), (row, r.stderr))
        self.assertIn("\nUpdated 3 of 4 devices; 1 failed\n", r.stdout)

    def test_if_newer_leaves_a_device_on_the_chosen_build(self):
        current, old = self.DIRECT[0], self.DIRECT[1]
        self.vdev.call("set", serial="%08X" % current, build=NEW_BUILD)
        loader_log = self.vdev.state("%08X" % current)["loader"]["log_tail"]
        r = self.run_updater("-U", "-d", "%08X" % current, "-d", "%08X" % old, "-f", self.bird, "--if-newer",
                             "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual((report["command"], report["result"], report["error"]), ("update", "ok", None))
        devices = {d["serial"]: d for d in report["devices"]}
        self.assertEqual(list(devices), hexes([current, old]))  # in the order given
        skipped, updated = devices["%08X" % current], devices["%08X" % old]
        self.assertEqual((skipped["result"], skipped["build_before"], skipped["build_after"], skipped["reason"]),
                         ("skipped", NEW_BUILD, NEW_BUILD, "already runs build %d" % NEW_BUILD))
        self.assertEqual((updated["result"], updated["build_before"], updated["build_after"], updated["reason"]),
                         ("updated", OLD_BUILD, NEW_BUILD, None))
        self.assertEqual((updated["model"], updated["transport"], updated["errors"]), ("Saffiron", "USB", []))
        self.assertIn("%08X: skipped: already runs build %d\n" % (current, NEW_BUILD), r.stderr)
        self.assert_untouched(current)
        self.assertEqual(self.vdev.state("%08X" % current)["loader"]["log_tail"], loader_log)
        self.assert_updated(old, self.bird)
        # A single device says the same (once it is back from its reboot).
        self.vdev.wait_state("%08X" % old, lambda s: s["mode"] == "app" and s["build"] == NEW_BUILD)
        r = self.run_updater("-U", "-d", "%08X" % old, "-f", self.bird, "--if-newer")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Device %08X already runs build %d; not updated\n" % (old, NEW_BUILD), r.stdout)
        self.assertNotIn("Update time", r.stdout)

    def test_devices_behind_a_router_one_after_another(self):
        r = self.run_updater("-U", "--all", "-r", "%08X" % self.ROUTER, "-f", self.bird)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for serial in self.CHILDREN:
            self.assert_updated(serial, self.bird)
            self.assertRegex(r.stdout, r"\n    %08X  Saffiron +%d +%d +updated " % (serial, OLD_BUILD, NEW_BUILD))
        self.assert_untouched(self.ROUTER)
        self.assertIn("\nUpdated 3 of 3 devices\n", r.stdout)
        # They share the router's bus: each device's update ended before the
        # next one's began.
        lines = r.stdout.splitlines()
        spans = []
        for sn in hexes(self.CHILDREN):
            mine = [i for i, line in enumerate(lines) if line.startswith(sn + ": ")]
            self.assertRegex(lines[mine[-1]], r": updated to build %d in " % NEW_BUILD)
            spans.append((mine[0], mine[-1]))
        self.assertEqual(spans, sorted(spans))
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertLess(end, start, r.stdout)

    def test_each_device_downloads_its_build_first(self):
        serials = self.DIRECT[:2]
        r = self.run_updater("-G", "-U", "-d", ",".join(hexes(serials)))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for serial in serials:
            self.assertEqual(self.history(serial).get("LATEST_DOWNLOAD"), "%d.bird" % NEW_BUILD)
            self.assert_updated(serial, "%d.bird" % NEW_BUILD)
            self.assertIn("%08X: downloading" % serial, r.stdout)

    def test_a_missing_file_is_refused_before_any_device_is_touched(self):
        missing = os.path.join(self.work, "missing.bird")
        r = self.run_updater("-U", "-d", ",".join(hexes(self.DIRECT[:2])), "-f", missing)
        self.assertEqual((r.returncode, r.stderr), (1, "Failed to load bird file\nNo such file: %s; give the path of "
                                                       "a BIRD firmware file with -f\n" % missing))
        self.assertNotIn("%08X" % self.DIRECT[0], r.stdout)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_rows_stay_in_place_on_a_terminal(self):
        serials = self.DIRECT[:3]
        env = dict(self.vdev.env, ASAN_OPTIONS="verify_asan_link_order=0")
        tmux = Tmux(self.work, 80, height=30)
        status, screen = tmux.run(env, [UPDATER, "-U", "-d", ",".join(hexes(serials)), "-f", self.bird, "-i",
                                        self.store, "-u", self.server.host_port])
        self.assertEqual(status, 0, screen)
        for serial in serials:
            self.assert_updated(serial, self.bird)
            # Drawn in place and erased at the end: the only line left that
            # names the device is its summary row.
            lines = [line for line in screen.splitlines() if "%08X" % serial in line]
            self.assertEqual(len(lines), 1, screen)
            self.assertRegex(lines[0], r"^    %08X  Saffiron +%d +%d +updated" % (serial, OLD_BUILD, NEW_BUILD))
        self.assertIn("Updated 3 of 3 devices", screen)


NAMESPACE_SCRIPT = r"""
import json, os, subprocess, sys
vdev, config, updater, store, control = sys.argv[1:6]
proc = subprocess.Popen([sys.executable, vdev, "--config", config, "--usb", "--discovery-interface", "10.231.0.1",
                         "--control-unix", control, "--no-control-tcp"], stdout=subprocess.PIPE, text=True)
env = dict(os.environ)
for line in proc.stdout:
    event = json.loads(line)
    if event["event"] == "usb":
        env.update(event["env"])
    if event["event"] == "ready":
        break
env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
run = subprocess.run([updater, "-U", "--all", "-f", os.path.join(store, "fw.bird"), "-i", store, "-u",
                      "127.0.0.1:1", "--json"], capture_output=True, text=True, timeout=240, env=env)
print(json.dumps({"rc": run.returncode, "stdout": run.stdout, "stderr": run.stderr}))
sys.stdout.flush()
sys.stdin.readline()  # the test reads the devices' images before vdev ends
proc.terminate()
proc.wait(20)
"""


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class BatchUsbAndTcpTest(unittest.TestCase):
    USB = [0x40F58C00, 0x40F58C01]
    TCP = [0x40F58C10, 0x40F58C11]

    def test_all_devices_on_both_transports(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "ns.py")
            with open(script, "w") as f:
                f.write(NAMESPACE_SCRIPT)
            config = os.path.join(work, "devices.json")
            fast = dict(heartbeat_ms=0, loader_start_ms=100, reboot_ms=200)
            with open(config, "w") as f:
                json.dump([device(sn, **fast) for sn in hexes(self.USB)] +
                          [device(sn, links=["tcp"], **fast) for sn in hexes(self.TCP)], f)
            make_bird(os.path.join(work, "fw.bird"), work)
            control = os.path.join(work, "control.sock")
            proc = subprocess.Popen(netns.command(["/usr/bin/python3", script, VDEV, config, UPDATER, work,
                                                   control]),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                result = json.loads(proc.stdout.readline())
                images = {sn: self.image(control, sn) for sn in hexes(self.USB + self.TCP)}
            finally:
                proc.stdin.write("\n")
                proc.stdin.close()
                proc.wait(60)
                proc.stdout.close()
            self.assertEqual(result["rc"], 0, result["stdout"] + result["stderr"])
            report = json.loads(result["stdout"])
            # USB first, then TCP/IP, as discovery finds them.
            transports = {d["serial"]: d["transport"] for d in report["devices"]}
            self.assertEqual(transports, dict([(sn, "USB") for sn in hexes(self.USB)] +
                                              [(sn, "TCPIP") for sn in hexes(self.TCP)]))
            for serial in self.USB + self.TCP:
                self.assertEqual(images["%08X" % serial], personalised(firmware_image(), serial))
                history = settings(os.path.join(work, "updater", "%08X" % serial, ".settings"))
                self.assertNotIn("LATEST_TRANSFER", history)  # not known to the store: no history

    @staticmethod
    def image(control, sn):
        import base64
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(20)
            s.connect(control)
            s.sendall((json.dumps(dict(cmd="image", serial=sn, kind="firmware")) + "\n").encode())
            answer = json.loads(s.makefile().readline())
        return base64.b64decode(answer["images"].get("00004000", ""))


if __name__ == "__main__":
    unittest.main()
