#!/usr/bin/python3
"""USB test double: emulated USB devices for the real libusb and hidapi.

The machines that run the tests have no USB. umockdev's preload library
redirects /sys, /dev and udev of a child process into a test bed, and this
module answers the usbdevfs ioctls (URB submit/reap/discard, claim, clear
halt ...) that libusb issues on the emulated /dev/bus/usb nodes. The program
under test runs unmodified, as a child started by the harness.

Needs the distribution's python3 (/usr/bin/python3) for the GObject bindings.

Device models (the plug-in interface)
-------------------------------------
Every emulated device carries a *model*: any Python object with

    model.on_out(data: bytes)   host -> device bytes: one OUT transfer (bulk or
                                interrupt) or one write() on the kernel node.
    model.on_link(event: str)   optional; link events: "open" (interface
                                claimed or kernel node opened), "close",
                                "vanish", "return", "clear_halt".
    model.attach(port)          optional; called once with the device's Port.

Device -> host bytes are queued with ``port.send(data)`` (a Port is also
reachable as ``device.port``). Each send() is served as its own IN transfer
(split when the host asks for less), like a device that ends a transfer with a
short packet; the HID device gets one input report per send().

on_out and on_link run on umockdev's worker thread with the device lock held
(send() may be called from there or from any other thread). Keep them short:
every emulated device of a test bed waits while they run.

Records: ``device.record`` holds every transfer: lists ``out`` and ``inp``
(sizes of completed bulk/interrupt OUT and IN transfers on the USB path),
``node_out``/``node_in`` (kernel node writes/reads), ``clear_halt`` (endpoint
addresses), ``opens`` (interface claims), ``connects`` (times the host
opened the USB device node, claimed or not) and ``set_report`` (HID output
reports sent as SET_REPORT control requests).

HID devices (kind "hid") have an interrupt IN endpoint and, unless
``hid_out=False``, an interrupt OUT endpoint. Output reports reach the model's
on_out both ways: as interrupt OUT transfers, and as HID SET_REPORT requests
on the control endpoint (the only way without the OUT endpoint).

Faults: ``device.stall("in"|"out")`` stalls an endpoint until the host clears
the halt; ``device.fail("in"|"out", count, errno)`` completes the next
``count`` transfers in that direction with an error status (EPROTO gives
LIBUSB_ERROR_IO; ENODEV makes the device vanish in the middle of the
transfer); ``device.vanish()`` unplugs it (pending transfers end with ENODEV,
later calls fail with ENODEV, sysfs and /dev entries disappear) and
``device.reappear(pid=..., serial=...)`` plugs it in again at a new address, as
after a loader starts. ``device.claim_errno = errno.EBUSY`` makes claiming the
interface fail. As with usbfs, one open file holds the interface at a time:
another one claiming it meanwhile gets EBUSY, until the holder releases it
or closes the device. umockdev does not always tell that a program killed
in the middle of its transfers has closed its files, so a holder that has
moved data and then asked nothing for ``HOLDER_SILENT_S`` counts as closed
(a program waiting for its transfers reaps them every few milliseconds).

Speed: a device is full speed (12 Mbit/s, 64-byte bulk packets) unless
``speed="high"`` (480 Mbit/s, 512-byte packets) or a packet size above 64 is
given (``mps=``). A bulk transfer completes, and its OUT bytes reach the model,
only once the bus could have moved it: 19 packets of 64 bytes per 1 ms frame at
full speed, 13 packets of 512 bytes per 125 us microframe at high speed, one
transfer after another. Transfers complete at once while the bus is less than
5 ms behind them: the emulation's own cost per transfer (about half a
millisecond) is of the order of a full-speed frame, so only sustained bursts
faster than the bus are held back.

Kernel node: ``knode=True`` adds "/dev/quorvelle.%08X" (the serial) inside the
test bed. umockdev's read/write handlers serve it: write() goes to on_out,
read() takes bytes queued with send(). A read with nothing queued waits up to
``node_wait`` seconds (default 0.1) and then returns 0, like the driver's own
wait.

Waiting: as with usbfs, poll() on the device node says POLLOUT only while
a completed URB, or an unplug, waits to be reaped. umockdev makes the node a
regular file, which poll() always calls ready, so libusb would spin on
REAPURBNDELAY for as long as it waits; the harness turns the node into a FIFO
whose one-page buffer it keeps full while nothing is reapable (see
_Doorbell). A program waiting on an idle IN endpoint then sleeps in poll(),
as on a real bus. Where the FIFO cannot be made (or with USB_DOUBLE_POLL=spin
in the harness's environment) the node stays a regular file, and after
``SPIN_FREE`` consecutive empty reaps the harness parks a reap for up to
``PARK_S`` (2 ms), answering it at once when a transfer of any device
completes; a program with many devices reaps them in turn, so after one park
ran out the next ones are answered at once for ``PARK_S``. That costs about a
tenth of a core while a program waits.

Hotplug: umockdev can send uevents only from a process that runs with its
preload library. When the harness does (``reexec_preloaded()`` restarts a
harness program that way; the command-line harness and vdev.py use it),
plugging a device in or out is announced as a udev "add" or "remove" event,
as the kernel does, and a libusb context that already exists sees the change
in its next device list (``Testbed.hotplug`` is then true). Otherwise such a
context keeps its device list until it is made afresh (libusb_exit +
libusb_init).

Use
---
In-process::

    with Testbed() as tb:
        dev = tb.add(pid=0x13, serial="40F5849A", speed="high")  # echo model
        rc = tb.run(["./client"]).returncode

Command line (devices as key=value lists; see ``parse_spec``)::

    usbdouble.py --device name=a,pid=0x13,serial=40F5849A,speed=full \
                 --control /tmp/ctl.sock -- ./client args

The child gets LD_PRELOAD, UMOCKDEV_DIR, ASAN_OPTIONS (verify_asan_link_order=0)
and USB_DOUBLE_CONTROL (path of the control socket, when one is open). The
control socket takes one command per line and answers one line, "ok ..." or
"err ...":

    ping | list | add <spec> | remove <name> | vanish <name>
    return <name> [pid=N] [serial=S] | stall <name> in|out | unstall <name>
    fail <name> in|out <count> [ERRNO] | busy <name> 0|1 | send <name> <hex>
    record <name>  (JSON) | clear <name> (forget the record and queued IN data)

C++ tests use tests/support/UsbDouble.h: the test program re-executes itself
under this harness and sends control lines (tests/test_usb_transport.cpp).
"""

import argparse
import errno
import fcntl
import heapq
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

try:
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import GLib, UMockdev
except (ImportError, ValueError):  # pragma: no cover - reported by available()
    UMockdev = None

SYSTEM_PYTHON = "/usr/bin/python3"
QUORVELLE_VID = 0x5E19
IMX_VID, IMX_PID = 0x1FC9, 0x0130

# Bulk bytes a bus moves per second at most: 19 packets of 64 bytes per 1 ms
# frame at full speed, 13 packets of 512 bytes per 125 us microframe at high speed.
BUS_BYTES_PER_S = {"full": 19 * 64 * 1000, "high": 13 * 512 * 8000}
# The bus may fall this far behind the transfers it has completed before a
# transfer waits for it: a timer costs about as much as a small transfer.
BUS_SLACK_S = 0.005

SPIN_FREE = 8      # empty reaps answered at once before parking starts
PARK_S = 0.002     # how long an empty reap is parked
HOLDER_SILENT_S = 0.02  # a holder of the interface that moved data and is silent this long has gone
PRELOAD = "libumockdev-preload.so.0"
F_SETPIPE_SZ = 1031


def available():
    """True when the GObject bindings of umockdev can be used."""
    return UMockdev is not None


def preloaded():
    """True when this process runs with umockdev's preload library, so that
    its test bed can announce devices plugged in and out (hotplug)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libumockdev-preload" in maps.read()
    except OSError:
        return False


def reexec_preloaded(script, args):
    """Runs this harness program again with the preload library (once), for
    hotplug events; returns when that is not possible or already done."""
    if preloaded() or os.environ.get("USB_DOUBLE_REEXEC") or not os.path.exists(SYSTEM_PYTHON):
        return
    env = dict(os.environ, USB_DOUBLE_REEXEC="1")
    env["LD_PRELOAD"] = ":".join([PRELOAD] + [p for p in env.get("LD_PRELOAD", "").split(":") if p])
    os.execve(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(script)] + list(args), env)


# --- usbdevfs ABI (64-bit little endian) -----------------------------------

def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("U") << 8) | nr


_W, _R = 1, 2
SUBMITURB = _ioc(_R, 10, 56)
DISCARDURB = _ioc(0, 11, 0)
REAPURB = _ioc(_W, 12, 8)
REAPURBNDELAY = _ioc(_W, 13, 8)
CLAIMINTERFACE = _ioc(_R, 15, 4)
RELEASEINTERFACE = _ioc(_R, 16, 4)
CLEAR_HALT = _ioc(_R, 21, 4)
GETDRIVER = _ioc(_W, 8, 260)
GET_CAPABILITIES = _ioc(_R, 26, 4)
NOOPS = {_ioc(0, 20, 0), _ioc(_R, 3, 4), _ioc(_R, 4, 8)}  # RESET, RESETEP, SETINTERFACE
CAPS = 0x01 | 0x04 | 0x08 | 0x10 | 0x20  # zero packet, continuation, no size limit, SG, reap after disconnect

URB_CONTROL = 2
URB_BULK = 3
OFF_STATUS, OFF_BUFFER, OFF_BUFLEN, OFF_ACTLEN = 4, 16, 24, 28


def _ioc_size(req):
    return (req >> 16) & 0x3FFF


def _ioc_dir(req):
    return (req >> 30) & 3


# --- descriptors -------------------------------------------------------------

def hid_report_descriptor():
    """Vendor page: output reports 1 (16 bytes) and 2 (1024), input reports 3 (4) and 4 (64)."""
    rd = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01])
    for rid, count, main in ((1, 16, 0x91), (2, 1024, 0x91), (3, 4, 0x81), (4, 64, 0x81)):
        rd += bytes([0x85, rid, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96])
        rd += struct.pack("<H", count) + bytes([main, 0x02])
    return rd + b"\xC0"


def _endpoint(addr, attrs, mps, interval=0):
    return struct.pack("<BBBBHB", 7, 5, addr, attrs, mps, interval)


def build_descriptors(kind, vid, pid, mps, has_serial=True, hid_out=True):
    """Device descriptor followed by configuration 1, as sysfs 'descriptors' holds them.
    A HID interface without its interrupt OUT endpoint (hid_out=False) takes
    output reports only as SET_REPORT requests on the control endpoint."""
    if kind == "hid":
        rd = hid_report_descriptor()
        body = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2 if hid_out else 1, 0x03, 0, 0, 0)
        body += struct.pack("<BBHBBBH", 9, 0x21, 0x0111, 0, 1, 0x22, len(rd))
        body += _endpoint(0x81, 3, mps, 1) + (_endpoint(0x01, 3, mps, 1) if hid_out else b"")
    else:
        sub, proto = (0x88, 0x10) if kind == "quorvelle" else (0x00, 0x00)
        body = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFF, sub, proto, 0)
        body += _endpoint(0x81, 2, mps) + _endpoint(0x01, 2, mps)
    config = struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 1, 1, 0, 0x80, 0x32) + body
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, vid, pid, 0x0100,
                         1, 2, 3 if has_serial else 0, 1)
    return device + config


def _string_descriptor(text):
    raw = text.encode("utf-16-le")[:252]
    return bytes([2 + len(raw), 3]) + raw


# --- timed callbacks ---------------------------------------------------------

class _Waker:
    """One thread that runs callbacks at deadlines (parked reaps, node reads)."""

    def __init__(self):
        self._heap, self._seq = [], 0
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="usbdouble-waker", daemon=True)
        self._thread.start()

    def at(self, delay, fn):
        with self._cv:
            self._seq += 1
            heapq.heappush(self._heap, (time.monotonic() + delay, self._seq, fn))
            self._cv.notify()

    def stop(self):
        with self._cv:
            self._stop = True
            self._cv.notify()
        self._thread.join(5)

    def _run(self):
        while True:
            with self._cv:
                while not self._stop and (not self._heap or self._heap[0][0] > time.monotonic()):
                    self._cv.wait(self._heap[0][0] - time.monotonic() if self._heap else None)
                if self._stop:
                    return
                fn = heapq.heappop(self._heap)[2]
            fn()


# --- models ------------------------------------------------------------------

class EchoModel:
    """Sends every OUT transfer back as one IN transfer."""

    def attach(self, port):
        self.port = port

    def on_out(self, data):
        self.port.send(data)


class SinkModel:
    """Swallows OUT data; IN data comes only from port.send()."""

    def on_out(self, data):
        pass


MODELS = {"echo": EchoModel, "sink": SinkModel}


class Port:
    """What a model holds to act on the host side of its device."""

    def __init__(self, device):
        self.device = device

    def send(self, data):
        self.device.send(data)

    def vanish(self):
        self.device.vanish()


class Record:
    def __init__(self):
        self.clear()

    def clear(self):
        self.out, self.inp, self.node_out, self.node_in = [], [], [], []
        self.clear_halt, self.opens, self.connects = [], 0, 0
        self.set_report = []    # sizes of HID output reports sent as SET_REPORT control requests
        self.empty_reaps = 0    # reaps answered "nothing yet" (EAGAIN)

    def as_dict(self):
        return {"out": self.out, "in": self.inp, "node_out": self.node_out, "node_in": self.node_in,
                "clear_halt": self.clear_halt, "opens": self.opens, "connects": self.connects,
                "set_report": self.set_report, "empty_reaps": self.empty_reaps}


# --- one emulated device -----------------------------------------------------

class _Urb:
    __slots__ = ("client", "data", "buf", "endpoint", "length", "type")

    def __init__(self, client, data, buf, endpoint, length, typ=URB_BULK):
        self.client, self.data, self.buf = client, data, buf
        self.endpoint, self.length, self.type = endpoint, length, typ

    def finish(self, status, actual):
        self.data.update(OFF_STATUS, struct.pack("<i", status))
        self.data.update(OFF_ACTLEN, struct.pack("<i", actual))


class _Doorbell:
    """Makes the emulated usbfs node pollable as the kernel's is: poll() says
    POLLOUT only while a completed URB (or an unplug) waits to be reaped.
    umockdev leaves the node a regular file, which poll() always calls ready,
    so libusb would spin on empty reaps while it waits. The node becomes a
    FIFO whose one-page buffer is kept full while nothing is reapable (not
    writable), and emptied when something is (writable)."""

    PAGE = 4096

    def __init__(self, path):
        self.fd, self.ready = None, True
        fifo = path + ".fifo"
        try:
            os.mkfifo(fifo, os.stat(path).st_mode & 0o777)
            self.fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            fcntl.fcntl(self.fd, F_SETPIPE_SZ, self.PAGE)
            self.set(False)
            os.replace(fifo, path)   # a program that opens the node finds one or the other, whole
        except OSError:              # the node stays a regular file: reaps spin (see "Waiting")
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None
            if os.path.exists(fifo):
                os.unlink(fifo)

    def set(self, ready):
        """Lock held."""
        if self.fd is None or ready == self.ready:
            return
        try:
            if ready:
                while os.read(self.fd, self.PAGE):
                    pass
            else:
                while os.write(self.fd, b"\0" * self.PAGE):
                    pass
        except (BlockingIOError, OSError):
            pass
        self.ready = ready

    def close(self):
        if self.fd is not None:
            self.set(True)
            os.close(self.fd)
            self.fd = None


class Device:
    """An emulated USB device: descriptors, usbdevfs handling, faults and records."""

    def __init__(self, bed, name, kind="quorvelle", vid=QUORVELLE_VID, pid=0x0013,
                 serial="40F5849A", mps=None, model=None, knode=False, node_wait=0.1,
                 manufacturer="Telmorix", product="Quorvelle", hid_out=True, speed=None):
        if kind not in ("quorvelle", "novendor", "hid"):
            raise ValueError("unknown device kind %r" % kind)
        if speed not in (None, "full", "high"):
            raise ValueError("unknown bus speed %r" % speed)
        # Full speed (64-byte bulk packets) unless high speed or a larger packet is asked for.
        if mps is None:
            mps = 512 if speed == "high" else 64
        self.speed = speed or ("high" if mps > 64 else "full")
        self.bed, self.name, self.kind = bed, name, kind
        self.vid, self.pid, self.serial, self.mps = vid, pid, serial, mps
        self.hid_out = hid_out
        self.strings = {1: manufacturer, 2: product}
        self.knode, self.node_wait = knode, node_wait
        self.model = model if model is not None else EchoModel()
        self.port = Port(self)
        self.record = Record()
        self.lock = bed.lock
        self.gone = True
        self.generation = 0
        self.claim_errno = 0
        self._claimed_by = None  # the client holding the interface: one at a time, as usbfs allows
        self._last_seen = {}     # client -> when it last made a request
        self._graveyard = []     # clients of killed programs, kept: umockdev still holds their streams
        self._movers = set()     # clients that have submitted bulk or interrupt transfers
        self._stalled = {"in": False, "out": False}
        self._fail = {"in": [], "out": []}
        self._in_data = []       # queued device->host chunks
        self._in_pending = []    # IN URBs (of every open client) waiting for data
        self._done = {}          # client -> completed URBs waiting to be reaped
        self._parked = {}        # client -> (client, data) of a parked empty reap
        self._empty = {}         # client -> consecutive empty reaps
        self._node_reads = []    # parked kernel-node reads: [client, arg]
        self._flight = []        # bulk transfers crossing the bus: [urb, finish]
        self._bus_free = 0.0     # when the bus has moved everything submitted so far
        self.syspath = self.devnode = self.node_syspath = None
        self._bell = None        # makes the usbfs node pollable (see _Doorbell)
        if hasattr(self.model, "attach"):
            self.model.attach(self.port)

    # ---- public control ----
    @property
    def node_path(self):
        return "/dev/quorvelle.%s" % self.serial

    def send(self, data):
        with self.lock:
            if data:
                self._in_data.append(bytes(data))
            self._pump()
            self._serve_node_reads()

    def stall(self, direction):
        with self.lock:
            self._stalled[direction] = True
            if direction == "in":
                while self._in_pending:
                    self._complete(self._in_pending.pop(0), -errno.EPIPE, 0)

    def unstall(self):
        with self.lock:
            self._stalled = {"in": False, "out": False}

    def fail(self, direction, count=1, err=errno.EPROTO):
        with self.lock:
            self._fail[direction].extend([err] * count)
            if direction == "in":
                while self._in_pending and self._fail["in"]:
                    self._fail_urb(self._in_pending.pop(0), "in")

    def clear(self):
        with self.lock:
            self.record.clear()
            self._in_data.clear()

    def vanish(self):
        with self.lock:
            if self.gone:
                return
            self.gone = True
            for urb in self._in_pending + [entry[0] for entry in self._flight]:
                self._complete(urb, -errno.ENODEV, 0)
            self._in_pending.clear()
            self._flight.clear()
            for client, _arg in self._node_reads:
                client.complete(-1, errno.ENODEV)
            self._node_reads.clear()
            for client in list(self._parked):
                self._release_parked(client)
            if self._bell:       # stays ready: what is left reaps as unplugged
                self._bell.close()
                self._bell = None
            self.bed._unplug(self)
        self._event("vanish")

    def reappear(self, pid=None, serial=None):
        with self.lock:
            if not self.gone:
                return
            if pid is not None:
                self.pid = pid
            if serial is not None:
                self.serial = serial
            self._in_pending, self._done, self._in_data, self._flight = [], {}, [], []
            self._parked, self._empty = {}, {}
            self._claimed_by = None
            self._stalled = {"in": False, "out": False}
            self._fail = {"in": [], "out": []}
            self.bed._plug(self)
        self._event("return")

    # ---- internals (lock held) ----
    def _event(self, event):
        handler = getattr(self.model, "on_link", None)
        if handler:
            handler(event)

    def _complete(self, urb, status, actual):
        urb.finish(status, actual)
        if status == 0:
            (self.record.inp if urb.endpoint & 0x80 else self.record.out).append(actual)
        self._done.setdefault(urb.client, []).append(urb)
        self._signal()
        self.bed._wake_parked()

    def _signal(self):
        if self._bell:
            self._bell.set(self.gone or any(self._done.values()))

    def _release_parked(self, client):
        parked = self._parked.pop(client, None)
        if parked:
            self._reap(parked[0], parked[1])

    def _reap(self, client, data):
        """Answers a reap; data (where the URB's address goes) may be None
        when there is nothing to hand over."""
        done = self._done.get(client)
        if done:
            data.set_ptr(0, done.pop(0).data)
            self._signal()
            client.complete(0, 0)
        elif self.gone:
            client.complete(-1, errno.ENODEV)
        else:
            self.record.empty_reaps += 1
            client.complete(-1, errno.EAGAIN)

    def _pump(self):
        while self._in_data and self._in_pending:
            urb = self._in_pending.pop(0)
            chunk = self._in_data[0]
            n = min(len(chunk), urb.length)
            urb.buf.update(0, chunk[:n])
            if n == len(chunk):
                self._in_data.pop(0)
            else:
                self._in_data[0] = chunk[n:]
            self._cross_bus(urb, n, lambda urb=urb, n=n: self._complete(urb, 0, n))

    def _cross_bus(self, urb, size, finish):
        """Calls finish once a bulk transfer of size bytes has crossed the bus at
        the device's speed, after every transfer ahead of it; at once while the
        bus is less than BUS_SLACK_S behind and nothing waits ahead."""
        if urb.type != URB_BULK:
            return finish()
        now = time.monotonic()
        self._bus_free = max(now, self._bus_free) + size / BUS_BYTES_PER_S[self.speed]
        delay = self._bus_free - now
        if delay < BUS_SLACK_S and not self._flight:
            return finish()
        entry = [urb, finish]
        self._flight.append(entry)
        self.bed.later(delay, lambda: self._landed(entry))

    def _landed(self, entry):
        with self.lock:
            for i, other in enumerate(self._flight):
                if other is entry:     # not discarded or unplugged meanwhile
                    del self._flight[i]
                    entry[1]()
                    return

    def _out_done(self, urb, payload):
        self._complete(urb, 0, len(payload))
        self.model.on_out(payload)

    def _fail_urb(self, urb, direction):
        err = self._fail[direction].pop(0)
        self._complete(urb, -err, 0)
        if err in (errno.ENODEV, errno.ESHUTDOWN):
            self.vanish()

    def _control(self, urb):
        setup = bytes(urb.buf.retrieve())[:8]
        rtype, req, value, _index, length = struct.unpack("<BBHHH", setup)
        reply = None
        if rtype == 0x80 and req == 6:
            dtype, idx = value >> 8, value & 0xFF
            if dtype == 3:
                if idx == 0:
                    reply = b"\x04\x03\x09\x04"
                elif idx == 3 and self.serial is not None:
                    reply = _string_descriptor(self.serial)
                elif idx in self.strings:
                    reply = _string_descriptor(self.strings[idx])
            elif dtype in (1, 2):
                desc = self._descriptors()
                reply = desc[:18] if dtype == 1 else desc[18:]
        elif rtype == 0x81 and req == 6 and value >> 8 == 0x22 and self.kind == "hid":
            reply = hid_report_descriptor()
        elif rtype == 0x21 and req == 0x09 and self.kind == "hid":
            # HID SET_REPORT: an output report through the control endpoint,
            # the path a host takes when the interface has no OUT endpoint.
            report = bytes(urb.buf.retrieve())[8:8 + length]
            self.record.set_report.append(len(report))
            urb.finish(0, len(report))
            self._control_done(urb)
            self.model.on_out(report)
            return
        elif rtype & 0x80 == 0 and rtype & 0x60:   # class/vendor OUT (SET_IDLE ...)
            reply = b""
        if reply is None:
            urb.finish(-errno.EPIPE, 0)
        else:
            reply = reply[:length]
            if reply:
                urb.buf.update(8, reply)
            urb.finish(0, len(reply))
        self._control_done(urb)

    def _control_done(self, urb):
        """A control URB is answered at once: it waits to be reaped (lock held)."""
        self._done.setdefault(urb.client, []).append(urb)
        self._signal()
        self._release_parked(urb.client)

    def _descriptors(self):
        return build_descriptors(self.kind, self.vid, self.pid, self.mps, self.serial is not None, self.hid_out)

    @staticmethod
    def _read_urb(client, data):
        """The URB of a SUBMITURB, its buffer and, for OUT transfers, the bytes
        (read from the program before the lock is taken: round trips)."""
        raw = bytes(data.retrieve())
        typ, ep = raw[0], raw[1]
        length = struct.unpack_from("<i", raw, OFF_BUFLEN)[0]
        buf = data.resolve(OFF_BUFFER, length) if length > 0 else None
        urb = _Urb(client, data, buf, ep, length, typ)
        payload = bytes(buf.retrieve()) if buf and typ != URB_CONTROL and not ep & 0x80 else b""
        return urb, payload

    def _submit(self, urb, payload):
        client, typ, ep = urb.client, urb.type, urb.endpoint
        if typ == URB_CONTROL:
            self._control(urb)
            return
        self._movers.add(client)
        direction = "in" if ep & 0x80 else "out"
        if self._stalled[direction]:
            self._complete(urb, -errno.EPIPE, 0)
        elif self._fail[direction]:
            self._fail_urb(urb, direction)
        elif direction == "in":
            self._in_pending.append(urb)
            self._pump()
        else:
            self._cross_bus(urb, len(payload), lambda: self._out_done(urb, payload))

    def _discard(self, client, addr):
        for i, urb in enumerate(self._in_pending):
            if urb.client is client and urb.data.client_addr == addr:
                del self._in_pending[i]
                self._complete(urb, -errno.ENOENT, 0)
                return True
        for i, (urb, _finish) in enumerate(self._flight):
            if urb.client is client and urb.data.client_addr == addr:
                del self._flight[i]
                self._complete(urb, -errno.ENOENT, 0)
                return True
        return False

    # ---- umockdev callbacks (worker thread) ----
    def on_ioctl(self, _handler, client, generation):
        req = client.get_request()
        self._last_seen[client] = time.monotonic()
        arg = client.get_arg()
        reap = req == REAPURBNDELAY or req == REAPURB
        size = _ioc_size(req)
        # Reading the argument from the program is a round trip: done before
        # taking the lock, which the simulator's other threads need meanwhile
        # (umockdev's one worker thread calls this, one request at a time).
        try:
            data = arg.resolve(0, size) if size and _ioc_dir(req) and not reap else None
            submitted = self._read_urb(client, data) if req == SUBMITURB else None
        except GLib.Error:   # the program went away in the middle of its request
            return True
        with self.lock:
            if generation != self.generation:
                client.complete(-1, errno.ENODEV)     # a client of an earlier plug-in
            elif reap:
                # Most reaps find nothing: their argument (where the URB's
                # address goes) is read from the program only when a URB is
                # handed over now or later (parked).
                empty = self._empty.get(client, 0)
                done = bool(self._done.get(client))
                at_once = (done or self.gone or empty < SPIN_FREE or
                           time.monotonic() < self.bed._park_free_until)
                if done or not at_once:
                    try:
                        data = arg.resolve(0, size)
                    except GLib.Error:   # the program went away in the middle of its request
                        return True
                if at_once:
                    self._empty[client] = 0 if done else empty + 1
                    self._reap(client, data)
                else:
                    self._park(client, data)
            elif self.gone:
                client.complete(-1, errno.ENODEV)
            elif req == SUBMITURB:
                self._empty[client] = 0
                self._submit(*submitted)
                client.complete(0, 0)
            elif req == DISCARDURB:
                addr = struct.unpack("<Q", bytes(arg.retrieve())[:8])[0]
                ok = self._discard(client, addr)
                client.complete(0 if ok else -1, 0 if ok else errno.EINVAL)
            elif req == GET_CAPABILITIES:
                data.update(0, struct.pack("<I", CAPS))
                client.complete(0, 0)
            elif req == CLAIMINTERFACE:
                self._claim(client, generation)
            elif req == RELEASEINTERFACE:
                client.complete(0, 0)
                if self._claimed_by is client:
                    self._claimed_by = None
                    self._event("close")
            elif req == CLEAR_HALT:
                ep = struct.unpack("<I", bytes(data.retrieve())[:4])[0]
                self.record.clear_halt.append(ep)
                self._stalled["in" if ep & 0x80 else "out"] = False
                client.complete(0, 0)
                self._event("clear_halt")
            elif req in NOOPS:
                client.complete(0, 0)
            elif req == GETDRIVER:
                client.complete(-1, errno.ENODATA)
            else:
                client.complete(-1, errno.ENOTTY)
        return True

    def _park(self, client, data):
        self._release_parked(client)
        token = self._parked[client] = (client, data)
        self.bed.later(PARK_S, lambda: self._unpark(token))

    def _unpark(self, token):
        with self.lock:
            if self._parked.get(token[0]) is token:
                del self._parked[token[0]]
                self._reap(token[0], token[1])
                # The host waited a whole park on this device: the reaps of its
                # other devices in the same pass are answered at once.
                self.bed._park_free_until = time.monotonic() + PARK_S

    def _claim(self, client, generation):
        """CLAIMINTERFACE (lock held). As with usbfs, one open file holds the
        interface at a time, until it releases it or its program ends. umockdev
        does not always tell that a program ended (one killed in the middle of
        its transfers still looks connected), so a holder that has moved data
        holds the device only while it keeps asking: a program waiting for its
        transfers reaps them every few milliseconds."""
        holder = self._claimed_by
        if generation != self.generation or self.gone:
            client.complete(-1, errno.ENODEV)
        elif self.claim_errno:
            client.complete(-1, self.claim_errno)
        elif holder is not None and holder is not client and holder.get_connected() and (
                holder not in self._movers or
                time.monotonic() - self._last_seen.get(holder, 0.0) < HOLDER_SILENT_S):
            client.complete(-1, errno.EBUSY)   # another program holds it
        else:
            if holder is not None and holder is not client and holder.get_connected():
                self._graveyard.append((holder, [u for u in self._in_pending if u.client is holder]))
                self._forget(holder)
            self._grant(client)

    def _grant(self, client):
        self._claimed_by = client
        self.record.opens += 1
        client.complete(0, 0)
        self._event("open")

    def _forget(self, client):
        """Drops what a client that has gone left behind (lock held)."""
        self._done.pop(client, None)
        self._signal()
        self._parked.pop(client, None)
        self._empty.pop(client, None)
        self._last_seen.pop(client, None)
        self._movers.discard(client)
        self._in_pending = [u for u in self._in_pending if u.client is not client]
        self._flight = [e for e in self._flight if e[0].client is not client]

    def on_client_connected(self, _handler, _client, _generation):
        with self.lock:
            self.record.connects += 1

    def on_client_vanished(self, _handler, client, _generation):
        with self.lock:
            if self._claimed_by is client:   # closed (or ended) without releasing
                self._claimed_by = None
            self._forget(client)

    # ---- kernel node ----
    def on_node_write(self, _handler, client, generation):
        with self.lock:
            if generation != self.generation or self.gone:
                client.complete(-1, errno.ENODEV)
                return True
            payload = bytes(client.get_arg().retrieve())
            self.record.node_out.append(len(payload))
            client.complete(len(payload), 0)
            self.model.on_out(payload)
        return True

    def on_node_read(self, _handler, client, generation):
        with self.lock:
            if generation != self.generation or self.gone:
                client.complete(-1, errno.ENODEV)
                return True
            entry = [client, client.get_arg()]
            self._node_reads.append(entry)
            self._serve_node_reads()
            if entry in self._node_reads:
                self.bed.later(self.node_wait, lambda: self._node_timeout(entry))
        return True

    def _node_timeout(self, entry):
        with self.lock:
            if entry in self._node_reads:
                self._node_reads.remove(entry)
                entry[0].complete(0, 0)

    def _serve_node_reads(self):
        while self._in_data and self._node_reads:
            client, arg = self._node_reads.pop(0)
            want = len(bytes(arg.retrieve()))
            chunk = self._in_data[0]
            n = min(want, len(chunk))
            arg.update(0, chunk[:n])
            if n == len(chunk):
                self._in_data.pop(0)
            else:
                self._in_data[0] = chunk[n:]
            self.record.node_in.append(n)
            client.complete(n, 0)


# --- the test bed ------------------------------------------------------------

class Testbed:
    """A umockdev test bed holding emulated devices; runs commands under it."""

    def __init__(self, control_path=None):
        if not available():
            raise RuntimeError("umockdev GObject bindings missing; use %s" % SYSTEM_PYTHON)
        self.tb = UMockdev.Testbed.new()
        self.root = self.tb.get_root_dir()
        # Plugging in sends "add" by itself when preloaded; "remove" is sent on unplugging.
        self.hotplug = preloaded()
        self.lock = threading.RLock()
        self.devices = {}
        self._handlers = []     # keep handler objects alive
        self._next_addr = 2
        self._next_port = 1
        self._park_free_until = 0.0   # reaps are not parked before this (after a park ran out)
        self._waker = _Waker()
        self._control = None
        if control_path:
            self._control = _ControlServer(self, control_path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._control:
            self._control.close()
            self._control = None
        self._waker.stop()
        with self.lock:
            for dev in self.devices.values():
                if dev._bell:
                    dev._bell.close()
                    dev._bell = None
        # Releasing the test bed removes its directory in /tmp; left to the
        # interpreter's exit, it is not released and the directory stays.
        self.tb = None

    def later(self, delay, fn):
        self._waker.at(delay, fn)

    def _wake_parked(self):
        """A transfer completed: every parked reap is answered now. A program
        with several devices reaps them one after another, so one waiting on
        a quiet device must not keep it from the one whose transfer is done
        (the kernel's poll() wakes for any of them). Lock held."""
        for dev in self.devices.values():
            for client in list(dev._parked):
                dev._release_parked(client)

    @property
    def control_path(self):
        return self._control.path if self._control else None

    def add(self, name=None, **kw):
        """Adds and plugs in a device; keywords as for Device (kind, vid, pid, serial, speed, mps, model, knode)."""
        with self.lock:
            if name is None:
                name = "dev%d" % (len(self.devices) + 1)
            if name in self.devices:
                raise ValueError("device %s exists" % name)
            dev = Device(self, name, **kw)
            dev.usb_port = self._next_port
            self._next_port += 1
            self.devices[name] = dev
            self._plug(dev)
            return dev

    def add_hid_imx(self, name="imx", **kw):
        """The i.MX boot ROM's HID device (0x1FC9:0x0130)."""
        kw.setdefault("mps", 1024)
        kw.setdefault("serial", None)
        return self.add(name, kind="hid", vid=IMX_VID, pid=IMX_PID, **kw)

    def remove(self, name):
        with self.lock:
            dev = self.devices.pop(name)
            dev.vanish()

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        others = [p for p in env.get("LD_PRELOAD", "").split(":") if p and p != PRELOAD]
        env["LD_PRELOAD"] = ":".join([PRELOAD] + others)
        env.pop("USB_DOUBLE_REEXEC", None)
        env["UMOCKDEV_DIR"] = self.root
        asan = env.get("ASAN_OPTIONS", "")
        if "verify_asan_link_order" not in asan:
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        if self.control_path:
            env["USB_DOUBLE_CONTROL"] = self.control_path
        return env

    def popen(self, cmd, env=None, **kw):
        return subprocess.Popen(cmd, env=self.environment(env), **kw)

    def run(self, cmd, env=None, timeout=120, **kw):
        return subprocess.run(cmd, env=self.environment(env), timeout=timeout, **kw)

    # ---- plugging (lock held) ----
    def _plug(self, dev):
        if self._next_addr > 127:
            raise RuntimeError("out of USB addresses")
        addr = self._next_addr
        self._next_addr += 1
        dev.generation += 1
        dev.gone = False
        dev.address = addr
        dev.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d" % dev.usb_port
        dev.devnode = "/dev/bus/usb/001/%03d" % addr
        # The handler is there before the node: a program that sees the device
        # appear (hotplug) and opens it at once must find someone to answer.
        self._attach(dev.devnode, dev, {"handle-ioctl": dev.on_ioctl,
                                        "client-connected": dev.on_client_connected,
                                        "client-vanished": dev.on_client_vanished})
        self.tb.add_from_string(self._usb_text(dev, addr))
        if os.environ.get("USB_DOUBLE_POLL") != "spin":
            dev._bell = _Doorbell(self.root + dev.devnode)
        if dev.knode and dev.serial:
            dev.node_syspath = "/sys/devices/virtual/quorvelle/quorvelle.%s" % dev.serial
            self.tb.add_from_string(
                "P: %s\nN: quorvelle.%s\nE: SUBSYSTEM=quorvelle\nE: DEVNAME=%s\nA: dev=240:%d\\n\n"
                % (dev.node_syspath[4:], dev.serial, dev.node_path, addr))
            self._attach(dev.node_path, dev, {"handle-read": dev.on_node_read,
                                              "handle-write": dev.on_node_write})

    def _attach(self, node, dev, signals):
        handler = UMockdev.IoctlBase()
        for signal, fn in signals.items():
            handler.connect(signal, fn, dev.generation)
        self._handlers.append(handler)
        self.tb.attach_ioctl(node, handler)

    def _unplug(self, dev):
        if self.hotplug:
            self.tb.uevent(dev.syspath, "remove")  # while its attributes still exist
        self.tb.remove_device(dev.syspath)
        if dev.node_syspath:
            self.tb.remove_device(dev.node_syspath)
            dev.node_syspath = None

    @staticmethod
    def _usb_text(dev, addr):
        lines = ["P: %s" % dev.syspath[4:], "N: bus/usb/001/%03d" % addr,
                 "E: DEVNAME=/dev/bus/usb/001/%03d" % addr, "E: DEVTYPE=usb_device",
                 "E: DRIVER=usb", "E: PRODUCT=%x/%x/100" % (dev.vid, dev.pid),
                 "E: TYPE=0/0/0", "E: BUSNUM=001", "E: DEVNUM=%03d" % addr,
                 "E: MAJOR=189", "E: MINOR=%d" % (addr - 1), "E: SUBSYSTEM=usb",
                 "A: busnum=1\\n", "A: devnum=%d\\n" % addr, "A: dev=189:%d\\n" % (addr - 1),
                 "A: idVendor=%04x\\n" % dev.vid, "A: idProduct=%04x\\n" % dev.pid,
                 "A: bcdDevice=0100\\n", "A: bDeviceClass=00\\n", "A: bNumConfigurations=1\\n",
                 "A: bConfigurationValue=1\\n", "A: bMaxPacketSize0=64\\n",
                 "A: speed=%s\\n" % ("480" if dev.speed == "high" else "12"),
                 "A: version= 2.00\\n",
                 "A: manufacturer=%s\\n" % dev.strings[1], "A: product=%s\\n" % dev.strings[2]]
        if dev.serial is not None:
            lines.append("A: serial=%s\\n" % dev.serial)
        lines.append("H: descriptors=" + dev._descriptors().hex().upper())
        return "\n".join(lines) + "\n"


# --- control socket ------------------------------------------------------------

def _int(text):
    return int(text, 0)


def parse_spec(text):
    """'name=a,kind=quorvelle,vid=0x5e19,pid=0x13,serial=40F5849A,speed=high,model=echo,knode=1'
    -> (name, keywords for Testbed.add). serial=- means no serial string; speed is
    full (64-byte bulk packets, the default) or high (512), mps=N sets the packet size."""
    kw, name = {}, None
    for item in filter(None, text.split(",")):
        key, _, value = item.partition("=")
        if key == "name":
            name = value
        elif key in ("vid", "pid", "mps"):
            kw[key] = _int(value)
        elif key == "speed":
            kw[key] = value
        elif key == "serial":
            kw[key] = None if value == "-" else value
        elif key == "kind":
            kw[key] = value
        elif key == "model":
            kw[key] = MODELS[value]()
        elif key in ("knode", "hid_out"):
            kw[key] = value not in ("0", "")
        elif key == "node_wait":
            kw[key] = float(value)
        else:
            raise ValueError("unknown key %r" % key)
    if kw.get("kind") == "hid":
        kw.setdefault("vid", IMX_VID)
        kw.setdefault("pid", IMX_PID)
        kw.setdefault("serial", None)
        kw.setdefault("mps", 1024)
    return name, kw


class _ControlServer:
    def __init__(self, bed, path):
        self.bed, self.path = bed, path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self._thread = threading.Thread(target=self._accept, name="usbdouble-control", daemon=True)
        self._thread.start()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                try:
                    reply = "ok " + self.command(line.split())
                except Exception as exc:  # a bad command must not end the harness
                    reply = "err %s" % exc
                f.write(reply.rstrip() + "\n")
                f.flush()

    def command(self, words):
        if not words:
            raise ValueError("empty command")
        op, args = words[0], words[1:]
        bed = self.bed
        if op == "ping":
            return "pong"
        if op == "list":
            return json.dumps({n: {"vid": d.vid, "pid": d.pid, "serial": d.serial, "gone": d.gone}
                               for n, d in bed.devices.items()})
        if op == "add":
            name, kw = parse_spec(args[0])
            return bed.add(name, **kw).name
        dev = bed.devices[args[0]]
        if op == "remove":
            bed.remove(args[0])
        elif op == "vanish":
            dev.vanish()
        elif op == "return":
            kw = dict(a.split("=", 1) for a in args[1:])
            dev.reappear(pid=_int(kw["pid"]) if "pid" in kw else None, serial=kw.get("serial"))
        elif op == "stall":
            dev.stall(args[1])
        elif op == "unstall":
            dev.unstall()
        elif op == "fail":
            err = getattr(errno, args[3]) if len(args) > 3 else errno.EPROTO
            dev.fail(args[1], int(args[2]), err)
        elif op == "busy":
            dev.claim_errno = errno.EBUSY if args[1] == "1" else 0
        elif op == "send":
            dev.send(bytes.fromhex(args[1]))
        elif op == "record":
            with dev.lock:
                return json.dumps(dev.record.as_dict())
        elif op == "clear":
            dev.clear()
        else:
            raise ValueError("unknown command %r" % op)
        return ""


def control(path, line, timeout=10):
    """Sends one command to a running harness and returns the text after "ok"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    text = reply.decode().strip()
    if not text.startswith("ok"):
        raise RuntimeError(text)
    return text[3:]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run a command against emulated USB devices.")
    parser.add_argument("--device", action="append", default=[], help="device spec (repeatable)")
    parser.add_argument("--control", help="Unix socket path for the control channel")
    parser.add_argument("--timeout", type=float, default=None, help="kill the command after this many seconds")
    parser.add_argument("cmd", nargs=argparse.REMAINDER, help="-- command and arguments")
    opts = parser.parse_args(argv)
    cmd = opts.cmd[1:] if opts.cmd[:1] == ["--"] else opts.cmd
    if not cmd:
        parser.error("no command given")
    if not available() and os.path.exists(SYSTEM_PYTHON) and sys.executable != SYSTEM_PYTHON:
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + (argv or sys.argv[1:]))
    reexec_preloaded(__file__, argv or sys.argv[1:])
    with Testbed(control_path=opts.control) as bed:
        for spec in opts.device:
            name, kw = parse_spec(spec)
            bed.add(name, **kw)
        try:
            return bed.run(cmd, timeout=opts.timeout).returncode
        except subprocess.TimeoutExpired:
            print("usb-double: command timed out", file=sys.stderr)
            return 124


if __name__ == "__main__":
    sys.exit(main())
