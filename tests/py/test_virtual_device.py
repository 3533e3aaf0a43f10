# labels: vdev
"""Self-test of the virtual device, driven by a minimal host written here.

The host side below is written independently of the tool's own codec: it
frames packets, answers heartbeats, and runs the upgrade conversation the
way the updater does, so that a wire mistake on either side shows up.
"""

import base64
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
import tty
import unittest

import netns
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
VDEV = os.path.join(SOURCE_DIR, "tools", "virtual-device", "vdev.py")

# Result codes used in assertions.
ERR_INVALID_OPTION = 29
ERR_MODE = 7
ERR_PACKET = 24


def load_crcmod():
    """python3-crcmod as an outside reference, also when another interpreter runs the tests."""
    try:
        import crcmod
        return crcmod
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import crcmod
            return crcmod
        except ImportError:
            return None
        finally:
            sys.path.remove("/usr/lib/python3/dist-packages")


def crc8_maxim(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def cobs_encode(data):
    out, code_at, code = bytearray(b"\x00"), 0, 1
    for byte in data:
        if byte:
            out.append(byte)
            code += 1
        if not byte or code == 0xFF:
            out[code_at] = code
            code_at, code = len(out), 1
            out.append(0)
    out[code_at] = code
    return bytes(out)


def cobs_decode(data):
    out, i = bytearray(), 0
    while i < len(data):
        code = data[i]
        if code == 0 or i + code > len(data):
            return None
        out += data[i + 1:i + code]
        i += code
        if code != 0xFF and i < len(data):
            out.append(0)
    return bytes(out)


def be32(value):
    return value.to_bytes(4, "big")


class Host:
    """A packet conversation over a TCP socket (raw packets) or a pty (COBS frames).

    Heartbeats (length 2, first data byte 0) are answered at once and kept out
    of the packet queue, as a link engine does.
    """

    def __init__(self, sock=None, fd=None, answer_heartbeats=True):
        self.sock, self.fd = sock, fd
        self.cobs = fd is not None
        self.answer_heartbeats = answer_heartbeats
        self.packets = queue.Queue()
        self.heartbeats = []
        self.closed = None
        self.bad_frames = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    @classmethod
    def tcp(cls, port, host="127.0.0.1", **kw):
        return cls(sock=socket.create_connection((host, port), timeout=10), **kw)

    @classmethod
    def serial(cls, path, **kw):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        return cls(fd=fd, **kw)

    def _chunks(self):
        while True:
            if self.sock is not None:
                try:
                    self.sock.settimeout(0.2)  # fails too once close() took the socket
                    data = self.sock.recv(4096)
                except socket.timeout:
                    if self.closed == "local":
                        return
                    continue
                except ConnectionResetError:
                    self.closed = "reset"
                    return
                except OSError:
                    self.closed = self.closed or "error"
                    return
                if not data:
                    self.closed = self.closed or "eof"
                    return
            else:
                import select
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if self.closed == "local":
                    return
                if not ready:
                    continue
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    self.closed = "error"
                    return
            yield data

    def _read(self):
        buffer = bytearray()
        for data in self._chunks():
            buffer += data
            while True:
                if self.cobs:
                    if 0 not in buffer:
                        break
                    end = buffer.index(0)
                    frame, buffer = bytes(buffer[:end]), buffer[end + 1:]
                    if not frame:
                        continue
                    body = cobs_decode(frame)
                    if not body or len(body) < 3 or len(body) != body[1] + 3 or crc8_maxim(body[:-1]) != body[-1]:
                        self.bad_frames += 1
                        continue
                    packet = (body[0], bytes(body[2:-1]))
                else:
                    if len(buffer) < 2 or len(buffer) < buffer[1] + 2:
                        break
                    packet = (buffer[0], bytes(buffer[2:2 + buffer[1]]))
                    del buffer[:2 + buffer[1]]
                self._deliver(packet)

    def _deliver(self, packet):
        address, data = packet
        if len(data) == 2 and data[0] == 0:
            self.heartbeats.append(data[1])
            if self.answer_heartbeats:
                self.send(address, bytes((0, data[1] + 2)))
            return
        self.packets.put(packet)

    def send(self, address, data=b""):
        wire = bytes((address, len(data))) + bytes(data)
        with self.lock:
            if self.cobs:
                os.write(self.fd, cobs_encode(wire + bytes((crc8_maxim(wire),))) + b"\x00")
            else:
                self.sock.sendall(wire)

    def expect(self, test, timeout=5.0):
        """The first packet passing the test; earlier ones are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no expected packet within %.1f s" % timeout)
            try:
                packet = self.packets.get(timeout=left)
            except queue.Empty:
                continue
            if test(*packet):
                return packet

    def silent(self, test, wait=1.0):
        try:
            packet = self.expect(test, wait)
        except AssertionError:
            return True
        raise AssertionError("unexpected packet %r" % (packet,))

    def request(self, module, data, prefix_len=2, timeout=5.0):
        """Send raw command bytes and return the data of the reply starting with the same bytes."""
        self.send(module, data)
        prefix = bytes(data[:prefix_len])
        return self.expect(lambda a, d: a == module and d[:prefix_len] == prefix, timeout)[1]

    def uei_get(self, module, command, option, index=0, timeout=5.0):
        self.send(module, bytes((command, option | 0x40, index | 0x20)))
        return self.expect(lambda a, d: a == module and d[:2] == bytes((command, option))
                           and d[2] & 0x1F == index, timeout)[1]

    def uei_set(self, module, command, option, value=b"", index=0):
        self.send(module, bytes((command, option | 0x80, index | 0x20)) + bytes(value))
        return self.expect(lambda a, d: a == module and d[:2] == bytes((command, option | 0xC0))
                           and d[2] & 0x1F == index)[1]

    def get_bytes(self, module, command, option):
        self.send(module, bytes((command, option | 0x40, 0x20)))
        out, expected = bytearray(), 0
        while True:
            data = self.expect(lambda a, d: a == module and d[:2] == bytes((command, option)))[1]
            if data[2] & 0x80:
                raise AssertionError("error reply %d" % data[3])
            if data[-1] & 0x7F != expected:
                continue
            out += data[3:-1]
            if not data[-1] & 0x80:
                return bytes(out)
            expected = (expected + 1) & 0x7F

    def set_bytes(self, module, command, option, payload):
        count = 0
        offset = 0
        while True:
            part = payload[offset:offset + 24]
            offset += len(part)
            more = offset < len(payload)
            self.send(module, bytes((command, option | 0x80, 0x20)) + part + bytes((count & 0x7F | (0x80 if more else 0),)))
            count += 1
            if not more:
                break
        return self.expect(lambda a, d: a == module and d[:2] == bytes((command, option | 0xC0)))[1]

    def sync(self, timeout=5.0):
        """Six module address queries; the answers give the module address."""
        for _ in range(6):
            self.send(0xAD)
        answers = [self.expect(lambda a, d: len(d) == 0, timeout) for _ in range(6)]
        assert len({a for a, _ in answers}) == 1, answers
        return answers[0][0]

    def close(self):
        self.closed = self.closed or "local"
        if self.sock is not None:
            self.sock.close()
        self.thread.join(2)
        if self.fd is not None:
            os.close(self.fd)


def wait_for(condition, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met within %.1f s" % timeout)


class Simulator:
    """vdev.py as a child process, with its start-up lines and its control socket."""

    def __init__(self, devices, extra=(), prefix=()):
        self.dir = tempfile.mkdtemp(prefix="vdev-test-")
        config = os.path.join(self.dir, "devices.json")
        with open(config, "w") as handle:
            json.dump({"devices": devices}, handle)
        self.proc = subprocess.Popen(list(prefix) + [sys.executable, VDEV, "--config", config,
                                                     "--pty-dir", self.dir] + list(extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self._start()
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def _start(self):
        self.links = {}
        self.lines = []
        self.control_port = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("vdev ended: %s" % self.proc.stderr.read())
            record = json.loads(line)
            self.lines.append(record)
            if record["event"] == "control":
                self.control_port = record["port"]
            elif record["event"] == "link" and "serial" in record:
                self.links.setdefault(record["serial"], {})[record["kind"]] = record
            elif record["event"] == "ready":
                break
        self.control = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        self.control_file = self.control.makefile("rw")

    def port(self, serial):
        return self.links[serial]["tcp"]["port"]

    def call(self, cmd, **args):
        args["cmd"] = cmd
        self.control_file.write(json.dumps(args) + "\n")
        self.control_file.flush()
        answer = json.loads(self.control_file.readline())
        assert answer["ok"], answer
        return answer

    def state(self, serial):
        return self.call("state", serial=serial)["state"]

    def image(self, serial, kind="firmware"):
        images = self.call("image", serial=serial, kind=kind)["images"]
        return {int(a, 16): base64.b64decode(d) for a, d in images.items()}

    def stop(self):
        try:
            self.call("quit")
        except (OSError, ValueError, AssertionError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.control.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


SN = "40F5849A"
ROUTER = "1A2B3C4D"
CHILD_A, CHILD_B = "0000C0DE", "0000F00D"
NAME = "Bench supply with a long name"   # 29 bytes: two packets


def firmware_image(size, build, version):
    tag = ("QVINFO:build=%d;version=%s" % (build, version)).encode()
    body = bytes((i * 7 + 3) & 0xFF for i in range(size - len(tag)))
    return tag + body


class Upgrader:
    """The host side of the upgrade command, kept to what the updater does."""

    def __init__(self, host, module):
        self.host, self.module = host, module

    def init(self):
        reply = self.host.request(self.module, b"\x5F\x00")
        assert len(reply) >= 6, reply
        return int.from_bytes(reply[2:6], "big")

    def prepare(self, address, flags=0):
        reply = self.host.request(self.module, bytes((0x5F, 3, flags)) + be32(address), prefix_len=1)
        assert reply[:2] == b"\x5F\x07" and reply[2] == 0, reply
        return int.from_bytes(reply[3:5], "big")

    def block(self, data, fast=False):
        """DATA packets (resent on a wrong count) or one UEI byte string, then SUM; True when sums agree."""
        resends = 0
        if fast:
            reply = self.host.set_bytes(self.module, 0x5F, 10, data)
            assert reply[2] & 0x80 == 0, reply
        else:
            offset = 0
            while offset < len(data):
                part = data[offset:offset + 26]
                reply = self.host.request(self.module, b"\x5F\x01" + part)
                if reply[2] != len(part):
                    resends += 1
                    continue
                offset += len(part)
        reply = self.host.request(self.module, b"\x5F\x04", prefix_len=1)
        assert reply[:2] == b"\x5F\x07", reply
        self.resends = resends
        return reply[2] == 0 and int.from_bytes(reply[3:7], "big") == sum(data) & 0xFFFFFFFF

    def write(self, count):
        reply = self.host.request(self.module, b"\x5F\x05" + count.to_bytes(2, "big"), prefix_len=1)
        return reply[:2] == b"\x5F\x07" and reply[2] == 0

    def firmware(self, address, image, fast=False, tries=5):
        """One firmware block in chunks of the device's block size, retried from PREPARE."""
        for _ in range(tries):
            size = self.prepare(address)
            ok = True
            for offset in range(0, len(image), size):
                chunk = image[offset:offset + size]
                if not self.block(chunk, fast) or not self.write(len(chunk)):
                    ok = False
                    break
            if ok:
                return
        raise AssertionError("block at %08X failed %d times" % (address, tries))


class VirtualDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator([
            {"serial": SN, "model": 19, "module": 6, "build": 4000, "version": "2.10.4", "name": NAME,
             "links": ["tcp", "serial"], "heartbeat_ms": 200, "block_size": 100,
             "reboot_ms": 1500, "loader_start_ms": 300},
            {"serial": ROUTER, "module": 2, "links": ["tcp"], "heartbeat_ms": 0,
             "children": [{"serial": CHILD_A, "bus_address": 0x10, "model": 22, "build": 77},
                          {"serial": CHILD_B, "bus_address": 0x42}]},
        ])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.close()
        self.sim.call("clear_faults", serial=SN)

    def connect(self, serial=SN, **kw):
        host = Host.tcp(self.sim.port(serial), **kw)
        self.hosts.append(host)
        return host

    def reconnect(self, serial=SN, timeout=15.0):
        def attempt():
            try:
                host = Host.tcp(self.sim.port(serial))
            except OSError:
                return None
            try:
                host.sync(timeout=1.0)
            except AssertionError:
                host.close()
                return None
            return host
        host = wait_for(attempt, timeout, step=0.2)
        self.hosts.append(host)
        return host

    def test_framing_reference(self):
        crcmod = load_crcmod()
        self.assertEqual(crc8_maxim(b"123456789"), 0xA1)
        if crcmod is not None:
            reference = crcmod.predefined.mkCrcFun("crc-8-maxim")
            for sample in (b"\x02\x00", bytes(range(30)), b"\x00" * 9):
                self.assertEqual(crc8_maxim(sample), reference(sample))
        for sample in (b"", b"\x00", b"\x11\x00\x00\x22", bytes(range(1, 255)) + b"\x00"):
            self.assertEqual(cobs_decode(cobs_encode(sample)), sample)
            self.assertNotIn(0, cobs_encode(sample))

    def test_synchronisation_and_heartbeats(self):
        host = self.connect()
        self.assertEqual(host.sync(), 6)
        wait_for(lambda: len(host.heartbeats) >= 4)
        # The device alternates its heartbeat value and counts the answers it checked.
        self.assertIn(0, host.heartbeats)
        self.assertIn(1, host.heartbeats)
        beats = wait_for(lambda: (lambda b: b if b["answered"] >= 3 else None)(
            self.sim.state(SN)["heartbeat"]))
        self.assertEqual(beats["wrong"], 0)

        deaf = self.connect(answer_heartbeats=False)
        wait_for(lambda: self.sim.state(SN)["heartbeat"]["missed"] >= 1)
        deaf.close()

        self.sim.call("fault", serial=SN, fault={"name": "no_sync"})
        host.send(0xAD)
        host.silent(lambda a, d: len(d) == 0, 1.0)

    def test_system_entity_and_module_queries(self):
        host = self.connect()
        cases = [  # option, expected value bytes
            (9, bytes.fromhex(SN)),
            (8, bytes((19,))),
            (1, bytes((6,))),
            (7, be32(0x2A000004)),      # 2.10.4, legacy packing
            (43, be32(4000)),
            (45, be32(0x80000000)),
        ]
        for option, value in cases:
            with self.subTest(option=option):
                reply = host.uei_get(6, 3, option)
                self.assertEqual(reply, bytes((3, option, 0)) + value)
        self.assertEqual(host.get_bytes(6, 3, 32), NAME.encode())

        errors = [
            (bytes((3, 0x40 | 63, 0x20)), bytes((3, 63, 0x80, ERR_INVALID_OPTION))),   # unknown option
            (bytes((3, 0x80 | 9, 0x20, 0, 0, 0, 1)), bytes((3, 0xC0 | 9, 0x80, ERR_MODE))),  # serial is read-only
            (bytes((3, 0x40 | 20, 0x20)), bytes((3, 20, 0x80, ERR_MODE))),  # routeToMe cannot be read
            (bytes((3, 0x40 | 8, 0x00)), bytes((3, 8, 0x80, ERR_PACKET))),  # host flag missing
        ]
        for request, answer in errors:
            with self.subTest(request=request.hex()):
                host.send(6, request)
                self.assertEqual(host.expect(lambda a, d: d[:2] == answer[:2])[1], answer)

        host.set_bytes(6, 3, 32, b"renamed")
        self.assertEqual(host.get_bytes(6, 3, 32), b"renamed")
        host.set_bytes(6, 3, 32, NAME.encode())

        self.assertEqual(host.request(6, b"\x49\xFF"), b"\x49\xFF" + be32(4000))
        self.assertEqual(host.request(6, bytes((0x49, 1, 0x5F, 10, 0, 0x80))), bytes((0x49, 1, 0x5F, 10, 0, 0)))
        self.assertNotEqual(host.request(6, bytes((0x49, 1, 3, 9, 0, 0x80)))[5], 0)
        self.assertEqual(host.request(6, bytes((0x49, 4, 3))), bytes((0x49, 4, 3, 1)))
        self.assertEqual(host.request(6, b"\x17\x01\x00\x02", 1), b"\x17\x01\x00\x02")

    def test_serial_link_with_cobs_frames(self):
        path = self.sim.links[SN]["serial"]["link"]
        host = Host.serial(path)
        self.hosts.append(host)
        self.assertEqual(host.sync(), 6)
        self.assertEqual(host.uei_get(6, 3, 9), bytes((3, 9, 0)) + bytes.fromhex(SN))
        # A frame with a damaged CRC is dropped; the next good one is answered.
        wire = bytes((6, 3, 3, 0x48, 0x20))
        os.write(host.fd, cobs_encode(wire + bytes((crc8_maxim(wire) ^ 0x5A,))) + b"\x00")
        host.silent(lambda a, d: d[:2] == b"\x03\x08", 0.7)
        self.assertEqual(host.uei_get(6, 3, 8), b"\x03\x08\x00\x13")
        # A name longer than one serial frame arrives in smaller pieces.
        self.assertEqual(host.get_bytes(6, 3, 32), NAME.encode())
        # Line noise from the device is rejected by the frame check.
        self.sim.call("fault", serial=SN, fault={"name": "garbage", "hex": "010203040500",
                                                 "match": "1709", "count": 1})
        self.assertEqual(host.request(6, b"\x17\x09", 1), b"\x17\x09")
        self.assertGreaterEqual(host.bad_frames, 1)

    def _update(self, fast):
        build = 5000 + fast
        loader_block = (0x20000400, bytes(range(256)) * 2 + b"\x00\x01\x02")
        firmware_blocks = [(0x8000, firmware_image(730, build, "2.15.%d" % fast)),
                           (0x20000, bytes((n * 13) & 0xFF for n in range(257)))]
        host = self.connect()
        host.sync()
        up = Upgrader(host, 6)
        self.assertEqual(up.init(), 0x20000000)
        up.prepare(loader_block[0])
        self.assertTrue(up.block(loader_block[1]))
        self.assertEqual(host.request(6, b"\x5F\x02"), b"\x5F\x02")
        wait_for(lambda: host.closed, 5.0)
        self.assertEqual(host.closed, "reset")
        self.assertEqual(self.sim.image(SN, "loader"), {loader_block[0]: loader_block[1]})

        host = self.reconnect()
        self.assertEqual(self.sim.state(SN)["mode"], "loader")
        up = Upgrader(host, 6)
        # A chunk beyond the block size (100) cannot be committed.
        self.assertEqual(up.prepare(firmware_blocks[0][0]), 100)
        self.assertTrue(up.block(bytes(range(101)), fast))
        self.assertFalse(up.write(101))
        # One wrong DATA count and one wrong SUM: the bytes are sent again, the block is redone.
        self.sim.call("fault", serial=SN, fault={"name": "data_count"})
        self.sim.call("fault", serial=SN, fault={"name": "sum"})
        if fast:
            self.assertEqual(host.request(6, bytes((0x49, 1, 0x5F, 10, 0, 0x80)))[5], 0)
        for address, image in firmware_blocks:
            up.firmware(address, image, fast=fast)
        hits = {f["name"]: f.get("hits", 0) for f in self.sim.state(SN)["faults"]}
        self.assertEqual(hits["sum"], 1)
        self.assertEqual(hits["data_count"], 0 if fast else 1)
        self.assertEqual(self.sim.image(SN), dict(firmware_blocks))

        host.send(6, b"\x5F\x06")
        wait_for(lambda: host.closed, 5.0)
        # While rebooting the port refuses connections; then the device runs the new build.
        host = self.reconnect(timeout=20.0)
        self.assertEqual(host.uei_get(6, 3, 43), b"\x03\x2B\x00" + be32(build))
        self.assertEqual(host.uei_get(6, 3, 7), b"\x03\x07\x00" + be32(0x2F020F00 + fast))
        state = self.sim.state(SN)
        self.assertEqual((state["mode"], state["build"]), ("app", build))

    def test_update_plain_path(self):
        self._update(fast=False)

    def test_update_fast_path(self):
        self._update(fast=True)

    def test_router_forwards_to_bus_devices(self):
        host = self.connect(ROUTER)
        self.assertEqual(host.sync(), 2)
        # Without force-route or routeToMe the router keeps packets for its bus to itself.
        host.send(0x10, b"\x03\x49\x20")
        host.silent(lambda a, d: a == 0x10, 0.7)
        host.send(0xAF, b"\x01")
        self.assertEqual(host.uei_set(2, 3, 20, b"\x01"), b"\x03\xD4\x00")
        present = []
        for address in range(2, 253, 2):
            if address == 2:
                continue
            host.send(2, bytes((8, 0, address, 2, 3, 0, 0)))
            reply = host.expect(lambda a, d: d[:4] == bytes((8, 0, address, 0)))[1]
            self.assertGreaterEqual(len(reply), 5)
            if not reply[4] & 0x80:
                present.append(address)
        self.assertEqual(present, [0x10, 0x42])
        self.assertEqual(host.uei_get(0x10, 3, 9), b"\x03\x09\x00" + bytes.fromhex(CHILD_A))
        self.assertEqual(host.uei_get(0x10, 3, 2), b"\x03\x02\x00\x02")
        self.assertEqual(host.request(0x10, b"\x49\xFF"), b"\x49\xFF" + be32(77))
        self.assertEqual(host.uei_get(0x42, 3, 9), b"\x03\x09\x00" + bytes.fromhex(CHILD_B))
        self.assertEqual(host.uei_set(2, 3, 20, b"\x00"), b"\x03\xD4\x00")
        state = self.sim.state(ROUTER)
        self.assertEqual([h["value"] for h in state["route_history"]], [1, 0])
        self.assertEqual([e["address"] for e in state["i2c_log"] if e["ack"]], [0x10, 0x42])

    def test_stream_store_slots_and_factory_data(self):
        host = self.connect()
        key = be32(0x06031600)   # module 6, system entity, option 22 (uptime), index 0
        self.assertEqual(host.uei_set(6, 93, 1, key), bytes((93, 0xC1, 0)))
        self.assertEqual(host.uei_get(6, 93, 1), bytes((93, 1, 0, 1)))
        sample = host.expect(lambda a, d: d[:3] == b"\x03\x16\x40")[1]
        self.assertEqual((len(sample), sample[3], sample[-1]), (17, 3, 0))
        self.assertEqual(host.uei_set(6, 93, 2, key), bytes((93, 0xC2, 0)))

        blob = bytes(range(60))
        handle = host.request(6, b"\x04\x04\x00\x01", 4)[4]
        for offset in range(0, 60, 25):
            chunk = blob[offset:offset + 25]
            self.assertEqual(host.request(6, bytes((4, 7, handle)) + chunk, 3)[3], sum(chunk) & 0xFF)
        self.assertEqual(len(host.request(6, bytes((4, 8, handle)), 3)), 4)
        self.assertEqual(host.request(6, b"\x04\x02\x00\x01", 4)[4:], b"\x00\x3C")
        handle = host.request(6, b"\x04\x03\x00\x01", 4)[4]
        read = bytearray()
        while len(read) < 60:
            read += host.request(6, bytes((4, 6, handle)), 3)[3:]
        host.request(6, bytes((4, 8, handle)), 3)
        self.assertEqual(bytes(read), blob)
        self.assertEqual(host.request(6, b"\x04\x01\x09\x00", 1)[1:], b"\x81\x09\x00\x1A")

        payload = bytes(range(40))
        first = True
        for offset in range(0, 40, 26):
            reply = host.request(6, bytes((0x5E, 0x13 | (0x40 if first else 0))) + payload[offset:offset + 26], 1)
            self.assertEqual(reply, b"\x5E\x03")
            first = False
        self.assertEqual(host.request(6, b"\x5E\x20\x00\x28", 1), b"\x5E\x00")
        read, flags = bytearray(), 0x43
        while True:
            reply = host.request(6, bytes((0x5E, flags)), 1)
            read += reply[2:]
            flags = 0x03
            if len(reply) != 28:
                break
        self.assertEqual(bytes(read), payload)

    def test_link_faults(self):
        cases = [("close", "eof"), ("reset", "reset")]
        for mode, seen in cases:
            with self.subTest(mode=mode):
                host = self.connect()
                host.sync()
                self.sim.call("fault", serial=SN, fault={"name": "drop", "match": "1755", "mode": mode,
                                                        "down_ms": 200})
                host.send(6, b"\x17\x55")
                wait_for(lambda: host.closed, 5.0)
                self.assertEqual(host.closed, seen)
                self.reconnect()

        host = self.connect()
        self.sim.call("fault", serial=SN, fault={"name": "no_answer", "match": "1777", "count": 1})
        host.send(6, b"\x17\x77")
        host.silent(lambda a, d: d == b"\x17\x77", 1.0)
        self.assertEqual(host.request(6, b"\x17\x77", 1), b"\x17\x77")

        self.sim.call("fault", serial=SN, fault={"name": "delay", "ms": 600, "match": "1788"})
        start = time.monotonic()
        self.assertEqual(host.request(6, b"\x17\x88", 1), b"\x17\x88")
        self.assertGreaterEqual(time.monotonic() - start, 0.55)


NAMESPACE_SCRIPT = textwrap.dedent(r"""
    import json, socket, struct, subprocess, sys
    vdev, config = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen([sys.executable, vdev, "--config", config,
                             "--discovery-interface", "10.231.0.1"], stdout=subprocess.PIPE, text=True)
    lines = []
    while True:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(json.loads(line))
        if lines[-1]["event"] == "ready":
            break
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("10.231.0.1", 9889))
    listener.settimeout(3)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.231.0.1"))
    sender.sendto(b"\x01" + bytes(15), ("232.2.2.2", 9888))
    answers = []
    try:
        while True:
            data, peer = listener.recvfrom(64)
            answers.append({"data": data.hex(), "source": peer[0]})
    except socket.timeout:
        pass
    reply = None
    if answers:
        port = struct.unpack_from("<H", bytes.fromhex(answers[0]["data"]), 2)[0]
        conn = socket.create_connection((answers[0]["source"], port), timeout=5)
        conn.sendall(b"\xAD\x00")
        reply = conn.recv(2).hex()
        conn.close()
    proc.terminate()
    proc.wait(10)
    print(json.dumps({"answers": answers, "reply": reply, "lines": lines}))
""")


class DiscoveryTest(unittest.TestCase):
    def test_discovery_answer_in_private_namespace(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "ns.py")
            config = os.path.join(work, "devices.json")
            with open(script, "w") as handle:
                handle.write(NAMESPACE_SCRIPT)
            with open(config, "w") as handle:
                json.dump([{"serial": SN, "model": 0x13, "module": 8, "heartbeat_ms": 0}], handle)
            result = netns.run([sys.executable, script, VDEV, config],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            report = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(len(report["answers"]), 1, report)
        answer = bytes.fromhex(report["answers"][0]["data"])
        tcp = [l for l in report["lines"] if l.get("kind") == "tcp"][0]
        self.assertEqual(len(answer), 16)
        self.assertEqual(answer[1], 8)
        self.assertEqual(int.from_bytes(answer[2:4], "little"), tcp["port"])
        self.assertEqual(answer[4:8], bytes.fromhex(SN)[::-1])
        self.assertEqual(answer[12], 0x13)
        self.assertEqual(report["answers"][0]["source"], "10.231.0.1")
        self.assertEqual(report["reply"], "0800")


USB_SCRIPT = textwrap.dedent(r"""
    import ctypes, json, time
    lib = ctypes.CDLL("libusb-1.0.so.0")
    lib.libusb_open_device_with_vid_pid.restype = ctypes.c_void_p
    result = {}

    def open_device(deadline):
        while time.monotonic() < deadline:
            ctx = ctypes.c_void_p()
            lib.libusb_init(ctypes.byref(ctx))
            handle = lib.libusb_open_device_with_vid_pid(ctx, 0x5E19, 0x13)
            if handle and lib.libusb_claim_interface(ctypes.c_void_p(handle), 0) == 0:
                return ctx, ctypes.c_void_p(handle)
            if handle:
                lib.libusb_close(ctypes.c_void_p(handle))
            lib.libusb_exit(ctx)
            time.sleep(0.2)
        return None, None

    def out(handle, data):
        done = ctypes.c_int()
        buf = ctypes.create_string_buffer(bytes(data), len(data))
        return lib.libusb_bulk_transfer(handle, 0x01, buf, len(data), ctypes.byref(done), 1000)

    def packet(handle, ms=2000):
        done, buf = ctypes.c_int(), ctypes.create_string_buffer(1024)
        rc = lib.libusb_bulk_transfer(handle, 0x81, buf, 1024, ctypes.byref(done), ms)
        return rc, buf.raw[:done.value].hex()

    ctx, handle = open_device(time.monotonic() + 10)
    out(handle, b"\xAD\x00" * 6)
    result["sync"] = [packet(handle)[1] for _ in range(6)]
    out(handle, bytes((6, 3, 3, 0x49, 0x20)))
    result["serial"] = packet(handle)[1]
    out(handle, bytes((6, 2, 0x5F, 0x00)))
    result["init"] = packet(handle)[1]
    out(handle, bytes((6, 2, 0x5F, 0x02)))
    result["load"] = packet(handle)[1]
    result["after_load"] = packet(handle, 3000)[0]
    lib.libusb_close(handle)
    lib.libusb_exit(ctx)
    ctx, handle = open_device(time.monotonic() + 10)
    result["reopened"] = handle is not None
    if handle is not None:
        out(handle, b"\xAD\x00")
        result["sync_again"] = packet(handle)[1]
    print(json.dumps(result))
""")


class UsbTest(unittest.TestCase):
    def test_usb_link_and_re_enumeration_at_loader_start(self):
        probe = subprocess.run(["/usr/bin/python3", "-c",
                                "import gi; gi.require_version('UMockdev', '1.0'); "
                                "from gi.repository import UMockdev"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("umockdev GObject bindings are not installed")
        with tempfile.TemporaryDirectory() as work:
            script = os.path.join(work, "usb_client.py")
            with open(script, "w") as handle:
                handle.write(USB_SCRIPT)
            device = json.dumps({"serial": SN, "model": 0x13, "module": 6, "links": ["usb"],
                                 "heartbeat_ms": 0, "loader_start_ms": 500})
            result = subprocess.run([sys.executable, VDEV, "--usb", "--pty-dir", work, "--device", device,
                                     "--", "/usr/bin/python3", script],
                                    capture_output=True, text=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(report["sync"], ["0600"] * 6)
        self.assertEqual(report["serial"], "0607030900" + SN.lower())
        self.assertEqual(report["init"], "06065f0020000000")
        self.assertEqual(report["load"], "06025f02")
        self.assertNotEqual(report["after_load"], 0)     # the device went away
        self.assertTrue(report["reopened"])
        self.assertEqual(report["sync_again"], "0600")


if __name__ == "__main__":
    unittest.main()
