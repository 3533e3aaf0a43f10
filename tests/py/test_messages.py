# labels: e2e usb netns
"""Failures that users meet most: each says what happened and, on the next
line, what to do. The real updater against the virtual device on the
emulated USB bus (and, where a device is looked for on the network, inside a
private network namespace)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import netns
from test_update_e2e import BIRDTOOL, UPDATER, VDEV, make_bird, usb_available, usb_double_command


def hint_lines(stderr):
    return stderr.splitlines()


class CommandLineFailureTest(unittest.TestCase):
    """Failures that need no device."""

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="updater-messages-")

    def tearDown(self):
        shutil.rmtree(self.store, ignore_errors=True)

    def run_updater(self, *args):
        argv = [UPDATER, *args, "-i", self.store, "-u", "127.0.0.1:9"]
        if "-U" in args:
            reason = netns.unavailable()
            if reason:
                self.skipTest(reason)
            argv = netns.command(argv)
        return subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)

    def test_serial_port_that_is_not_there(self):
        port = os.path.join(self.store, "ttyUSB9")
        hint = ("No such serial port: %s; give the port the device is on with -s "
                "(ls /dev/serial/by-id lists the connected ones)" % port)
        r = self.run_updater("-N", "-s", port)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr)[-2:], ["Got no response from chip", hint])
        r = self.run_updater("-U", "-t", "RECOVER", "-s", port)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr)[-2:], ["Could not get Device Identifier", hint])
        # A port that is there but silent gets no such line.
        r = self.run_updater("-N", "-s", "/dev/null")
        self.assertNotIn("No such serial port", r.stderr)

    def test_firmware_file_missing_or_not_firmware(self):
        missing = os.path.join(self.store, "missing.bird")
        text = os.path.join(self.store, "notes.bird")
        with open(text, "w") as f:
            f.write("not firmware\n")
        cases = [
            (missing, "No such file: %s; give the path of a BIRD firmware file with -f" % missing),
            (text, "%s is not a BIRD firmware file; use a file that updater -G stored or that Telmorix sent" % text),
        ]
        for path, hint in cases:
            with self.subTest(path=path):
                r = self.run_updater("-U", "-d", "40F5849A", "-f", path)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(hint_lines(r.stderr), ["Failed to load bird file", hint])

    def test_build_not_in_the_store(self):
        os.makedirs(os.path.join(self.store, "updater", "40F5849A"))
        r = self.run_updater("-U", "-d", "40F5849A", "-b", "1234")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr), [
            "Failed to load bird file",
            "Build 1234 is not stored: download it and update with updater -G -U -d 40F5849A -b 1234"])

    def test_device_not_found(self):
        bird = make_bird(os.path.join(self.store, "fw.bird"), self.store)
        r = self.run_updater("-U", "-d", "40F5849A", "-f", bird)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr)[-2:], [
            "Failed to connect to module [40F5849A]",
            "Device 40F5849A was not found: check its cable and power; updater -D lists the devices that can be "
            "reached"])


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class DeviceFailureTest(unittest.TestCase):
    BUSY, STUCK = 0x40F58700, 0x40F58701

    @classmethod
    def setUpClass(cls):
        if not os.access(BIRDTOOL, os.X_OK):
            raise RuntimeError("build the tools first: missing " + BIRDTOOL)
        cls.work = tempfile.mkdtemp(prefix="updater-messages-usb-")
        config = os.path.join(cls.work, "devices.json")
        with open(config, "w") as f:
            json.dump([dict(serial="%08X" % s, model=19, module=6, links=["usb"], heartbeat_ms=0)
                       for s in (cls.BUSY, cls.STUCK)], f)
        cls.usb_control = os.path.join(cls.work, "usb.sock")
        cls.vdev = subprocess.Popen([sys.executable, VDEV, "--config", config, "--usb", "--usb-control",
                                     cls.usb_control], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.env, cls.port = dict(os.environ), None
        for line in cls.vdev.stdout:
            event = json.loads(line)
            if event["event"] == "control":
                cls.port = event["port"]
            elif event["event"] == "usb":
                cls.env.update(event["env"])
                cls.env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
            elif event["event"] == "ready":
                break
        else:
            cls.tearDownClass()
            raise RuntimeError("virtual device did not start")
        cls.bird = make_bird(os.path.join(cls.work, "fw.bird"), cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.vdev.terminate()
        try:
            cls.vdev.wait(20)
        except subprocess.TimeoutExpired:
            cls.vdev.kill()
            cls.vdev.wait()
        cls.vdev.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def control(self, **request):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            answer = json.loads(s.makefile().readline())
        self.assertTrue(answer.get("ok"), answer)
        return answer

    def run_updater(self, *args):
        store = tempfile.mkdtemp(prefix="store-", dir=self.work)
        return subprocess.run(netns.command([UPDATER, *args, "-i", store]), capture_output=True, text=True,
                              timeout=240, env=self.env, stdin=subprocess.DEVNULL)

    def setUp(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)

    def test_device_held_by_another_program(self):
        sn = "%08X" % self.BUSY
        usb_double_command(self.usb_control, "busy qv-%s 1" % sn)
        try:
            r = self.run_updater("-U", "-d", sn, "-f", self.bird)
        finally:
            usb_double_command(self.usb_control, "busy qv-%s 0" % sn)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr)[-2:], [
            "Failed to connect to module [%s]" % sn,
            "Device %s is there but in use: close the other program that has it open (another updater or "
            "Telmorix application), then try again" % sn])

    def test_device_left_in_its_loader_and_the_second_run_finishes(self):
        sn = "%08X" % self.STUCK
        # The loader stops answering WRITE: every try of the firmware fails.
        self.control(cmd="fault", serial=sn, fault={"name": "no_answer", "match": "5f05"})
        r = self.run_updater("-U", "-d", sn, "-f", self.bird)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(hint_lines(r.stderr)[-1],
                         "The device waits in its loader: run updater -U -d %s again to finish the update" % sn)
        self.assertEqual(self.control(cmd="state", serial=sn)["state"]["mode"], "loader")
        self.control(cmd="clear_faults", serial=sn)
        r = self.run_updater("-U", "-d", sn, "-f", self.bird)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Update time:", r.stdout)


if __name__ == "__main__":
    unittest.main()
