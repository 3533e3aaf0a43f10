# labels: e2e usb recovery
"""The boot ROM simulations against independent clients from Debian, run as
black boxes: lpc21isp programs and verifies the LPC ISP simulation,
imx_uart and imx_usb (imx-usb-loader) load, verify and start an image
through the i.MX serial downloader on its UART and on its HID device. What
they write must read back identical through the simulation."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from test_recovery_e2e import JsonChild

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SIM_DIR = os.path.join(SOURCE_DIR, "tools", "bootrom-sim")
BOOTROM_SIM = os.path.join(SIM_DIR, "bootrom_sim.py")
IMX_HARNESS = os.path.join(SIM_DIR, "imx_usb_harness.py")
RUN_TIMEOUT = 120
IVT_ADDRESS = 0x20000400


class Child(JsonChild):
    """A simulation process; its diagnostics go to the test's own stderr."""

    def __init__(self, args):
        super().__init__(args, stderr=None)


def lpc_image(size, seed):
    """Firmware with a valid vector table (so lpc21isp leaves word 0x1C as it is)."""
    image = bytearray(random.Random(seed).randbytes(size))
    struct.pack_into("<I", image, 0x1C, -sum(struct.unpack_from("<7I", image)) & 0xFFFFFFFF)
    return bytes(image)


def intel_hex(image):
    def record(kind, address, data):
        raw = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
        return ":%s%02X" % (raw.hex().upper(), -sum(raw) & 0xFF)
    lines = [record(0, i, image[i:i + 16]) for i in range(0, len(image), 16)]
    return "\n".join(lines + [":00000001FF"]) + "\n"


def imx_image(size, seed):
    """An image that starts with its image vector table, loaded at IVT_ADDRESS."""
    image = bytearray(random.Random(seed).randbytes(size))
    boot_data = IVT_ADDRESS + 0x20
    image[:32] = bytes([0xD1, 0x00, 0x20, 0x41]) + struct.pack("<7I", IVT_ADDRESS + 0x100, 0, 0, boot_data,
                                                               IVT_ADDRESS, 0, 0)
    image[32:44] = struct.pack("<3I", IVT_ADDRESS - 0x400, 0x400 + size, 0)
    return bytes(image)


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL,
                          env=env)


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bootrom-clients-")
        self.children = []

    def tearDown(self):
        for child in self.children:
            child.stop()
        subprocess.run(["rm", "-rf", self.tmp])

    def start(self, child):
        self.children.append(child)
        return child

    def write(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path


class Lpc21ispTest(ClientTest):
    def test_programs_and_verifies_a_bin_and_a_hex_file(self):
        cases = [("bin", "LPC1768", "115200", 9000), ("hex", "LPC1766", "57600", 6000)]
        for kind, part, rate, size in cases:
            with self.subTest(kind):
                rom = self.start(Child([sys.executable, BOOTROM_SIM, "lpc", "--pace", "--part", part]))
                image = lpc_image(size, len(kind))
                path = self.write("fw." + kind, image if kind == "bin" else intel_hex(image))
                r = run(["lpc21isp", "-" + kind, "-verify", "-donotstart", path, rom.ready["pty"], rate, "14746"])
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 0, out)
                self.assertIn("Synchronizing (ESC to abort). OK", out)
                self.assertIn("Read part ID: %s" % part, out)
                self.assertIn("Download Finished and Verified correct", out)
                self.assertEqual(rom.memory(0, size), image)
                state = rom.command("state")["state"]
                self.assertEqual(state["line_rate"], int(rate))
                self.assertTrue(any(c.startswith("M ") for c in state["commands"]), "verified by compare")
                self.assertTrue(state["vector_table_valid"])

    def test_detects_the_part(self):
        rom = self.start(Child([sys.executable, BOOTROM_SIM, "lpc", "--part", "LPC1766"]))
        path = self.write("fw.hex", intel_hex(lpc_image(256, 3)))
        r = run(["lpc21isp", "-detectonly", path, rom.ready["pty"], "115200", "14746"])
        self.assertIn("LPC1766, 256 kiB FLASH", r.stdout + r.stderr)
        self.assertEqual(rom.command("state")["state"]["copies"], [])


def imx_config(folder):
    """imx-usb-loader's configuration for this chip's serial downloader."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "imx_usb.conf"), "w") as f:
        f.write("0x1fc9:0x0130, mx1050_usb_work.conf\n")
    path = os.path.join(folder, "mx1050_usb_work.conf")
    with open(path, "w") as f:
        f.write("mx1050\nhid,1024,0x20200000,0x20000000,0x20000,0x20200000,0x80000,0x00000000,0x20000\n")
    return path


class ImxUartTest(ClientTest):
    def test_status_write_verify_and_jump(self):
        rom = self.start(Child([sys.executable, BOOTROM_SIM, "imx", "--pace"]))
        image = imx_image(6000, 1)
        config = imx_config(os.path.join(self.tmp, "conf"))
        # -N: this ROM has no association phase, only 16-byte command frames.
        proc = subprocess.Popen(["imx_uart", "-n", "-N", "-v", rom.ready["pty"], config, self.write("fw.imx", image)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + RUN_TIMEOUT
        while rom.command("get jumped")["value"] is None and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        # After the jump the ROM is silent; what the started code prints ends the client's wait.
        rom.command("send " + b"boot\r\n".hex())
        out, _ = proc.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(proc.returncode, 0, out)
        self.assertIn("HAB security state: development mode (0x56787856)", out)
        self.assertIn("succeeded (security 0x56787856, status 0x88888888)", out)
        self.assertIn("Verify success", out)
        self.assertIn("jumping to 0x%08x" % IVT_ADDRESS, out)
        self.assertEqual(rom.memory(IVT_ADDRESS, len(image)), image)
        state = rom.command("state")["state"]
        self.assertEqual(state["jumped"], IVT_ADDRESS)
        commands = [c["command"] for c in state["commands"]]
        self.assertEqual(commands[:2], ["error_status", "write_file"])
        self.assertIn("read_register", commands)


def usb_double_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('UMockdev', '1.0'); "
                            "from gi.repository import UMockdev"], capture_output=True)
    return probe.returncode == 0


@unittest.skipUnless(usb_double_available(), "needs umockdev's GObject bindings for /usr/bin/python3")
class ImxUsbTest(ClientTest):
    def test_status_write_verify_and_jump_over_hid(self):
        chip = self.start(Child(["/usr/bin/python3", IMX_HARNESS, "--transport", "hid"]))
        image = imx_image(6000, 2)
        imx_config(os.path.join(self.tmp, "conf"))
        env = dict(os.environ, **chip.ready["env"])
        r = run(["imx_usb", "-c", os.path.join(self.tmp, "conf"), "-v", self.write("fw.imx", image)], env=env)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("HAB security state: development mode (0x56787856)", out)
        self.assertIn("Verify success", out)
        self.assertIn("jumping to 0x%08x" % IVT_ADDRESS, out)
        state = chip.command("state")["state"]
        self.assertEqual(state["loader_starts"], [IVT_ADDRESS])
        self.assertEqual(chip.memory(IVT_ADDRESS, len(image)), image)
        # Without an interrupt OUT endpoint every output report came as SET_REPORT.
        record = chip.command("usb_record")["record"]
        self.assertEqual(record["out"], [])
        self.assertIn(1025, record["set_report"])


if __name__ == "__main__":
    unittest.main()
