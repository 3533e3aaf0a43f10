# labels: e2e usb netns
"""End-to-end firmware updates: the real updater against the virtual device,
over the emulated USB bus and (in a private network namespace, found by
TCP/IP discovery) over TCP, directly and through a router, with the update
server on 127.0.0.1 for -G."""
import base64
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import zlib

import netns

UPDATER = os.environ.get("UPDATER", "updater")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("BINARY_DIR", ".")
VDEV = os.path.join(SOURCE_DIR, "tools", "virtual-device", "vdev.py")
SERVER_TOOL = os.path.join(BINARY_DIR, "tools", "update-server", "update-server")
BIRDTOOL = os.path.join(BINARY_DIR, "tools", "birdtool", "birdtool")

MODEL = 19              # shown as "Saffiron"
FW_ADDRESS = 0x4000
SERIAL_OFFSET = 0x4100  # serial word inside the firmware image
STRING_OFFSET = 0x4200  # USB serial string inside the firmware image
NEW_BUILD, NEW_VERSION = 1300, "2.13.0"


def settings(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def firmware_image(size=5000, seed=1):
    """Pseudo-random firmware that tells the device its new identity."""
    data = bytearray(random.Random(seed).randbytes(size))
    tag = ("QVINFO:build=%d;version=%s" % (NEW_BUILD, NEW_VERSION)).encode()
    data[0x600:0x600 + len(tag)] = tag
    return bytes(data)


def personalised(image, serial):
    """The image with the serial number where the offsets block says."""
    out = bytearray(image)
    struct.pack_into("<I", out, SERIAL_OFFSET - FW_ADDRESS, serial)
    for i, ch in enumerate("%08X" % serial):
        out[STRING_OFFSET - FW_ADDRESS + 2 * i] = ord(ch)
    return bytes(out)


def make_bird(path, work, serial="00000000", model="Saffiron", offsets=True, loader=True, build=NEW_BUILD,
              image=None):
    source = os.path.join(work, os.path.basename(path) + ".bin")
    with open(source, "wb") as f:
        f.write(image or firmware_image())
    args = [BIRDTOOL, "-o", path, "--serial", serial, "--model", model, "--build", str(build),
            "--version", NEW_VERSION, "--firmware", "0x%X:%s" % (FW_ADDRESS, source)]
    if loader:
        args += ["--loader", "0x20000000:random:2k"]
    if offsets:
        args += ["--serial-offsets", "0x%X:0x%X" % (SERIAL_OFFSET, STRING_OFFSET)]
    subprocess.run(args, check=True, capture_output=True)
    return path


def raw_bird(path, blocks):
    """A BIRD file around (type, data) blocks, for shapes the tool will not make."""
    body = struct.pack(">I", len(blocks))
    for kind, data in blocks:
        body += struct.pack(">BI", kind, len(data)) + data
    body += struct.pack(">I", 0)
    with open(path, "wb") as f:
        f.write(b"bird\x01\x01" + zlib.compress(body))
    return path


def usb_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('UMockdev', '1.0'); "
                            "from gi.repository import UMockdev"], capture_output=True)
    return probe.returncode == 0



def usb_double_command(path, line):
    """One line to the USB test double's control socket (e.g. "busy qv-SERIAL 1")."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        reply = s.makefile().readline()
    if not reply.startswith("ok"):
        raise RuntimeError("USB test double refused %r: %s" % (line, reply))


class VirtualDevice:
    """vdev.py in the background: its start-up lines, control socket and the
    environment that puts a program on its emulated USB bus."""

    def __init__(self, devices, work, usb=False):
        config = os.path.join(work, "devices-%d.json" % id(self))
        with open(config, "w") as f:
            json.dump({"devices": devices}, f)
        args = [sys.executable, VDEV, "--config", config, "--pty-dir", work] + (["--usb"] if usb else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines, self.env, self.port = [], {}, None
        ready = threading.Event()
        self.reader = threading.Thread(target=self._read, args=(ready,), daemon=True)
        self.reader.start()
        if not ready.wait(60) or self.port is None:
            self.stop()
            raise RuntimeError("virtual device did not start: %r" % self.lines)

    def _read(self, ready):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            self.lines.append(event)
            if event.get("event") == "control":
                self.port = event["port"]
            elif event.get("event") == "usb":
                self.env = event["env"]
            elif event.get("event") == "ready":
                ready.set()
        ready.set()

    def call(self, cmd, **args):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall((json.dumps(dict(cmd=cmd, **args)) + "\n").encode())
            answer = json.loads(s.makefile().readline())
        if not answer.get("ok"):
            raise RuntimeError("control %s failed: %r" % (cmd, answer))
        return answer

    def firmware(self, serial, address=FW_ADDRESS):
        images = self.call("image", serial=serial, kind="firmware")["images"]
        return base64.b64decode(images.get("%08X" % address, ""))

    def state(self, serial):
        return self.call("state", serial=serial)["state"]

    def wait_state(self, serial, test, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.state(serial)
            if test(state):
                return state
            time.sleep(0.2)
        return self.state(serial)

    def modes_seen(self, serial):
        return [e["mode"] for e in self.lines if e.get("event") == "state" and e.get("serial") == serial]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class UpdateServer:
    def __init__(self, repo, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([SERVER_TOOL, "-p", "0", repo], stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        m = re.search(r"http://(127\.0\.0\.1:\d+)/cgi/u", self.proc.stdout.readline())
        if not m:
            self.stop()
            raise RuntimeError("update-server did not start")
        self.host_port = m.group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        self.proc.stdout.close()
        self.log.close()


def device(serial, **overrides):
    return dict(dict(serial=serial, model=MODEL, module=6, links=["usb"], heartbeat_ms=0), **overrides)


class ServerAndDevicesTest(unittest.TestCase):
    """Base of the classes that run the updater against the update server on
    127.0.0.1, serving cls.work/repo, and the virtual device on the emulated
    USB bus. Each test gets a fresh store in self.store."""

    @staticmethod
    def require_tools():
        for tool in (SERVER_TOOL, BIRDTOOL):
            if not os.access(tool, os.X_OK):
                raise RuntimeError("build the tools first: missing " + tool)

    @classmethod
    def start_rig(cls, devices, server_class=None):
        """Starts the server and the devices; nothing is left running when one fails."""
        cls.server = (server_class or UpdateServer)(os.path.join(cls.work, "repo"),
                                                    os.path.join(cls.work, "server.log"))
        try:
            cls.vdev = VirtualDevice(devices, cls.work, usb=True)
        except Exception:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.vdev.stop()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="store-", dir=self.work)

    def updater_env(self):
        env = dict(os.environ, **self.vdev.env)
        # The USB test double is preloaded; a sanitizer build must accept that.
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        return env


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class UsbUpdateTest(ServerAndDevicesTest):
    MAIN, TYPED, ROUTER, CHILD = 0x40F5849A, 0x40F5849B, 0xD272031D, 0x2181F0EE
    FAULTY = 0x40F584A0  # one device per failure case from here on
    SLOW, GONE = 0x40F584B0, 0x40F584B1
    REFRESH_LINE = "Failed enumeration after 3 tries, refreshing libusb context.\n"
    PIPED, NO_START, JUMPS, ZERO_BLOCK = (0x40F584C0 + i for i in range(4))

    @classmethod
    def setUpClass(cls):
        cls.require_tools()
        cls.work = tempfile.mkdtemp(prefix="updater-update-e2e-")
        repo = os.path.join(cls.work, "repo", "%08X" % cls.MAIN)
        os.makedirs(repo)
        make_bird(os.path.join(repo, "fw-%d.bird" % NEW_BUILD), cls.work)
        devices = [device("%08X" % cls.MAIN), device("%08X" % cls.TYPED),
                   device("%08X" % cls.ROUTER, module=2, children=[
                       dict(serial="%08X" % cls.CHILD, model=MODEL, bus_address=8)])]
        devices += [device("%08X" % (cls.FAULTY + i)) for i in range(6)]
        # Loaders that keep their device away long, and for longer than the updater looks for it.
        devices += [device("%08X" % cls.SLOW, loader_start_ms=2600), device("%08X" % cls.GONE, loader_start_ms=600000)]
        devices += [device("%08X" % sn) for sn in (cls.PIPED, cls.NO_START, cls.ZERO_BLOCK)]
        devices.append(device("%08X" % cls.JUMPS, loader_start_reply=False))
        cls.start_rig(devices)

    def run_updater(self, *args, cwd=None, timeout=240):
        started = time.monotonic()
        result = subprocess.run([UPDATER, *args, "-i", self.store, "-u", self.server.host_port],
                                capture_output=True, text=True, timeout=timeout, env=self.updater_env(), cwd=cwd,
                                stdin=subprocess.DEVNULL)
        result.elapsed = time.monotonic() - started
        return result

    def history(self, serial):
        return settings(os.path.join(self.store, "updater", "%08X" % serial, ".settings"))

    def known_device(self, serial):
        os.makedirs(os.path.join(self.store, "updater", "%08X" % serial))

    def assert_new_firmware(self, serial, image=None):
        self.assertEqual(self.vdev.firmware("%08X" % serial), personalised(image or firmware_image(), serial))
        state = self.vdev.wait_state("%08X" % serial, lambda s: s["mode"] == "app" and s["build"] == NEW_BUILD)
        self.assertEqual((state["build"], state["version"]), (NEW_BUILD, NEW_VERSION))

    def loader_ops(self, serial):
        return [e["op"] for e in self.vdev.state("%08X" % serial)["loader"]["log_tail"]]

    def test_get_and_update_in_one_run(self):
        sn = "%08X" % self.MAIN
        r = self.run_updater("-G", "-U", "-d", sn)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Updating firmware with build: %d" % NEW_BUILD, r.stdout)
        self.assertRegex(r.stdout, r"Update time: \d+\.\d{4} sec\n")
        self.assert_new_firmware(self.MAIN)
        # The loader phase made the device re-enumerate, and the updater found it again.
        self.assertEqual(self.vdev.modes_seen(sn)[:2], ["loader", "app"])
        history = self.history(self.MAIN)
        self.assertEqual(history["LATEST_DOWNLOAD"], "%d.bird" % NEW_BUILD)
        self.assertEqual(history["LATEST_TRANSFER"], "%d.bird" % NEW_BUILD)
        self.assertRegex(history["LAST_TRANSFER_DATE"], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertIn("data_uei", self.loader_ops(self.MAIN))  # the fast path is the default

    def test_bird_file_as_typed_on_the_plain_path(self):
        os.makedirs(os.path.join(self.store, "files"))
        make_bird(os.path.join(self.store, "files", "custom.bird"), self.work)
        self.known_device(self.TYPED)
        r = self.run_updater("-U", "-d", "%08X" % self.TYPED, "-f", "files/custom.bird", "-m", "0",
                             cwd=self.store)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Updating from Birdfile: files/custom.bird", r.stdout)
        self.assert_new_firmware(self.TYPED)
        self.assertEqual(self.history(self.TYPED)["LATEST_TRANSFER"], "files/custom.bird")
        ops = self.loader_ops(self.TYPED)
        self.assertIn("data", ops)
        self.assertNotIn("data_uei", ops)

    def test_update_through_a_router(self):
        bird = make_bird(os.path.join(self.store, "child.bird"), self.work)
        r = self.run_updater("-U", "-d", "%08X" % self.CHILD, "-r", "%08X" % self.ROUTER, "-f", bird)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"Update time: ")
        self.assert_new_firmware(self.CHILD)
        # The router itself keeps its firmware.
        self.assertEqual(self.vdev.firmware("%08X" % self.ROUTER), b"")

    def test_refused_files(self):
        cases = [
            # No serial offsets and another serial number in the descriptor.
            (dict(serial="12345678", offsets=False), [], "Birdfile failed validation\n"),
            (dict(model="Thislon"), [],
             "Connected device model and Bird file model do not match [Saffiron] (0)\nBirdfile failed validation\n"),
        ]
        for i, (bird_args, extra, error) in enumerate(cases):
            with self.subTest(error=error):
                serial = self.FAULTY + i
                bird = make_bird(os.path.join(self.store, "refused-%d.bird" % i), self.work, **bird_args)
                r = self.run_updater("-U", "-d", "%08X" % serial, "-f", bird, *extra)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr, error)
                self.assertEqual(self.vdev.firmware("%08X" % serial), b"")
                self.assertNotIn("LATEST_TRANSFER", self.history(serial))
        # A firmware block too short for its load address: refused before the device is touched.
        serial = self.FAULTY + 5
        bird = raw_bird(os.path.join(self.store, "short.bird"), [(1, b"\x00\x40\x00")])
        r = self.run_updater("-U", "-d", "%08X" % serial, "-f", bird, "-OVERRIDE")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "Birdfile block of 3 bytes has no load address\n")
        self.assertEqual(self.loader_ops(serial), [])
        # The first file goes through with -OVERRIDE.
        serial = self.FAULTY
        r = self.run_updater("-U", "-d", "%08X" % serial, "-f", os.path.join(self.store, "refused-0.bird"),
                             "-OVERRIDE")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.vdev.firmware("%08X" % serial), firmware_image())

    def test_files_the_update_refuses_before_touching_the_device(self):
        firmware = (1, struct.pack(">I", FW_ADDRESS) + firmware_image(64))
        loader = (0, struct.pack(">I", 0x20000000) + bytes(64))
        descriptor = (4, b"%-64s" % b"1300 2.13.0 40F584A5 Saffiron")
        cases = [
            # A loader and no firmware: the device would be sent into its loader for nothing.
            ("loader-only", [loader, descriptor], [], "Birdfile holds no firmware blocks; nothing was sent to the device\n"),
            ("descriptor-only", [descriptor], ["-OVERRIDE"],
             "Birdfile holds no firmware blocks; nothing was sent to the device\n"),
            # Serial number offsets that are both 0 give the serial number nowhere to go.
            ("zero-offsets", [loader, firmware, (2, bytes(8))], [],
             "Unable to write serial number 40F584A5 into the firmware (serial number offsets 00000000, 00000000)\n"),
        ]
        serial = self.FAULTY + 5
        self.known_device(serial)
        for name, blocks, extra, error in cases:
            with self.subTest(name):
                bird = raw_bird(os.path.join(self.store, name + ".bird"), blocks)
                r = self.run_updater("-U", "-d", "%08X" % serial, "-f", bird, *extra)
                self.assertEqual((r.returncode, r.stderr), (1, error), r.stdout)
                self.assertEqual(self.loader_ops(serial), [])
                self.assertNotIn("LATEST_TRANSFER", self.history(serial))

    def test_output_that_goes_away_does_not_stop_the_update(self):
        # As with `updater -U ... | head -c1`: the reader quits after the first byte.
        bird = make_bird(os.path.join(self.store, "piped.bird"), self.work)
        self.known_device(self.PIPED)
        env = dict(os.environ, **self.vdev.env)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        proc = subprocess.Popen([UPDATER, "-U", "-d", "%08X" % self.PIPED, "-f", bird, "-i", self.store,
                                 "-u", self.server.host_port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env)
        self.assertEqual(len(proc.stdout.read(1)), 1)
        proc.stdout.close()
        stderr = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual(proc.wait(240), 0, stderr)
        self.assert_new_firmware(self.PIPED)
        self.assertEqual(self.history(self.PIPED)["LATEST_TRANSFER"], bird)

    def test_firmware_goes_only_to_a_loader_that_runs(self):
        bird = make_bird(os.path.join(self.store, "start.bird"), self.work)
        # The start request is lost on a link that stays up: the loader never ran.
        sn = "%08X" % self.NO_START
        self.known_device(self.NO_START)
        self.vdev.call("fault", serial=sn, fault={"name": "no_answer", "match": "5f02", "count": 1})
        r = self.run_updater("-U", "-d", sn, "-f", bird)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Loader did not start: the device neither answered the start request nor restarted\n",
                      r.stderr)
        state = self.vdev.state(sn)
        self.assertEqual(state["mode"], "app")
        # Only the loader went to the device: no firmware block was prepared.
        self.assertEqual(list(state["loader"]["images"]["loader"]), ["20000000"])
        self.assertEqual(self.vdev.firmware(sn), b"")
        self.assertNotIn("LATEST_TRANSFER", self.history(self.NO_START))
        # A device that jumps into its loader without answering, and re-enumerates, is updated.
        r = self.run_updater("-U", "-d", "%08X" % self.JUMPS, "-f", bird)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_new_firmware(self.JUMPS)

    def test_device_block_size_of_zero_is_reported(self):
        bird = make_bird(os.path.join(self.store, "zero.bird"), self.work)
        sn = "%08X" % self.ZERO_BLOCK
        self.known_device(self.ZERO_BLOCK)
        self.vdev.call("set", serial=sn, block_size=0)
        r = self.run_updater("-U", "-d", sn, "-f", bird)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Device reported a block size of 0 for firmware block 1\n", r.stderr)
        self.assertNotIn("LATEST_TRANSFER", self.history(self.ZERO_BLOCK))

    def test_build_choice(self):
        # Nothing to choose: the server does not know the device and the store holds no history.
        serial = "%08X" % (self.FAULTY + 5)
        r = self.run_updater("-U", "-d", serial)
        self.assertEqual((r.returncode, r.stderr), (1, "Could not find valid build for this device.\n"
                                                       "No build of this device is stored: download the latest and "
                                                       "update with updater -G -U -d %s\n" % serial))
        # A given build that the store lacks is not downloaded.
        r = self.run_updater("-U", "-d", serial, "-b", "999")
        self.assertEqual((r.returncode, r.stderr), (1, "Failed to load bird file\nBuild 999 is not stored: download "
                                                       "it and update with updater -G -U -d %s -b 999\n" % serial))
        self.assertFalse(os.path.exists(os.path.join(self.store, "updater", serial)))  # store left as it was
        # The server's latest is not in the store: the latest download is taken
        # (a file for another device here, so the run stops at the check).
        device_dir = os.path.join(self.store, "updater", "%08X" % self.MAIN)
        os.makedirs(device_dir)
        make_bird(os.path.join(device_dir, "1250.bird"), self.work, serial="12345678", offsets=False, build=1250)
        with open(os.path.join(device_dir, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=1250.bird\n")
        r = self.run_updater("-U", "-d", "%08X" % self.MAIN)
        self.assertEqual((r.returncode, r.stderr), (1, "Birdfile failed validation\n"))
        self.assertIn("New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
                      "Updating with the Latest Download\nUpdating firmware with build: 1250\n", r.stdout)

    def test_device_that_comes_back_late_or_never(self):
        bird = make_bird(os.path.join(self.store, "late.bird"), self.work)
        # Back after 2.6 s: found in the third attempt, after one refresh of the USB context.
        r = self.run_updater("-U", "-d", "%08X" % self.SLOW, "-f", bird, "-X", "0x10000")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr.count(self.REFRESH_LINE), 1, r.stderr)
        self.assert_new_firmware(self.SLOW)
        # Not back within the 15 attempts of about a second: the run fails on the
        # closed link after about 15 s, with a refresh before every third attempt.
        r = self.run_updater("-U", "-d", "%08X" % self.GONE, "-f", bird, "-X", "0x10000")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr.count(self.REFRESH_LINE), 5, r.stderr)
        # Nothing is sent to a device that is not there, and the run says why.
        self.assertTrue(r.stdout.endswith("Starting Load on Device\n"), r.stdout)
        self.assertIn("Device [%08X] did not come back after its loader started\n" % self.GONE, r.stderr)
        self.assertGreater(r.elapsed, 14)
        self.assertLess(r.elapsed, 40)
        self.assertNotIn("LATEST_TRANSFER", self.history(self.GONE))

    def test_device_faults_during_the_transfer(self):
        no_loader = make_bird(os.path.join(self.store, "no-loader.bird"), self.work, loader=False)
        with_loader = make_bird(os.path.join(self.store, "with-loader.bird"), self.work)
        cases = [
            # A wrong DATA count: the same bytes go again and the update succeeds.
            (2, {"name": "data_count"}, with_loader, ["-m", "0"], 0, None),
            # A wrong SUM on the first firmware chunk: the block is tried again.
            (3, {"name": "sum"}, no_loader, [], 0, "Transferring firmware block 1 of 1, 5004 bytes\n  Retry 1\n"),
            # The loader stops answering WRITE: every try fails, the run ends with 1.
            (4, {"name": "no_answer", "match": "5f05"}, with_loader, [], 1, None),
        ]
        for index, fault, bird, extra, status, text in cases:
            with self.subTest(fault=fault):
                serial = self.FAULTY + index
                sn = "%08X" % serial
                self.known_device(serial)
                self.vdev.call("fault", serial=sn, fault=fault)
                r = self.run_updater("-U", "-d", sn, "-f", bird, *extra)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertGreater(self.vdev.state(sn)["faults"][0].get("hits", 0), 0)
                if text:
                    self.assertIn(text, r.stdout)
                if status == 0:
                    self.assert_new_firmware(serial)
                    self.assertEqual(self.history(serial)["LATEST_TRANSFER"], bird)
                else:
                    self.assertNotIn("LATEST_TRANSFER", self.history(serial))
                    self.assertNotIn("Update time", r.stdout)
                    self.assertLess(r.elapsed, 120)


NAMESPACE_SCRIPT = textwrap.dedent(r"""
    import json, os, socket, subprocess, sys, time
    vdev, config, updater, store, serial = sys.argv[1:6]
    proc = subprocess.Popen([sys.executable, vdev, "--config", config, "--discovery-interface", "10.231.0.1"],
                            stdout=subprocess.PIPE, text=True)
    lines = []
    for line in proc.stdout:
        lines.append(json.loads(line))
        if lines[-1]["event"] == "ready":
            break
    port = [l["port"] for l in lines if l["event"] == "control"][0]
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    run = subprocess.run([updater, "-U", "-d", serial, "-i", store, "-u", "127.0.0.1:%d" % closed.getsockname()[1],
                          "-X", "0x10501"], capture_output=True, text=True, timeout=240)
    def call(**request):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            return json.loads(s.makefile().readline())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        state = call(cmd="state", serial=serial)["state"]
        if state["mode"] == "app" and state["reboots"] > 0:
            break
        time.sleep(0.2)
    images = call(cmd="image", serial=serial, kind="firmware")["images"]
    proc.terminate()
    lines += [json.loads(line) for line in proc.stdout]
    proc.wait(20)
    modes = [l["mode"] for l in lines if l["event"] == "state"]
    print(json.dumps({"rc": run.returncode, "stdout": run.stdout, "stderr": run.stderr, "images": images,
                      "modes": modes, "state": {k: state[k] for k in ("mode", "build", "version", "reboots")}}))
""")


class TcpFallbackTest(unittest.TestCase):
    SERIAL = 0x40F5849A

    def test_update_over_tcp_found_by_discovery(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "ns.py")
            config = os.path.join(work, "devices.json")
            with open(script, "w") as f:
                f.write(NAMESPACE_SCRIPT)
            with open(config, "w") as f:
                # The device drops its connection only a while after it answered the
                # loader start; the socket reconnects by itself, so only its silence shows it went.
                json.dump([dict(serial="%08X" % self.SERIAL, model=MODEL, module=6, heartbeat_ms=0,
                                drop_delay_ms=150)], f)
            # The store holds the build and names it as the latest download;
            # the server cannot be reached.
            device_dir = os.path.join(work, "updater", "%08X" % self.SERIAL)
            os.makedirs(device_dir)
            make_bird(os.path.join(device_dir, "%d.bird" % NEW_BUILD), work)
            with open(os.path.join(device_dir, ".settings"), "w") as f:
                f.write("LATEST_DOWNLOAD=%d.bird\n" % NEW_BUILD)
            result = netns.run([sys.executable, script, VDEV, config, UPDATER, work,
                                     "%08X" % self.SERIAL], capture_output=True, text=True, timeout=400)
            self.assertEqual(result.returncode, 0, result.stderr)
            report = json.loads(result.stdout.strip().splitlines()[-1])
            history = settings(os.path.join(device_dir, ".settings"))
        self.assertEqual(report["rc"], 0, report["stdout"] + report["stderr"])
        self.assertEqual(report["modes"][:2], ["loader", "app"])
        self.assertIn("Updating with the Latest Download\n", report["stdout"])
        self.assertNotIn("Retry", report["stdout"])
        self.assertRegex(report["stdout"], r"Update time: \d+\.\d{4} sec\n")
        self.assertEqual(base64.b64decode(report["images"]["%08X" % FW_ADDRESS]),
                         personalised(firmware_image(), self.SERIAL))
        self.assertEqual((report["state"]["build"], report["state"]["version"]), (NEW_BUILD, NEW_VERSION))
        self.assertEqual(history["LATEST_TRANSFER"], "%d.bird" % NEW_BUILD)
        self.assertIn("LAST_TRANSFER_DATE", history)


if __name__ == "__main__":
    unittest.main()
