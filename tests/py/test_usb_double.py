# labels: usb
"""The USB test double against the real libusb and hidapi (probe.c as the host)."""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
TOOL_DIR = os.path.join(SOURCE_DIR, "tools", "usb-double")
sys.path.insert(0, TOOL_DIR)
import usbdouble  # noqa: E402

SERIAL = "40F5849A"


def build_probe(workdir):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libusb-1.0", "hidapi-libusb"],
                           check=True, capture_output=True, text=True).stdout.split()
    exe = os.path.join(workdir, "probe")
    subprocess.run(["cc", "-O1", "-Wall", "-o", exe, os.path.join(TOOL_DIR, "probe.c")] + flags, check=True)
    return exe


if not usbdouble.available():
    class UnderSystemPython(unittest.TestCase):
        """This interpreter lacks the GObject bindings: run the module under the system python."""

        def test_module(self):
            self.assertTrue(os.path.exists(usbdouble.SYSTEM_PYTHON), "no system python with gi")
            env = dict(os.environ, SOURCE_DIR=SOURCE_DIR)
            env.pop("PYTHONHOME", None)
            env.pop("PYTHONPATH", None)
            run = subprocess.run([usbdouble.SYSTEM_PYTHON, "-m", "unittest", "-v", "test_usb_double"],
                                 cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                                 capture_output=True, text=True, timeout=280)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
else:
    class ReplyModel:
        """Answers every OUT report with one fixed IN report; keeps what it got."""

        def __init__(self, reply):
            self.reply, self.got, self.events = reply, [], []

        def attach(self, port):
            self.port = port

        def on_out(self, data):
            self.got.append(data)
            self.port.send(self.reply)

        def on_link(self, event):
            self.events.append(event)

    class UsbDoubleTest(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.work = tempfile.mkdtemp(prefix="usbdouble-")
            cls.probe = build_probe(cls.work)

        @classmethod
        def tearDownClass(cls):
            shutil.rmtree(cls.work, ignore_errors=True)

        def setUp(self):
            self.bed = usbdouble.Testbed(control_path=os.path.join(self.work, "ctl.sock"))
            self.addCleanup(self.bed.close)

        @staticmethod
        def finish(proc):
            proc.stdin.close()
            proc.stdout.close()
            return proc.wait(60)

        def run_probe(self, *ops):
            out = self.bed.run([self.probe] + list(ops), capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout.splitlines()

        def test_command_line_enumerates_descriptors_and_serials(self):
            specs = ["name=q,pid=0x13,serial=%s,mps=512" % SERIAL,
                     "name=other,vid=0x1234,pid=0x8001,serial=ABCDEF01",
                     "name=plain,pid=0x0113,serial=0000ABCD,kind=novendor",
                     "name=imx,kind=hid"]
            cmd = [sys.executable, os.path.join(TOOL_DIR, "usbdouble.py")]
            for spec in specs:
                cmd += ["--device", spec]
            out = subprocess.run(cmd + ["--", self.probe, "enum"], capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            lines = sorted(out.stdout.splitlines())
            self.assertEqual(lines, sorted([
                "enum count=4",
                "dev 5e19:0013 serial=40F5849A if=ff/88/10 ep=81/2/512 ep=01/2/512",
                "dev 1234:8001 serial=ABCDEF01 if=ff/88/10 ep=81/2/64 ep=01/2/64",
                "dev 5e19:0113 serial=0000ABCD if=ff/00/00 ep=81/2/64 ep=01/2/64",
                "dev 1fc9:0130 serial=- if=03/00/00 ep=81/3/1024 ep=01/3/1024"]))

        def test_echo_timeout_and_transfer_record(self):
            dev = self.bed.add("q", serial=SERIAL, mps=64)
            lines = self.run_probe("open:" + SERIAL, "write:200", "read:1000", "check:200",
                                   "read:300", "write:1", "read:1000", "check:1", "close")
            self.assertEqual(lines, ["open claim=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED",
                                     "write rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=200",
                                     "read rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=200",
                                     "check same",
                                     "read rc=LIBUSB_ERROR_TIMEOUT n=0",
                                     "write rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=1",
                                     "read rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=1",
                                     "check same", "closed"])
            self.assertEqual(dev.record.out, [200, 1])
            self.assertEqual(dev.record.inp, [200, 1])
            self.assertEqual(dev.record.opens, 1)

        def test_waiting_host_sleeps_until_a_transfer_completes(self):
            # As with usbfs, the node polls ready only once there is something
            # to reap: a host waiting on a quiet endpoint asks a handful of
            # times, not thousands, and still gets what arrives later.
            dev = self.bed.add("q", serial=SERIAL, model=usbdouble.SinkModel())
            self.bed.later(0.6, lambda: dev.send(b"late!"))
            lines = self.run_probe("open:" + SERIAL, "read:300", "read:2000", "close")
            self.assertEqual(lines, ["open claim=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED",
                                     "read rc=LIBUSB_ERROR_TIMEOUT n=0",
                                     "read rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=5", "closed"])
            self.assertLess(dev.record.empty_reaps, 20, dev.record.as_dict())

        def test_full_speed_by_default_high_speed_on_request(self):
            full = self.bed.add("f", serial=SERIAL, model=usbdouble.SinkModel())
            high = self.bed.add("h", serial="0BADF00D", speed="high", model=usbdouble.SinkModel())
            size = 256 * 1024
            lines = self.run_probe("enum", "open:" + SERIAL, "speed", "burst:%d" % size,
                                   "open:0BADF00D", "speed", "burst:%d" % size)
            self.assertIn("dev 5e19:0013 serial=%s if=ff/88/10 ep=81/2/64 ep=01/2/64" % SERIAL, lines)
            self.assertIn("dev 5e19:0013 serial=0BADF00D if=ff/88/10 ep=81/2/512 ep=01/2/512", lines)
            speeds = [l for l in lines if l.startswith("speed")]
            self.assertEqual(speeds, ["speed 2", "speed 3"])  # LIBUSB_SPEED_FULL, LIBUSB_SPEED_HIGH
            bursts = [l.split() for l in lines if l.startswith("burst rc=LIBUSB_SUCCESS")]
            self.assertEqual([b[-2] for b in bursts], ["n=%d" % size] * 2, lines)
            # A full-speed bus moves at most 19 packets of 64 bytes per millisecond.
            self.assertGreaterEqual(float(bursts[0][-1][3:]), size / (19 * 64) - 1000 * usbdouble.BUS_SLACK_S)
            self.assertEqual((full.record.out, high.record.out), ([size], [size]))

        def test_queued_in_data_is_one_transfer_per_send(self):
            dev = self.bed.add("q", serial=SERIAL, model=usbdouble.SinkModel())
            dev.send(bytes(300))
            dev.send(bytes(1500))
            lines = self.run_probe("open:" + SERIAL, "read:1000", "read:1000", "read:1000", "read:200")
            self.assertEqual([l.split()[-1] for l in lines[1:]], ["n=300", "n=1024", "n=476", "n=0"])
            self.assertEqual(dev.record.inp, [300, 1024, 476])

        def test_stall_and_io_errors(self):
            dev = self.bed.add("q", serial=SERIAL)
            dev.stall("in")
            dev.stall("out")
            dev.fail("in", 2)
            lines = self.run_probe("open:" + SERIAL, "read:1000", "read:1000", "clear:in", "write:8",
                                   "clear:out", "write:8", "read:1000", "read:1000", "read:1000", "check:8")
            # a stall holds until the host clears it and outranks queued failures
            self.assertEqual([l.split()[1] for l in lines[1:]],
                             ["rc=LIBUSB_ERROR_PIPE", "rc=LIBUSB_ERROR_PIPE", "rc=LIBUSB_SUCCESS",
                              "rc=LIBUSB_ERROR_PIPE", "rc=LIBUSB_SUCCESS", "rc=LIBUSB_SUCCESS",
                              "rc=LIBUSB_ERROR_IO", "rc=LIBUSB_ERROR_IO", "rc=LIBUSB_SUCCESS", "same"])
            self.assertEqual(dev.record.clear_halt, [0x81, 0x01])
            self.assertEqual((dev.record.out, dev.record.inp), ([8], [8]))

        def test_one_program_at_a_time_holds_the_interface(self):
            dev = self.bed.add("q", serial=SERIAL)
            holder = self.bed.popen([self.probe, "open:" + SERIAL, "pause", "close"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertIn("claim=LIBUSB_SUCCESS", holder.stdout.readline())
            self.assertEqual(holder.stdout.readline().strip(), "paused")
            # Another program may open the device and read its descriptors, not claim it.
            self.assertEqual(self.run_probe("enum", "open:" + SERIAL)[-1], "open claim=LIBUSB_ERROR_BUSY")
            holder.stdin.write("go\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "closed")
            self.assertEqual(self.finish(holder), 0)
            self.assertIn("claim=LIBUSB_SUCCESS", self.run_probe("open:" + SERIAL)[0])
            # A program that ends without releasing gives it up as well, also
            # one killed while its transfer waits.
            self.run_probe("open:" + SERIAL)
            self.assertIn("claim=LIBUSB_SUCCESS", self.run_probe("open:" + SERIAL)[0])
            reader = self.bed.popen([self.probe, "open:" + SERIAL, "read:20000"], stdout=subprocess.PIPE, text=True)
            self.assertIn("claim=LIBUSB_SUCCESS", reader.stdout.readline())
            deadline = time.monotonic() + 30
            while not dev._in_pending and time.monotonic() < deadline:  # the read is on its way
                time.sleep(0.01)
            reader.kill()
            reader.wait(30)
            reader.stdout.close()
            # umockdev may not tell that it ended: the double takes a holder
            # that moved data and went silent for HOLDER_SILENT_S as gone.
            time.sleep(usbdouble.HOLDER_SILENT_S * 5)
            self.assertIn("claim=LIBUSB_SUCCESS", self.run_probe("open:" + SERIAL)[0])
            self.assertEqual(dev.record.opens, 6)

        def test_faults_through_control_socket_while_running(self):
            dev = self.bed.add("q", serial=SERIAL, mps=512)
            path = self.bed.control_path
            proc = self.bed.popen([self.probe, "open:" + SERIAL, "pause", "write:16", "write:16", "read:1000",
                                   "read:1000", "check:16", "read:300"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertEqual(proc.stdout.readline().split()[1], "claim=LIBUSB_SUCCESS")
            self.assertEqual(proc.stdout.readline().strip(), "paused")
            usbdouble.control(path, "fail q out 1")
            usbdouble.control(path, "fail q in 1 EIO")
            proc.stdin.write("go\n")
            proc.stdin.flush()
            rest = [l.split()[1] if " rc=" in l else l.strip() for l in proc.stdout]
            self.assertEqual(self.finish(proc), 0)
            self.assertEqual(rest, ["rc=LIBUSB_ERROR_IO", "rc=LIBUSB_SUCCESS", "rc=LIBUSB_ERROR_IO",
                                    "rc=LIBUSB_SUCCESS", "check same", "rc=LIBUSB_ERROR_TIMEOUT"])
            record = json.loads(usbdouble.control(path, "record q"))
            self.assertEqual((record["out"], record["in"]), ([16], [16]))
            with self.assertRaises(RuntimeError):
                usbdouble.control(path, "stall nosuchdevice in")

        def test_vanish_mid_transfer_and_return_at_new_identity(self):
            model = ReplyModel(b"ok")
            dev = self.bed.add("q", serial=SERIAL, model=model)
            path = self.bed.control_path
            proc = self.bed.popen([self.probe, "open:" + SERIAL, "read:20000", "write:1", "enum", "pause",
                                   "enum", "open:" + SERIAL, "write:1", "read:1000"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.assertIn("claim=LIBUSB_SUCCESS", proc.stdout.readline())
            deadline = time.monotonic() + 30
            while not dev._in_pending and time.monotonic() < deadline:   # the read is on its way
                time.sleep(0.01)
            self.assertTrue(dev._in_pending)
            usbdouble.control(path, "vanish q")
            self.assertEqual(proc.stdout.readline().split()[1], "rc=LIBUSB_ERROR_NO_DEVICE")
            self.assertEqual(proc.stdout.readline().split()[1], "rc=LIBUSB_ERROR_NO_DEVICE")
            self.assertEqual(proc.stdout.readline().strip(), "enum count=0")
            self.assertEqual(proc.stdout.readline().strip(), "paused")
            usbdouble.control(path, "return q pid=0x113")
            proc.stdin.write("go\n")
            proc.stdin.flush()
            rest = [l.strip() for l in proc.stdout]
            self.assertEqual(self.finish(proc), 0)
            self.assertEqual(rest[:2], ["enum count=1",
                                        "dev 5e19:0113 serial=40F5849A if=ff/88/10 ep=81/2/64 ep=01/2/64"])
            self.assertEqual(rest[-1], "read rc=LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED n=2")
            self.assertEqual(model.events, ["open", "vanish", "return", "open"])

        def test_fail_with_enodev_unplugs_the_device(self):
            dev = self.bed.add("q", serial=SERIAL)
            dev.fail("out", 1, errno.ENODEV)
            lines = self.run_probe("open:" + SERIAL, "write:10", "write:10", "enum")
            self.assertEqual([l.split()[1] for l in lines[1:3]],
                             ["rc=LIBUSB_ERROR_NO_DEVICE", "rc=LIBUSB_ERROR_NO_DEVICE"])
            self.assertEqual(lines[3], "enum count=0")
            self.assertTrue(dev.gone)

        def test_hidapi_reaches_the_boot_rom_device(self):
            model = ReplyModel(bytes([3, 0x12, 0x34, 0x56, 0x78]))
            self.bed.add_hid_imx(model=model)
            lines = self.run_probe("hid:1fc9:0130")
            self.assertEqual(lines, ["hid write=17 read=5 data=0312345678 again=0"])
            self.assertEqual(model.got, [bytes([1, 5, 5]) + bytes(14)])

        def test_kernel_node_read_write(self):
            dev = self.bed.add("q", serial=SERIAL, knode=True)
            lines = self.run_probe("node:/dev/quorvelle.%s:5" % SERIAL)
            self.assertEqual(lines, ["node write=5 reads=5 same=1 empty=0"])
            self.assertEqual(dev.record.node_out, [5])
            self.assertEqual(dev.record.node_in, [1, 1, 1, 1, 1])
            self.assertEqual(dev.record.out, [])


if __name__ == "__main__":
    unittest.main()
