# labels: e2e usb
"""End-to-end fingerprint (-N) and recovery (-U -t RECOVER): the real updater
against the simulated boot ROMs. The LPC ISP ROM and the i.MX ROM's UART sit
on pseudo-terminals; the i.MX ROM's HID device and the live loader it starts
sit on the emulated USB bus (tools/bootrom-sim/imx_usb_harness.py); the
update server is the update-server tool on 127.0.0.1."""
import http.server
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

UPDATER = os.environ.get("UPDATER", "updater")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("BINARY_DIR", ".")
BOOTROM_SIM = os.path.join(SOURCE_DIR, "tools", "bootrom-sim", "bootrom_sim.py")
IMX_HARNESS = os.path.join(SOURCE_DIR, "tools", "bootrom-sim", "imx_usb_harness.py")
SERVER_TOOL = os.path.join(BINARY_DIR, "tools", "update-server", "update-server")

RECOVERY_SERIAL = "BFFECCEB"
DEVICE_SERIAL = "40F5849A"
RECOVERY_BUILD = 1300
LOADER_BUILD = 77
LPC_WORDS = (0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978)
# The live loader's identifier at subindex 0 to 3; the fingerprint holds them last to first.
IDENTIFIER = (0xA0A0A001, 0xB0B0B002, 0xC0C0C003, 0xD0D0D004)
IMX_FINGERPRINT = tuple(reversed(IDENTIFIER))
DEFAULT_ENTRY = 0x20000400
# A run that hangs fails the test instead of the suite.
RUN_TIMEOUT = 150

LOADER, FIRMWARE, SERIAL_OFFSETS, DESCRIPTOR, ENTRY = 0, 1, 2, 4, 5


def words_text(words):
    return " ".join("%08X" % w for w in words)


def data(size, seed):
    return random.Random(seed).randbytes(size)


def block(kind, address, image):
    return (kind, struct.pack(">I", address) + image)


def descriptor(build, serial="00000000", version="1.2.3", model="Saffiron"):
    text = "".join(field.ljust(16) for field in (str(build), version, serial, model))
    return (DESCRIPTOR, text.encode())


def write_bird(path, blocks):
    """A BIRD file: signature, version 0x0101, the zlib-compressed block list."""
    body = struct.pack(">I", len(blocks))
    for kind, payload in blocks:
        body += struct.pack(">BI", kind, len(payload)) + payload
    body += struct.pack(">I", zlib.crc32(body))
    with open(path, "wb") as f:
        f.write(b"bird\x01\x01" + zlib.compress(body))
    return path


def scramble(image, words):
    """The per-chip scrambling that the recovery undoes with the fingerprint."""
    key = b"".join(struct.pack(">I", w) for w in words)
    out, prev = bytearray(), 0
    for j, plain in enumerate(image):
        out.append(plain ^ key[j % 16] ^ prev)
        prev = plain
    return bytes(out)


def run_updater(args, env=None, timeout=RUN_TIMEOUT):
    r = subprocess.run([UPDATER, *args], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, env=env)
    # A sanitizer build reports with exit status 1, which some tests expect.
    if re.search(r"Sanitizer|runtime error:", r.stderr):
        raise AssertionError("sanitizer report:\n" + r.stderr)
    return r


class JsonChild:
    """A simulation process: a ready line, then one JSON answer per control line."""

    def __init__(self, args, stderr=subprocess.PIPE):
        """stderr=None leaves the simulation's diagnostics on the test's own."""
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True)
        self.ready = self._line(60)
        if not self.ready or self.ready.get("event") != "ready":
            err = self.proc.stderr.read() if self.proc.stderr and self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError("simulation did not start: %r %s" % (self.ready, err))

    def _line(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        return json.loads(result[0]) if result and result[0] else None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._line(30)
        if not answer or not answer.get("ok"):
            raise RuntimeError("control %r failed: %r" % (line, answer))
        return answer

    def state(self):
        return self.command("state")["state"]

    def memory(self, address, count):
        return bytes.fromhex(self.command("memory 0x%X %d" % (address, count))["hex"])

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=20)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class LpcRom(JsonChild):
    """The LPC ISP boot loader, its line paced at the real byte rate."""

    def __init__(self, *extra):
        super().__init__([sys.executable, BOOTROM_SIM, "lpc", "--pace", "--serial-number",
                          ",".join("0x%08X" % w for w in LPC_WORDS), *extra])
        self.pty = self.ready["pty"]


class ImxUartRom(JsonChild):
    def __init__(self, *extra):
        super().__init__([sys.executable, BOOTROM_SIM, "imx", *extra])
        self.pty = self.ready["pty"]


class ImxChip(JsonChild):
    """The harness: the i.MX ROM (HID or UART) and the live loader it starts on USB."""

    def __init__(self, transport, *extra):
        super().__init__(["/usr/bin/python3", IMX_HARNESS, "--transport", transport, "--identifier",
                          ",".join("0x%08X" % w for w in IDENTIFIER), *extra])
        self.port = "USB" if transport == "hid" else self.ready["pty"]
        self.env = dict(os.environ, **self.ready["env"])

    def memory(self, address, count, previous=False):
        line = "memory 0x%X %d%s" % (address, count, " previous" if previous else "")
        return bytes.fromhex(self.command(line)["hex"])

    def images(self, kind):
        return {int(a, 16): bytes.fromhex(h) for a, h in self.command("images " + kind)["images"].items()}


class UpdateServer:
    """The update-server tool on a free loopback port; its request log on a file."""

    def __init__(self, repo, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([SERVER_TOOL, "-p", "0", repo], stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/cgi/u", line)
        if not m:
            self.stop()
            raise RuntimeError("update-server did not start: %r" % line)
        self.host_port = "127.0.0.1:" + m.group(1)

    def queries(self):
        # The server logs a request after answering it; the updater has ended by now.
        time.sleep(0.2)
        with open(self.log_path) as f:
            return re.findall(r" GET \S+ \[([^\]]*)\]", f.read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class RecordingProxy:
    """Passes requests on to the update server and keeps their raw query strings."""

    def __init__(self, target):
        queries = self.queries = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                queries.append(self.path.partition("?")[2])
                try:
                    with urllib.request.urlopen("http://%s%s" % (target, self.path), timeout=30) as reply:
                        status, body = reply.status, reply.read()
                except urllib.error.HTTPError as error:
                    status, body = error.code, error.read()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.host_port = "127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def usb_double_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('UMockdev', '1.0'); "
                            "from gi.repository import UMockdev"], capture_output=True)
    return probe.returncode == 0


def with_vector_table(image):
    """An image whose vector table is valid: the boot code would run it."""
    image = bytearray(image)
    total = sum(struct.unpack_from("<7I", image))
    struct.pack_into("<I", image, 0x1C, -total & 0xFFFFFFFF)
    return bytes(image)


def with_ivt(image, base, *addresses):
    """An i.MX loader image with an image vector table at each address."""
    image = bytearray(image)
    for address in addresses:
        ivt = bytes([0xD1, 0x00, 0x20, 0x41]) + struct.pack("<7I", address + 0x100, 0, 0, 0, address, 0, 0)
        image[address - base:address - base + len(ivt)] = ivt
    return bytes(image)


# Images shared by the tests; small, since the LPC line is paced (115200 baud
# moves 11,520 bytes a second, and uuencoding adds a third).
LPC_IMAGES = [(0x0000, with_vector_table(data(5000, 1))), (0x10000, data(3000, 2))]
LPC_END_MARK = (0x7F000, data(4, 3))
IMX_LOADER = [(0x20000000, with_ivt(data(2500, 4), 0x20000000, DEFAULT_ENTRY, 0x20000800)),
              (0x20200000, data(1500, 5))]
IMX_FIRMWARE = [(0x60002000, data(9000, 6)), (0x60010000, data(3000, 7))]


def lpc_recovery_blocks(extra=()):
    """The LPC recovery build: firmware scrambled for the simulated chip, then the end mark."""
    blocks = [descriptor(RECOVERY_BUILD, DEVICE_SERIAL)]
    blocks += [block(FIRMWARE, a, scramble(img, LPC_WORDS)) for a, img in LPC_IMAGES]
    blocks += [block(FIRMWARE, *LPC_END_MARK)]
    return blocks + list(extra)


def imx_loader_blocks(entry=None):
    blocks = [descriptor(LOADER_BUILD, RECOVERY_SERIAL)] + [block(LOADER, a, img) for a, img in IMX_LOADER]
    if entry is not None:
        blocks.append((ENTRY, struct.pack(">I", entry)))
    return blocks


class RecoveryTestBase(unittest.TestCase):
    entry = None     # entry address of the server's default live loader

    @classmethod
    def setUpClass(cls):
        if not os.access(SERVER_TOOL, os.X_OK):
            raise RuntimeError("build the tools first: missing " + SERVER_TOOL)
        cls.tmp = tempfile.mkdtemp(prefix="updater-recovery-e2e-")
        repo = os.path.join(cls.tmp, "repo")
        for serial in (DEVICE_SERIAL, RECOVERY_SERIAL):
            os.makedirs(os.path.join(repo, serial))
        write_bird(os.path.join(repo, DEVICE_SERIAL, "lpc-recovery.bird"), lpc_recovery_blocks())
        write_bird(os.path.join(repo, DEVICE_SERIAL, "imx-recovery.bird"),
                   [descriptor(RECOVERY_BUILD + 1, DEVICE_SERIAL)] + [block(FIRMWARE, a, img) for a, img in IMX_FIRMWARE])
        write_bird(os.path.join(repo, RECOVERY_SERIAL, "loader.bird"), imx_loader_blocks(cls.entry))
        with open(os.path.join(repo, "fingerprints.txt"), "w") as f:
            f.write("%s %s %d\n" % (words_text(LPC_WORDS), DEVICE_SERIAL, RECOVERY_BUILD))
            f.write("%s %s %d\n" % (words_text(IMX_FINGERPRINT), DEVICE_SERIAL, RECOVERY_BUILD + 1))
        cls.server = UpdateServer(repo, os.path.join(cls.tmp, "server.log"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()

    def start(self, sim):
        self.sims.append(sim)
        return sim

    def updater(self, *args, env=None, server=None):
        return run_updater([*args, "-i", self.store, "-u", server or self.server.host_port], env=env)

    def file(self, name, blocks):
        return write_bird(os.path.join(self.tmp, "%s-%s.bird" % (self.id().split(".")[-1], name)), blocks)

    def store_loader(self, blocks):
        """A live loader in the store's default directory, as a download leaves it."""
        folder = os.path.join(self.store, "updater", RECOVERY_SERIAL)
        os.makedirs(folder, exist_ok=True)
        write_bird(os.path.join(folder, "%d.bird" % LOADER_BUILD), blocks)
        with open(os.path.join(folder, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=%d.bird\n" % LOADER_BUILD)


class LpcRecoveryTest(RecoveryTestBase):
    def test_fingerprint_prints_the_device_id_words(self):
        rom = self.start(LpcRom())
        r = self.updater("-N", "-s", rom.pty)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("[ %s ]" % words_text(LPC_WORDS), r.stdout)

    def test_recovery_writes_the_descrambled_build_into_flash(self):
        rom = self.start(LpcRom())
        proxy = RecordingProxy(self.server.host_port)
        self.addCleanup(proxy.stop)
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, server=proxy.host_port)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        self.assertIn("brief=true&fp=%s&op=fix&" % "%20".join("%08X" % w for w in LPC_WORDS), proxy.queries)
        self.assertTrue(any("op=bird" in q and "bld=%d" % RECOVERY_BUILD in q for q in proxy.queries),
                        proxy.queries)
        self.assertTrue(os.path.isfile(os.path.join(self.store, "updater", DEVICE_SERIAL, "%d.bird" % RECOVERY_BUILD)))

        for address, image in LPC_IMAGES:
            self.assertEqual(rom.memory(address, len(image)), image, "image at 0x%X" % address)
        # Past each image, and where the end mark would go, the flash stays erased.
        self.assertEqual(rom.memory(LPC_IMAGES[0][0] + 5000, 0x10000 - 5000), b"\xff" * (0x10000 - 5000))
        self.assertEqual(rom.memory(0x10000 + 3000, 0x80000 - 0x10000 - 3000),
                         b"\xff" * (0x80000 - 0x10000 - 3000))

        state = rom.state()
        commands = [c if isinstance(c, str) else c.get("text", str(c)) for c in state["commands"]]
        text = "\n".join(commands)
        self.assertRegex(text, r"P 0 29[\s\S]*E 0 29", "all sectors prepared, then erased")
        off, on = text.index("A 0"), text.rindex("A 1")
        first_write = text.index("W ")
        self.assertLess(off, first_write)
        self.assertGreater(on, text.rindex("C "))
        self.assertEqual(state["go"], 0)
        self.assertTrue(state["echo"])
        # The sector with the vector table is copied last.
        self.assertEqual(state["copies"], [0x1000, 0x10000, 0x0])
        self.assertIn("Found NXP LPC1768 (512 KiB flash) in ISP mode on " + rom.pty, r.stdout)
        # Three firmware blocks, the last one the 4-byte end mark: two shown and written.
        self.assertIn("Transferring firmware block 1 of 2, 5000 bytes", r.stdout)
        self.assertIn("Transferring firmware block 2 of 2, 3000 bytes", r.stdout)
        self.assertNotIn("block 3", r.stdout)
        self.assertIn("Transferred 2 blocks, 8000 total bytes", r.stdout)

    def assert_recovered(self, rom):
        for address, image in LPC_IMAGES:
            self.assertEqual(rom.memory(address, len(image)), image, "image at 0x%X" % address)

    def test_run_again_without_a_power_cycle_at_any_line_rate(self):
        # The chip stays synchronised (and at its rate) from one run to the next.
        cases = [
            ("fresh chip, transfer at 57600", None, ["-o", "57600"], 57600),
            ("115200", [], [], 115200),
            ("switch to 57600 for the transfer", [], ["-o", "57600"], 57600),
            ("fingerprint at 57600", ["-o", "57600"], ["-o", "57600"], 57600),
        ]
        for name, first, second, rate in cases:
            with self.subTest(name):
                rom = self.start(LpcRom("--part", "LPC1766"))
                if first is not None:
                    r = self.updater("-N", "-s", rom.pty, *first)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("[ %s ]" % words_text(LPC_WORDS), r.stdout)
                r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, *second)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                if first is not None:
                    self.assertIn("left in ISP mode by an earlier run", r.stdout)
                self.assert_recovered(rom)
                state = rom.state()
                self.assertEqual(state["line_rate"], rate)
                self.assertIn([0, 21], state["erases"], "every sector of the LPC1766, none it lacks")

    def test_a_recovery_cut_short_after_its_first_copy_can_be_run_again(self):
        rom = self.start(LpcRom("--fault", "cut_after_copies=1"))
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Failed to transfer firmware", r.stdout + r.stderr)
        self.assertIn("run the recovery again", r.stdout + r.stderr)
        self.assertNotEqual(rom.state()["copies"], [0], "the first copy is not the vector table's")
        # Power comes back without the ISP pin: an invalid vector table keeps the chip in ISP.
        rom.command("reset run")
        self.assertEqual(rom.state()["mode"], "autobaud")
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_recovered(rom)
        rom.command("reset run")
        self.assertEqual(rom.state()["mode"], "running", "the recovered firmware runs")

    def test_an_image_the_part_cannot_hold_is_refused_before_anything_is_erased(self):
        rom = self.start(LpcRom("--part", "LPC1766"))
        blocks = [descriptor(5), block(FIRMWARE, 0x40000, data(512, 9)), block(FIRMWARE, 0, data(4, 9))]
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, "-d", DEVICE_SERIAL, "-f", self.file("big", blocks))
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Firmware block 1 at 0x00040000 (512 bytes) needs flash up to sector 22, but the LPC1766 "
                      "has 256 KiB (sectors 0 to 21); nothing was erased.", r.stdout + r.stderr)
        state = rom.state()
        self.assertEqual(state["erases"], [])
        self.assertNotRegex(" ".join(state["commands"]), r"\b[UPEWC] \d")

    def test_images_that_cannot_be_written_are_refused_before_the_flash_is_touched(self):
        cases = [
            ("offsets", lpc_recovery_blocks([(SERIAL_OFFSETS, struct.pack(">II", 0x100, 0x200))]),
             "Updater does not support offline recovery"),
            ("short", [descriptor(5)] + [(FIRMWARE, b"\x00\x01")] + lpc_recovery_blocks()[1:],
             "Firmware block 1 of 2 bytes has no load address; nothing was sent"),
            ("unaligned", [descriptor(5), block(FIRMWARE, 0x1080, data(512, 9)), block(FIRMWARE, 0, data(4, 9))],
             "does not fit the chip's flash; nothing was sent"),
        ]
        for name, blocks, message in cases:
            with self.subTest(name):
                rom = self.start(LpcRom())
                r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, "-d", DEVICE_SERIAL, "-f",
                                 self.file(name, blocks))
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(message, r.stdout + r.stderr)
                state = rom.state()
                sent = " ".join(str(c) for c in state["commands"])
                self.assertNotRegex(sent, r"\b[UPEWC] \d", "nothing but the probe reached the chip")
                self.assertEqual(len(state["blank_sectors"]), 30)

    def test_an_unreachable_server_is_named_with_what_to_do(self):
        rom = self.start(LpcRom())
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, server="127.0.0.1:1")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Failed to retrieve recovery information from Telmorix server\n"
                      "Server request failed for 127.0.0.1:1\n"
                      "Nothing accepts connections at 127.0.0.1:1 (connection refused): is the update server "
                      "running there? If it runs elsewhere, give its address with -u HOST:PORT\n", r.stderr)

    def test_a_chip_that_does_not_speak_either_protocol_is_named_with_what_to_do(self):
        cases = [("babble", "answered, but neither as an NXP LPC boot loader nor as an i.MX boot ROM"),
                 ("silent", "No boot ROM answered on")]
        for fault, message in cases:
            with self.subTest(fault):
                rom = self.start(LpcRom("--fault", fault + "=1"))
                r = self.updater("-N", "-s", rom.pty, server="127.0.0.1:1")
                self.assertEqual(r.returncode, 1, r)
                out = r.stdout + r.stderr
                self.assertIn(message, out)
                self.assertIn("Power-cycle the board with the ISP pin held low", out)
                self.assertIn("Got no response from chip", out)


class ImxRomFailureTest(RecoveryTestBase):
    """i.MX faults that need no live loader: the UART simulation alone."""

    def test_bird_file_without_serial_number_is_refused(self):
        rom = self.start(ImxUartRom())
        r = self.updater("-U", "-t", "RECOVER", "-s", rom.pty, "-f", self.file("loader", imx_loader_blocks()))
        self.assertEqual(r.returncode, 1, r)
        out = r.stdout + r.stderr
        self.assertIn("Add serial number or remove the bird filename to use a default recovery image.", out)
        self.assertIn("Could not get Device Identifier", out)

    def test_rom_faults_end_with_an_error(self):
        cases = [
            ("silent", ["--fault", "silent=1"], imx_loader_blocks(), ["unknown", "error_status"]),
            ("stalled", ["--fault", "stall=1"], imx_loader_blocks(), []),
            ("short block", [], [descriptor(LOADER_BUILD), (LOADER, b"\x20\x00"), *imx_loader_blocks()[1:]], []),
        ]
        for name, sim_args, loader, seen in cases:
            with self.subTest(name):
                self.store_loader(loader)
                rom = self.start(ImxUartRom(*sim_args))
                r = self.updater("-N", "-s", rom.pty)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn("Got no response from chip", r.stdout + r.stderr)
                commands = {c["command"] for c in rom.state()["commands"]}
                self.assertEqual(commands - set(seen) - {"unknown", "error_status"}, set(),
                                 "the ROM was never asked to write")
                if name == "short block":
                    self.assertIn("Loader block 1 of 2 bytes has no load address; nothing was sent", r.stdout + r.stderr)


    def test_the_probe_keeps_the_uart_framing_and_checks_the_hab_state(self):
        # Strict 16-byte framing: a probe that shifted it would get no answer.
        for hab in ("open", "closed"):
            with self.subTest(hab):
                self.store_loader([descriptor(LOADER_BUILD), block(LOADER, 0x20000000, data(64, 3))])
                rom = self.start(ImxUartRom("--pace", "--hab", hab))
                started = time.monotonic()
                r = self.updater("-N", "-s", rom.pty)
                self.assertIn("Found an i.MX boot ROM (HAB %s) on %s" % (hab, rom.pty), r.stdout)
                # This loader has no image vector table at the entry: refused at once.
                self.assertIn("The i.MX boot ROM refused to start the loader at 0x20000400: there is no image "
                              "vector table there.", r.stdout + r.stderr)
                self.assertEqual(r.returncode, 1, r)
                self.assertLess(time.monotonic() - started, 10, "no wait for a loader that cannot come")
                state = rom.state()
                self.assertEqual(state["refused_jumps"], [DEFAULT_ENTRY])
                self.assertEqual([w["count"] for w in state["writes"]], [64])

        rom = self.start(ImxUartRom("--hab", "0x11223344"))
        r = self.updater("-N", "-s", rom.pty)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("HAB state 0x11223344 is neither 0x56787856 nor 0x12343412; nothing was sent to it.",
                      r.stdout + r.stderr)
        self.assertNotIn("write_file", [c["command"] for c in rom.state()["commands"]])


@unittest.skipUnless(usb_double_available(), "needs umockdev's GObject bindings for /usr/bin/python3")
class ImxRecoveryTest(RecoveryTestBase):
    entry = 0x20000800

    def assert_loader_in_ram(self, chip, jump):
        # A requested reset is counted at once and carried out a moment later,
        # when the RAM of the run that had the loader is put aside: wait for that.
        deadline = time.monotonic() + 10
        state = chip.state()
        while state["resets"] > 0 and state["previous_rom"] is None and time.monotonic() < deadline:
            time.sleep(0.05)
            state = chip.state()
        self.assertEqual(state["loader_starts"], [jump])
        reset = state["resets"] > 0   # the RAM of the run before the chip restarted
        for address, image in IMX_LOADER:
            self.assertEqual(chip.memory(address, len(image), reset), image, "loader block at 0x%X" % address)
        return state

    def test_fingerprint_over_hid_starts_the_default_loader_and_resets_the_chip(self):
        # A store without the default loader: it is downloaded quietly.
        chip = self.start(ImxChip("hid"))
        r = self.updater("-N", "-s", "USB", env=chip.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[ %s ]" % words_text(IMX_FINGERPRINT), r.stdout)
        self.assertNotIn("Retrieving build", r.stdout)
        self.assertTrue(os.path.isdir(os.path.join(self.store, "updater", RECOVERY_SERIAL)))
        state = self.assert_loader_in_ram(chip, self.entry)
        self.assertEqual(sorted(state["identifier_reads"]), [0, 1, 2, 3])
        self.assertEqual(state["resets"], 1)

    def test_recovery_over_the_uart_transfers_the_firmware_through_the_live_loader(self):
        self.store_loader(imx_loader_blocks())   # no entry address: the default jump
        chip = self.start(ImxChip("uart", "--pace"))
        r = self.updater("-U", "-t", "RECOVER", "-s", chip.port, env=chip.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        state = self.assert_loader_in_ram(chip, DEFAULT_ENTRY)
        self.assertEqual(state["resets"], 0)
        self.assertEqual(chip.images("firmware"), dict(IMX_FIRMWARE))
        self.assertEqual(state["loader"]["reboots"], 1)
        self.assertIn("fp=%s op=fix" % words_text(IMX_FINGERPRINT), " | ".join(self.server.queries()))

    def test_recovery_over_hid_with_and_without_an_interrupt_out_endpoint(self):
        # hidapi sends output reports on the OUT endpoint when there is one,
        # else as SET_REPORT requests on the control endpoint.
        for out_endpoint, path in (("no", "set_report"), ("yes", "out")):
            with self.subTest(out_endpoint=out_endpoint):
                chip = self.start(ImxChip("hid", "--hid-out", out_endpoint))
                started = time.monotonic()
                r = self.updater("-U", "-t", "RECOVER", "-s", "USB", env=chip.env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertLess(time.monotonic() - started, 30)
                self.assert_loader_in_ram(chip, self.entry)
                self.assertEqual(chip.images("firmware"), dict(IMX_FIRMWARE))
                record = chip.command("usb_record")["record"]
                self.assertTrue(record[path], record)
                self.assertFalse(record["set_report" if path == "out" else "out"], record)

    def test_own_image_with_a_short_firmware_block_is_refused_before_the_loader_hears_of_it(self):
        # With -d and -f the file is both the live loader and the recovery build;
        # the loader then answers under the device's own serial number.
        blocks = imx_loader_blocks() + [(FIRMWARE, b"\x60"), block(FIRMWARE, *IMX_FIRMWARE[0])]
        chip = self.start(ImxChip("uart", "--loader-serial", DEVICE_SERIAL))
        r = self.updater("-U", "-t", "RECOVER", "-s", chip.port, "-d", DEVICE_SERIAL, "-f",
                         self.file("own", blocks), env=chip.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Firmware block of 1 bytes has no load address; nothing was sent", r.stdout + r.stderr)
        state = self.assert_loader_in_ram(chip, DEFAULT_ENTRY)
        self.assertEqual(sorted(state["identifier_reads"]), [0, 1, 2, 3])
        self.assertEqual(chip.images("firmware"), {})
        self.assertNotIn("prepare", [entry["op"] for entry in state["loader"]["loader"]["log_tail"]])

    def test_a_uart_that_stops_taking_bytes_ends_the_loader_transfer(self):
        big = [descriptor(LOADER_BUILD), block(LOADER, 0x20200000, data(300000, 8))]
        self.store_loader(big)
        chip = self.start(ImxChip("uart", "--fault", "stall_on_write=1"))
        r = self.updater("-N", "-s", chip.port, env=chip.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Got no response from chip", r.stdout + r.stderr)
        state = chip.state()
        self.assertIn("write_file", [c["command"] for c in state["rom"]["commands"]], "the stall hit the transfer")
        self.assertEqual(state["rom"]["writes"], [])
        self.assertEqual(state["loader_starts"], [])


if __name__ == "__main__":
    unittest.main()
