# labels: e2e usb netns
"""Firmware updates of devices whatever block size they report (1 to 65535
bytes), on the fast path (UEI byte strings) and on the plain path (DATA
packets), over the emulated USB bus and over TCP (found by discovery in a
private network namespace). Each leaves the exact image on the device."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import netns
from test_update_e2e import (FW_ADDRESS, MODEL, UPDATER, VDEV, VirtualDevice, firmware_image, make_bird,
                             personalised, usb_available)

# Block size and image size: a few KiB for the smallest sizes, more than one
# chunk for the largest.
CASES = [(1, 2048), (26, 4096), (512, 8192), (4096, 20000), (40000, 45000), (65535, 66000)]
BASE_SERIAL = 0x5B000000


def serial_of(transport, block_size, fast):
    return BASE_SERIAL + (0x100000 if transport == "tcp" else 0) + (0x80000 if fast else 0) + block_size


def plan(transport, work):
    """Devices for the virtual device and the updater runs, one per case and path."""
    devices, runs = [], []
    for block_size, size in CASES:
        bird = make_bird(os.path.join(work, "fw-%d.bird" % block_size), work, image=firmware_image(size, seed=size))
        for fast in (True, False):
            serial = serial_of(transport, block_size, fast)
            devices.append(dict(serial="%08X" % serial, model=MODEL, module=6, links=[transport], heartbeat_ms=0,
                                loader_start_ms=100, reboot_ms=200, block_size=block_size))
            runs.append(dict(serial="%08X" % serial, bird=bird, fast=fast, block_size=block_size, size=size))
    return devices, runs


def updater_args(run, store, server):
    return [UPDATER, "-U", "-d", run["serial"], "-f", run["bird"], "-i", store, "-u", server] + \
        ([] if run["fast"] else ["-m", "0"])


# Runs inside a private network namespace: the virtual device answers
# discovery on its veth address, the updater finds each device over TCP.
NAMESPACE_SCRIPT = textwrap.dedent(r"""
    import json, socket, subprocess, sys, time
    vdev, config, runs_file = sys.argv[1:4]
    proc = subprocess.Popen([sys.executable, vdev, "--config", config, "--discovery-interface", "10.231.0.1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in proc.stdout:
        event = json.loads(line)
        port = event["port"] if event["event"] == "control" else port
        if event["event"] == "ready":
            break
    def call(**request):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            return json.loads(s.makefile().readline())
    results = []
    for run in json.load(open(runs_file)):
        started = time.monotonic()
        done = subprocess.run(run["argv"], capture_output=True, text=True, timeout=240)
        elapsed = time.monotonic() - started
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and call(cmd="state", serial=run["serial"])["state"]["mode"] != "app":
            time.sleep(0.2)
        state = call(cmd="state", serial=run["serial"])["state"]
        results.append({"rc": done.returncode, "out": done.stdout + done.stderr, "elapsed": elapsed,
                        "images": call(cmd="image", serial=run["serial"], kind="firmware")["images"],
                        "ops": [e["op"] for e in state["loader"]["log_tail"]]})
    proc.terminate()
    proc.wait(20)
    print(json.dumps(results))
""")


class BlockSizeUpdateTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="updater-block-sizes-")
        self.store = os.path.join(self.work, "store")
        os.makedirs(self.store)
        # No update server: the file is given, and nothing else is asked.
        closed = __import__("socket").socket()
        closed.bind(("127.0.0.1", 0))
        self.server = "127.0.0.1:%d" % closed.getsockname()[1]
        self.addCleanup(closed.close)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work])

    def check(self, run, rc, out, images, ops, elapsed):
        sys.stderr.write("  block size %5d, %s path: %.1f s\n" % (run["block_size"], "fast" if run["fast"] else "plain",
                                                                  elapsed))
        with self.subTest(serial=run["serial"], block_size=run["block_size"], fast=run["fast"]):
            self.assertEqual(rc, 0, out)
            image = personalised(firmware_image(run["size"], seed=run["size"]), int(run["serial"], 16))
            self.assertEqual(base64.b64decode(images.get("%08X" % FW_ADDRESS, "")), image)
            # The loader's own phase always goes as DATA packets: look after its start.
            firmware_ops = ops[len(ops) - ops[::-1].index("load"):] if "load" in ops else ops
            self.assertIn("data_uei" if run["fast"] else "data", firmware_ops)
            self.assertNotIn("data" if run["fast"] else "data_uei", firmware_ops)

    @unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
    def test_usb(self):
        devices, runs = plan("usb", self.work)
        vdev = VirtualDevice(devices, self.work, usb=True)
        self.addCleanup(vdev.proc.stdout.close)
        self.addCleanup(vdev.stop)
        env = dict(os.environ, **vdev.env)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        for run in runs:
            started = time.monotonic()
            done = subprocess.run(updater_args(run, self.store, self.server), capture_output=True, text=True,
                                  timeout=240, env=env, stdin=subprocess.DEVNULL)
            vdev.wait_state(run["serial"], lambda s: s["mode"] == "app")
            ops = [e["op"] for e in vdev.state(run["serial"])["loader"]["log_tail"]]
            self.check(run, done.returncode, done.stdout + done.stderr, {"%08X" % FW_ADDRESS: base64.b64encode(
                vdev.firmware(run["serial"])).decode()}, ops, time.monotonic() - started)

    def test_tcp(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)
        devices, runs = plan("tcp", self.work)
        script, config, runs_file = (os.path.join(self.work, n) for n in ("ns.py", "devices.json", "runs.json"))
        with open(script, "w") as f:
            f.write(NAMESPACE_SCRIPT)
        with open(config, "w") as f:
            json.dump(devices, f)
        with open(runs_file, "w") as f:
            json.dump([dict(run, argv=updater_args(run, self.store, self.server)) for run in runs], f)
        done = netns.run([sys.executable, script, VDEV, config, runs_file],
                              capture_output=True, text=True, timeout=1200)
        self.assertEqual(done.returncode, 0, done.stderr)
        results = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(len(results), len(runs))
        for run, result in zip(runs, results):
            self.check(run, result["rc"], result["out"], result["images"], result["ops"], result["elapsed"])


if __name__ == "__main__":
    unittest.main()
