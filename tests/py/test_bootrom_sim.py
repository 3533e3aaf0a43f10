# labels: recovery
"""Self-test of the boot ROM simulations: the command-line entry on a real
pseudo-terminal with its control channel, and the protocol cores directly."""

import json
import os
import select
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest
import zlib

SOURCE_DIR = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIM_DIR = os.path.join(SOURCE_DIR, "tools", "bootrom-sim")
sys.path.insert(0, SIM_DIR)

import imx_sdp  # noqa: E402
import lpc_isp  # noqa: E402


class Sim:
    """The simulation as a child process, with the host end of its terminal."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SIM_DIR, "bootrom_sim.py")] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        assert ready["event"] == "ready", ready
        self.fd = os.open(ready["pty"], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def close(self):
        os.close(self.fd)
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def send(self, data):
        os.write(self.fd, data)

    def receive_until(self, end, timeout=5.0):
        out = b""
        deadline = time.monotonic() + timeout
        while not out.endswith(end) and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                out += os.read(self.fd, 4096)
        return out

    def receive_count(self, count, timeout=5.0):
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                out += os.read(self.fd, 4096)
        return out

    def quiet(self, wait=0.3):
        return not select.select([self.fd], [], [], wait)[0]


def encode(data):
    """One uuencoded line, written here independently of the simulation."""
    chars = [chr(32 + len(data))]
    padded = data + bytes(-len(data) % 3)
    for i in range(0, len(padded), 3):
        n = (padded[i] << 16) | (padded[i + 1] << 8) | padded[i + 2]
        for shift in (18, 12, 6, 0):
            v = (n >> shift) & 63
            chars.append("`" if v == 0 else chr(v + 32))
    return "".join(chars).encode()


class LpcOverPty(unittest.TestCase):
    def setUp(self):
        self.sim = Sim("lpc", "--serial-number", "1,2,3,0xFFFFFFFF")
        self.addCleanup(self.sim.close)

    def ask(self, command, lines=1):
        """Sends a command; returns the reply lines after the echo (echo on)."""
        self.sim.send(command)
        out = self.sim.receive_until(b"\r\n", 5)
        self.assertEqual(out[:len(command)], command[:len(out)])
        rest = out[len(command):]
        while rest.count(b"\r\n") < lines:
            more = self.sim.receive_until(b"\r\n", 5)
            self.assertTrue(more, "no reply to %r" % command)
            rest += more
        return rest.decode().split("\r\n")[:lines]

    def synchronise(self):
        self.sim.send(b"?")
        self.assertEqual(self.sim.receive_until(b"\r\n"), b"Synchronized\r\n")
        self.sim.send(b"Synchronized\r\n")
        self.assertEqual(self.sim.receive_count(18), b"Synchronized\r\nOK\r\n")
        self.sim.send(b"14746\r\n")
        self.assertEqual(self.sim.receive_count(11), b"14746\r\nOK\r\n")

    def test_handshake_identity_and_locks(self):
        self.assertTrue(self.sim.quiet(0.1))
        self.synchronise()
        state = self.sim.control("state")["state"]
        self.assertTrue(state["synchronized"])
        self.assertEqual(state["crystal"], 14746)
        self.assertEqual(self.ask(b"N\r\n", 5), ["0", "1", "2", "3", str(0xFFFFFFFF)])
        self.assertEqual(self.ask(b"J\r\n", 2), ["0", str(0x26013F37)])
        self.assertEqual(self.ask(b"E 0 0\r\n"), ["15"])          # locked
        self.assertEqual(self.ask(b"U 12345\r\n"), ["16"])        # wrong code
        self.assertEqual(self.ask(b"U 23130\r\n"), ["0"])
        self.assertEqual(self.ask(b"E 0 0\r\n"), ["9"])           # not prepared
        self.assertEqual(self.ask(b"P 3 2\r\n"), ["7"])
        self.assertEqual(self.ask(b"P 0 30\r\n"), ["7"])
        self.assertEqual(self.ask(b"C 4096 268439552 2048\r\n"), ["6"])
        self.assertEqual(self.ask(b"C 4352 268439552 256\r\n"), ["9"])
        self.assertEqual(self.ask(b"C 4224 268439552 256\r\n"), ["3"])
        self.assertEqual(self.ask(b"X\r\n"), ["1"])
        # Echo off: the reply comes alone.
        self.assertEqual(self.ask(b"A 0\r\n"), ["0"])
        self.sim.send(b"K\r\n")
        self.assertEqual(self.sim.receive_count(9), b"0\r\n4\r\n1\r\n")

    def test_ram_write_checksums_resend_copy_and_go(self):
        self.synchronise()
        self.ask(b"U 23130\r\n")
        self.ask(b"A 0\r\n")
        self.sim.control("fault resend 1")
        data = bytes(range(256)) * 4
        self.sim.send(b"W 268439552 1024\r\n")
        self.assertEqual(self.sim.receive_count(3), b"0\r\n")
        sent, rounds = 0, []
        while sent < len(data):
            block = data[sent:sent + 900]
            for i in range(0, len(block), 45):
                self.sim.send(encode(block[i:i + 45]) + b"\r\n")
            self.sim.send(b"%d\r\n" % sum(block))
            reply = self.sim.receive_until(b"\r\n")
            rounds.append(reply)
            if reply == b"OK\r\n":
                sent += len(block)
        self.assertEqual(rounds, [b"RESEND\r\n", b"OK\r\n", b"OK\r\n"])
        state = self.sim.control("state")["state"]
        self.assertEqual(state["writes"][0]["lines"][:20], [45] * 20)
        self.assertEqual(state["writes"][0]["resends"], 1)
        self.assertEqual(self.sim.control("memory 0x10001000 1024")["hex"], data.hex())

        self.sim.send(b"P 0 0\r\n")
        self.sim.send(b"C 0 268439552 1024\r\n")
        self.assertEqual(self.sim.receive_count(6), b"0\r\n0\r\n")
        self.assertEqual(self.sim.control("memory 0 1024")["hex"], data.hex())
        # Copy without erase can only clear bits; the prepare was used up.
        self.sim.send(b"C 0 268439552 1024\r\n")
        self.assertEqual(self.sim.receive_count(3), b"9\r\n")
        state = self.sim.control("state")["state"]
        self.assertNotIn(0, state["blank_sectors"])
        self.sim.send(b"G 0 T\r\n")
        self.assertEqual(self.sim.receive_count(3), b"0\r\n")
        self.sim.send(b"N\r\n")
        self.assertTrue(self.sim.quiet())
        self.assertEqual(self.sim.control("get go")["value"], 0)

    def test_faults_and_control_errors(self):
        self.sim.control("fault silent 1")
        self.sim.send(b"?")
        self.assertTrue(self.sim.quiet())
        self.sim.control("fault silent 0")
        self.sim.control("fault babble 1")
        noise = self.sim.receive_count(500, timeout=3)
        self.assertGreaterEqual(len(noise), 500)
        self.assertNotIn(b"\n", noise)
        self.assertFalse(self.sim.control("fault nosuch 1")["ok"])
        self.assertFalse(self.sim.control("frobnicate")["ok"])


class LpcLine(unittest.TestCase):
    """The line rate, pacing and timing of the LPC simulation on its terminal."""

    def open(self, *args):
        sim = Sim("lpc", *args)
        self.addCleanup(sim.close)
        return sim

    @staticmethod
    def speed(sim, rate):
        attrs = termios.tcgetattr(sim.fd)
        attrs[4] = attrs[5] = getattr(termios, "B%d" % rate)
        termios.tcsetattr(sim.fd, termios.TCSANOW, attrs)

    def sync(self, sim):
        sim.send(b"?")
        self.assertEqual(sim.receive_until(b"\r\n"), b"Synchronized\r\n")
        sim.send(b"Synchronized\r\n")
        sim.receive_count(18)
        sim.send(b"14746\r\n")
        sim.receive_count(11)

    def test_rate_locked_by_autobaud_and_changed_only_by_b(self):
        sim = self.open()
        self.speed(sim, 57600)
        self.sync(sim)
        self.speed(sim, 115200)
        sim.send(b"J\r\n")                  # garbage at the wrong rate: no command runs
        noise = sim.receive_count(3, 0.5)
        self.assertTrue(all(b & 0x80 for b in noise), noise)
        self.speed(sim, 57600)
        sim.send(bytes([0x1B]) + b"B 115200 1\r\n")   # ESC drops the garbage; B answers at the old rate
        self.assertEqual(sim.receive_until(b"0\r\n"), b"B 115200 1\r\n0\r\n")
        self.speed(sim, 115200)
        sim.send(b"J\r\n")
        self.assertEqual(sim.receive_count(17), b"J\r\n0\r\n%d\r\n" % 0x26013F37)

    def test_compare_blank_check_and_timed_erase(self):
        sim = self.open()
        self.sync(sim)
        sim.send(b"A 0\r\nU 23130\r\n")
        self.assertEqual(sim.receive_count(11), b"A 0\r\n0\r\n0\r\n")
        sim.send(b"I 0 1\r\nM 0 4096 64\r\n")
        self.assertEqual(sim.receive_count(6), b"0\r\n0\r\n")
        sim.send(b"W 268439552 4\r\n")
        sim.receive_count(3)
        sim.send(encode(b"\x01\x02\x03\x04") + b"\r\n10\r\n")
        self.assertEqual(sim.receive_count(4), b"OK\r\n")
        sim.send(b"P 1 1\r\nC 4096 268439552 256\r\n")
        sim.receive_count(6)
        sim.send(b"I 0 1\r\nM 4096 0 8\r\n")
        self.assertEqual(sim.receive_until(b"\r\n10\r\n0\r\n", 2),
                         b"8\r\n4096\r\n%d\r\n10\r\n0\r\n" % 0x04030201)
        started = time.monotonic()
        sim.send(b"P 1 1\r\nE 1 1\r\n")
        self.assertEqual(sim.receive_count(6), b"0\r\n0\r\n")
        self.assertGreater(time.monotonic() - started, 0.09, "an erase takes about 100 ms")

    def test_pacing_moves_bytes_at_the_line_rate(self):
        sim = self.open("--pace")
        self.sync(sim)
        started = time.monotonic()
        sim.send(b"N" * 1151 + b"\r\n")     # echoed: 1153 bytes each way
        self.assertEqual(len(sim.receive_count(1153 + 3)), 1156)
        self.assertGreater(time.monotonic() - started, 0.09, "11,520 bytes a second at 115200 baud")

    def test_boot_rule_runs_a_valid_vector_table(self):
        isp = lpc_isp.LpcIsp()
        isp.flash[0:32] = struct.pack("<8I", 1, 2, 3, 4, 5, 6, 7, -28 & 0xFFFFFFFF)
        isp.power_on(isp_pin=False)
        self.assertEqual(isp.mode, "running")
        self.assertEqual(isp.feed(b"?"), b"")
        isp.power_on(isp_pin=True)
        self.assertEqual(isp.feed(b"?"), b"Synchronized\r\n")
        isp.flash[0x1C] ^= 1
        isp.power_on(isp_pin=False)
        self.assertEqual(isp.mode, "autobaud")


class LpcCore(unittest.TestCase):
    def test_read_rounds_and_bad_checksums(self):
        isp = lpc_isp.LpcIsp()
        isp.feed(b"?")
        isp.feed(b"Synchronized\r\n")
        isp.feed(b"12000\r\n")
        isp.feed(b"A 0\r\n")
        isp.faults["bad_read_checksum"] = 1
        out = isp.feed(b"R 0 1000\r\n").decode().split("\r\n")
        self.assertEqual(out[0], "0")
        self.assertEqual(len(out[1:21]), 20)
        self.assertEqual(int(out[21]), 0xFF * 900 + 1)    # erased flash, wrong on purpose
        again = isp.feed(b"RESEND\r\n").decode().split("\r\n")
        self.assertEqual(int(again[20]), 0xFF * 900)
        last = isp.feed(b"OK\r\n").decode().split("\r\n")
        self.assertEqual(len(last), 5)                     # 3 lines (45, 45, 10), checksum, ""
        self.assertEqual(int(last[3]), 0xFF * 100)
        self.assertEqual(isp.feed(b"OK\r\n"), b"")
        self.assertEqual(isp.state()["reads"][0]["resends"], 1)

    def test_sector_table(self):
        self.assertEqual(len(lpc_isp.SECTORS), 30)
        self.assertEqual(lpc_isp.sector_of(0xFFFF), 15)
        self.assertEqual(lpc_isp.sector_of(0x10000), 16)
        self.assertEqual(lpc_isp.sector_of(0x7FFFF), 29)
        self.assertIsNone(lpc_isp.sector_of(0x80000))


def command(ctype, address=0, fmt=0, count=0):
    return struct.pack(">BBIBIIB", ctype, ctype, address, fmt, count, 0, 0)


class ImxOverPty(unittest.TestCase):
    def setUp(self):
        self.sim = Sim("imx", "--fuses", "0x11111111,0x22222222")
        self.addCleanup(self.sim.close)

    def test_status_write_read_and_jump(self):
        self.sim.send(command(0x05))
        self.assertEqual(self.sim.receive_count(8), struct.pack("<II", 0x56787856, 0xF0F0F0F0))
        image = bytes((i * 7) & 0xFF for i in range(2500))
        self.sim.send(command(0x04, 0x20000000, 0x20, len(image)))
        for i in range(0, len(image), 1024):
            self.assertTrue(self.sim.quiet(0.05), "the ROM spoke during the data phase")
            self.sim.send(image[i:i + 1024])
        self.assertEqual(self.sim.receive_count(8), struct.pack("<II", 0x56787856, 0x88888888))
        writes = self.sim.control("get writes")["value"]
        self.assertEqual(writes, [{"address": 0x20000000, "count": 2500, "crc32": zlib.crc32(image),
                                   "aborted": False}])
        for address, value in ((0x401F4410, 0x11111111), (0x401F4420, 0x22222222), (0x20000004, 0x312A231C)):
            self.sim.send(command(0x01, address, 0x20, 4))
            self.assertEqual(self.sim.receive_count(8), struct.pack("<II", 0x56787856, value))
        # No image vector table at the address: refused with a status, the ROM stays.
        self.sim.send(command(0x0B, 0x20000400))
        refused = self.sim.receive_count(8)
        self.assertEqual(refused[:4], struct.pack("<I", 0x56787856))
        self.assertEqual(len(refused), 8)
        ivt = bytes([0xD1, 0x00, 0x20, 0x41]) + struct.pack("<7I", 0x20000500, 0, 0, 0, 0x20000400, 0, 0)
        self.sim.send(command(0x04, 0x20000400, 0x20, len(ivt)))
        self.sim.send(ivt)
        self.assertEqual(self.sim.receive_count(8), struct.pack("<II", 0x56787856, 0x88888888))
        self.sim.send(command(0x0B, 0x20000400))
        self.assertEqual(self.sim.receive_count(4), struct.pack("<I", 0x56787856))
        self.sim.send(command(0x05))
        self.assertTrue(self.sim.quiet())
        self.assertEqual(self.sim.control("get jumped")["value"], 0x20000400)

    def test_stalled_receiver_fills_the_terminal(self):
        self.sim.control("fault stall 1")
        os.set_blocking(self.sim.fd, False)
        written = 0
        try:
            for _ in range(4096):
                written += os.write(self.sim.fd, bytes(1024))
        except BlockingIOError:
            pass
        self.assertLess(written, 4096 * 1024)


class ImxHidCore(unittest.TestCase):
    def test_reports_and_usb_double_model(self):
        sent = []

        class Port:
            def send(self, data):
                sent.append(bytes(data))

        jumps = []
        model = imx_sdp.HidRomModel()
        model.rom.on_jump = jumps.append
        model.attach(Port())
        model.on_out(b"\x01" + command(0x05))
        self.assertEqual([len(r) for r in sent], [5, 65])
        self.assertEqual(sent[0][0], 3)
        self.assertEqual(sent[1][:5], b"\x04\xf0\xf0\xf0\xf0")
        sent.clear()
        model.on_out(b"\x01" + command(0x04, 0x20000000, 0x20, 1500))
        model.on_out(b"\x02" + bytes(1024))
        self.assertEqual(sent, [])
        model.on_out(b"\x02" + bytes(476))
        self.assertEqual(sent, [b"\x03" + struct.pack("<I", 0x56787856),
                                b"\x04" + struct.pack("<I", 0x88888888) + bytes(60)])
        sent.clear()
        model.rom.faults["early_error"] = True
        model.on_out(b"\x01" + command(0x04, 0x20000000, 0x20, 3000))
        model.on_out(b"\x02" + bytes(1024))
        self.assertEqual(len(sent), 2, "error reported after the first data report")
        sent.clear()
        model.on_out(b"\x01" + command(0x0B, 0x20000400))     # no image vector table there
        self.assertEqual(jumps, [])
        self.assertEqual([r[0] for r in sent], [3, 4])
        sent.clear()
        model.rom.faults["early_error"] = False
        ivt = bytes([0xD1, 0x00, 0x20, 0x40]) + struct.pack("<7I", 0x20000500, 0, 0, 0, 0x20000400, 0, 0)
        model.on_out(b"\x01" + command(0x04, 0x20000400, 0x20, len(ivt)))
        model.on_out(b"\x02" + ivt)
        sent.clear()
        model.on_out(b"\x01" + command(0x0B, 0x20000400))
        self.assertEqual(jumps, [0x20000400])
        self.assertEqual([r[0] for r in sent], [3])


if __name__ == "__main__":
    unittest.main()
