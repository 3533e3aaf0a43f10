# labels: vdev usb netns
"""End-to-end discovery: the updater's -D against virtual devices on the USB
test double and on TCP/IP, and its scan of the network behind a router.

Every run happens inside a private network namespace made by the test (TCP/IP
discovery is multicast, and a router lookup without -t falls back to it): this
file re-executes itself there as a driver that starts the virtual device, runs
the updater against it, reads the devices' state and prints one JSON result.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from test_update_e2e import usb_double_command  # noqa: E402

UPDATER = os.environ.get("UPDATER", "updater")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
VDEV = os.path.join(SOURCE_DIR, "tools", "virtual-device", "vdev.py")

USB_HEADER = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"
NET_HEADER = ("    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
              "Device Name")
MODEL_NAMES = {19: "Saffiron", 20: "Thislon"}
ROUTER = "D272031D"
ROUTER_MODULE = 0x20


def usb_row(serial, module, router, model, version, build, name=""):
    return "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s" % (
        (serial, module, router, MODEL_NAMES[model]) + version + (build, name))


def net_row(serial, module, router, model, version, build, ip, name=""):
    return "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s" % (
        (serial, module, router, MODEL_NAMES[model]) + version + (build, "[%s]" % ip, name))


def router_config(links, faults=(), i2c_errors=None):
    """A router at module 0x20 with three devices on its bus, the last at the top address."""
    return {"devices": [{
        "serial": ROUTER, "module": ROUTER_MODULE, "links": links, "faults": list(faults),
        "i2c_errors": i2c_errors or {},
        "children": [
            {"serial": "2181F0EE", "bus_address": 0x10, "model": 20, "version": "2.10.4", "build": 555},
            {"serial": "2181F0EF", "bus_address": 0x64, "model": 19, "version": "2.10.3", "build": 777},
            {"serial": "2181F0F0", "bus_address": 0xFC, "model": 19, "version": "2.12.3", "build": 4242},
        ]}]}


ROUTER_ROWS = [  # (serial, module, router, model, version, build); the router column is the device's own setting
    (0x2181F0EE, 0x10, ROUTER_MODULE, 20, (2, 10, 4), 555),
    (0x2181F0EF, 0x64, ROUTER_MODULE, 19, (2, 10, 3), 777),
    (0x2181F0F0, 0xFC, ROUTER_MODULE, 19, (2, 12, 3), 4242),
]


# ---------------------------------------------------------------------------
# Driver: runs inside the namespace.

def _control(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def drive(plan):
    work = tempfile.mkdtemp(prefix="discover-e2e-")
    config = os.path.join(work, "devices.json")
    with open(config, "w") as f:
        json.dump(plan["config"], f)
    usb_control = os.path.join(work, "usb.sock")
    argv = [sys.executable, VDEV, "--config", config]
    if plan.get("usb"):
        argv += ["--usb", "--usb-control", usb_control]
    if plan.get("discovery"):
        argv += ["--discovery-interface", netns.ADDRESS]
    vdev = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    result = {}
    try:
        env, port = dict(os.environ), None
        for line in vdev.stdout:
            event = json.loads(line)
            if event["event"] == "control":
                port = event["port"]
            elif event["event"] == "usb":
                env.update(event["env"])
                env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
            elif event["event"] == "ready":
                break
            elif event["event"] == "error":
                raise RuntimeError(event["text"])
        else:
            raise RuntimeError("virtual device did not start: " + vdev.stderr.read())
        for name in plan.get("busy", []):
            usb_double_command(usb_control, "busy qv-%s 1" % name)
        command = [UPDATER] + plan["args"] + ["-i", work]
        if plan.get("unprivileged"):
            # A user who may reach the emulated bus but not write its device nodes,
            # as on a system without the udev rule.
            for root, dirs, files in os.walk(env["UMOCKDEV_DIR"]):
                for name in dirs + files:
                    path = os.path.join(root, name)
                    if not os.path.islink(path):
                        os.chmod(path, 0o777)
            os.chmod(env["UMOCKDEV_DIR"], 0o777)
            usb_nodes = os.path.join(env["UMOCKDEV_DIR"], "dev", "bus", "usb")
            for root, _, files in os.walk(usb_nodes):
                for name in files:
                    os.chmod(os.path.join(root, name), 0)
            os.chmod(work, 0o777)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        run = subprocess.run(command, env=env, capture_output=True, text=True,
                             timeout=plan.get("timeout", 120), stdin=subprocess.DEVNULL)
        result = {"rc": run.returncode, "stdout": run.stdout, "stderr": run.stderr,
                  "state": {s: _control(port, {"cmd": "state", "serial": s})["state"] for s in plan.get("state", [])}}
    except subprocess.TimeoutExpired as error:
        result = {"timeout": str(error)}
    finally:
        vdev.terminate()
        try:
            vdev.wait(timeout=30)
        except subprocess.TimeoutExpired:
            vdev.kill()
            vdev.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))


# ---------------------------------------------------------------------------
# Tests: run outside, each plan inside a fresh namespace.

class DiscoverE2ETest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = netns.unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def discover(self, plan):
        run = netns.run([sys.executable, os.path.abspath(__file__), "--drive", json.dumps(plan)],
                        capture_output=True, text=True, timeout=240,
                        env=dict(os.environ, UPDATER=os.path.abspath(UPDATER)))
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertNotIn("timeout", result, result.get("timeout"))
        self.assertEqual(result["rc"], 0, result["stdout"] + result["stderr"])
        self.assertNotIn("Sanitizer", result["stderr"])
        self.assertNotIn("runtime error", result["stderr"])
        return result

    def table(self, stdout, title):
        """The lines of the device table, from its title line on."""
        lines = stdout.splitlines()
        self.assertIn(title, lines, stdout)
        return lines[lines.index(title) + 1:]

    def test_usb_list_rows_names_missing_build_and_device_in_use(self):
        plan = {"usb": True, "busy": ["0BADF00D"], "args": ["-D"], "config": {"devices": [
            {"serial": "40F5849A", "model": 19, "module": 6, "links": ["usb"], "version": "2.10.4",
             "name": "Bench", "build": 99519086},
            # 2.10.3 has no stored name, and this one never answers the build query.
            {"serial": "1234ABCD", "model": 20, "links": ["usb"], "version": "2.10.3", "name": "Hidden",
             "faults": [{"name": "no_answer", "match": "49FF"}]},
            {"serial": "0BADF00D", "model": 19, "links": ["usb"]},
        ]}}
        result = self.discover(plan)
        rows = self.table(result["stdout"], "Discovered Devices: (USB)")
        self.assertEqual(rows[0], USB_HEADER)
        in_use = [r for r in rows[1:] if r.startswith("    0BADF00D  [Error (")]
        self.assertEqual(len(in_use), 1, rows)
        self.assertRegex(in_use[0], r"^    0BADF00D  \[Error \(\d+\): Device in use\. "
                                    r"Close all other Telmorix associated applications\.\]$")
        self.assertCountEqual([r for r in rows[1:] if r not in in_use], [
            usb_row(0x40F5849A, 6, 6, 19, (2, 10, 4), 99519086, "Bench"),
            usb_row(0x1234ABCD, 2, 2, 20, (2, 10, 3), 0),
        ])
        self.assertEqual(result["stderr"], "")

    def test_usb_device_the_user_may_not_open_names_the_udev_rule(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the updater as another user")
        result = self.discover({"usb": True, "unprivileged": True, "args": ["-D"], "config": {"devices": [
            {"serial": "40F5849A", "model": 19, "module": 6, "links": ["usb"]}]}})
        self.assertEqual(self.table(result["stdout"], "Discovered Devices: (USB)"), ["    No devices found."])
        self.assertIn("No permission to open USB device 5E19:0013", result["stderr"])
        self.assertIn("Install the udev rule 60-quorvelle.rules", result["stderr"])

    def test_empty_usb_bus(self):
        result = self.discover({"usb": True, "args": ["-D"], "config": {"devices": []}})
        self.assertEqual(self.table(result["stdout"], "Discovered Devices: (USB)"), ["    No devices found."])

    def test_tcp_lists_both_devices_with_address_and_names(self):
        plan = {"discovery": True, "args": ["-D", "-t", "TCP"], "config": {"devices": [
            {"serial": "40F5849A", "model": 19, "module": 6, "version": "2.10.4", "name": "Bench", "build": 1234},
            {"serial": "1234ABCD", "model": 20, "version": "2.10.3", "name": "Hidden", "build": 1000},
        ]}}
        rows = self.table(self.discover(plan)["stdout"], "Discovered Devices: (TCPIP)")
        self.assertEqual(rows[0], NET_HEADER)
        self.assertCountEqual(rows[1:], [
            net_row(0x40F5849A, 6, 6, 19, (2, 10, 4), 1234, netns.ADDRESS, "Bench"),
            net_row(0x1234ABCD, 2, 2, 20, (2, 10, 3), 1000, netns.ADDRESS),
        ])

    def check_router_scan(self, result, title, expected_rows):
        self.assertEqual(self.table(result["stdout"], title), expected_rows)
        router = result["state"][ROUTER]
        probed = [entry["address"] for entry in router["i2c_log"] if entry["op"] == "write"]
        self.assertEqual(sorted(set(probed)), [a for a in range(2, 254, 2) if a != ROUTER_MODULE])
        self.assertEqual([h["value"] for h in router["route_history"]], [1, 0])
        self.assertEqual(router["route_to_me"], 0)

    def test_router_scan_over_usb(self):
        result = self.discover({"usb": True, "args": ["-D", "-r", ROUTER], "state": [ROUTER],
                                "config": router_config(["usb"])})
        # Without -t the list is shown under an unknown transport, with the IP column header.
        self.check_router_scan(result, "Discovered Devices: (Unknown)",
                               [NET_HEADER] + [usb_row(*row) for row in ROUTER_ROWS])
        self.assertEqual(result["stderr"], "")

    def test_router_scan_over_tcp(self):
        result = self.discover({"discovery": True, "args": ["-D", "-r", ROUTER, "-t", "TCP"], "state": [ROUTER],
                                "config": router_config(["tcp"])})
        self.check_router_scan(result, "Discovered Devices: (TCPIP)",
                               [NET_HEADER] + [net_row(*row, netns.ADDRESS) for row in ROUTER_ROWS])

    def test_router_error_codes_for_single_addresses_are_skipped(self):
        # An I2C time-out (18), a connection (25) and a resource (30) error for
        # three addresses: the scan goes on past each of them and finds every device.
        result = self.discover({"usb": True, "args": ["-D", "-r", ROUTER], "state": [ROUTER],
                                "config": router_config(["usb"], i2c_errors={"0x12": 18, "0x30": 25, "0x40": 30})})
        self.check_router_scan(result, "Discovered Devices: (Unknown)",
                               [NET_HEADER] + [usb_row(*row) for row in ROUTER_ROWS])
        self.assertEqual(result["stderr"], "")

    def test_failed_route_to_me_is_not_undone(self):
        # The router never confirms routeToMe(1): no scan, and no routeToMe(0) after it.
        result = self.discover({"usb": True, "args": ["-D", "-r", ROUTER, "-t", "USB"], "state": [ROUTER],
                                "config": router_config(["usb"], [{"name": "no_answer", "match": "0394",
                                                                    "count": 1}])})
        self.assertEqual(self.table(result["stdout"], "Discovered Devices: (USB)"), ["    No devices found."])
        self.assertEqual(result["stderr"], "Error 18 on route to me\n")
        router = result["state"][ROUTER]
        self.assertEqual(router["route_history"], [])
        self.assertEqual([e for e in router["i2c_log"] if e["op"] == "write"], [])

    def test_router_that_stops_answering_ends_the_scan_with_devices_found(self):
        # The router goes quiet from bus address 0x2A on: one device (0x10) was found before.
        cases = {
            # Silent to the bus writes from 0x2A on and to the question whether it still runs.
            "no answer": [{"name": "no_answer", "match": "08002A"}, {"name": "no_answer", "match": "08002C"},
                          {"name": "no_answer", "match": "0341"}],
            "link lost": [{"name": "drop", "match": "08002A", "down_ms": 60000, "listener": "close"}],
        }
        for case, faults in cases.items():
            with self.subTest(case):
                result = self.discover({"usb": True, "args": ["-D", "-r", ROUTER, "-t", "USB"],
                                        "state": [ROUTER], "timeout": 60,
                                        "config": router_config(["usb"], faults)})
                self.assertEqual(self.table(result["stdout"], "Discovered Devices: (USB)"),
                                 [USB_HEADER, usb_row(*ROUTER_ROWS[0])])
                self.assertIn("Router %s stopped answering at bus address 0x2A" % ROUTER, result["stderr"])
                probed = {e["address"] for e in result["state"][ROUTER]["i2c_log"] if e["op"] == "write"}
                self.assertNotIn(0x2E, probed)
                if case == "no answer":
                    self.assertEqual([h["value"] for h in result["state"][ROUTER]["route_history"]], [1, 0])

    def test_unknown_router_gives_empty_list_without_error(self):
        result = self.discover({"usb": True, "args": ["-D", "-r", "DEADBEEF"], "config": router_config(["usb"])})
        self.assertEqual(self.table(result["stdout"], "Discovered Devices: (Unknown)"), ["    No devices found."])
        self.assertEqual(result["stderr"], "")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--drive":
        drive(json.loads(sys.argv[2]))
    else:
        unittest.main()
