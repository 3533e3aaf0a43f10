"""A pseudo-terminal whose far end is a simulated boot ROM's UART.

The program under test opens ``PtyPort.path`` as its serial port. Bytes it
writes go to ``rom.feed(data) -> bytes`` and the bytes returned go back to it.
``rom.tick() -> bytes`` (optional) is called on every turn of the worker (at
least every 10 ms) for output that is not an immediate reply: a babbling chip,
or the answer to a command that takes time. Everything runs on one worker
thread; the ROM object is called with ``PtyPort.lock`` held, which control
code should take too.

Line rates. The program sets its port's speed with the terminal interface;
the port reads it from the terminal on every turn and hands it to the ROM as
``rom.host_rate`` before each ``feed``. A ROM with a ``line_rate`` attribute
(not None) has its UART at that rate: bytes that cross the line while the two
rates differ arrive as garbage on the other side, as on a real wire (each
byte becomes a framing-error byte with the top bit set and no line end).

Pacing (``pace=True``): bytes cross the line no faster than a real UART
moves them, ten bit times a byte (115200 baud is 11,520 bytes a second),
in both directions. The program's writes then wait in the terminal buffer,
as in a UART's transmit buffer, until the line has carried them.

``reading = False`` stops taking bytes from the terminal, like a UART whose
receiver hangs: the program's writes pile up in the terminal buffer until its
writes no longer go through.
"""

import errno
import os
import pty
import select
import termios
import threading
import time
import tty

# termios speed constants -> baud
_SPEEDS = {getattr(termios, "B%d" % rate): rate
           for rate in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)
           if hasattr(termios, "B%d" % rate)}
# A UART takes a few bytes at once (its FIFO); pacing never lets more through.
_BURST = 16


def garble(data):
    """What a UART set to another rate makes of the bytes: framing errors."""
    return bytes(0x80 | (b ^ 0x55) for b in data)


class _Bucket:
    """Bytes allowed through the line so far at `rate` bytes a second."""

    def __init__(self):
        self.tokens = 0.0
        self.last = time.monotonic()

    def allow(self, bytes_per_s):
        now = time.monotonic()
        self.tokens = min(self.tokens + (now - self.last) * bytes_per_s, max(_BURST, bytes_per_s * 0.002))
        self.last = now
        return int(self.tokens)

    def take(self, n):
        self.tokens -= n


class PtyPort:
    def __init__(self, rom, pace=False):
        self.rom = rom
        self.pace = pace
        self.lock = threading.RLock()
        self.reading = True
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self._pending = bytearray()
        self._in = _Bucket()
        self._out = _Bucket()
        self._stop = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name="bootrom-pty", daemon=True)
        self._thread.start()

    def close(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        for fd in (self.master, self.slave, self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def host_rate(self):
        """The speed the program has set on its end of the line."""
        try:
            return _SPEEDS.get(termios.tcgetattr(self.slave)[5])
        except termios.error:
            return None

    def send(self, data):
        """Queues bytes for the program (from any thread)."""
        with self.lock:
            self._queue(data)
        os.write(self._wake_w, b"x")

    # --- worker (lock held) ---------------------------------------------------
    def _line_rate(self):
        rate = getattr(self.rom, "line_rate", None)
        return rate or self.host_rate() or 115200

    def _queue(self, data):
        if not data:
            return
        rom_rate = getattr(self.rom, "line_rate", None)
        if rom_rate is not None and rom_rate != self.host_rate():
            data = garble(data)
        # A babbling chip must not fill memory while nobody listens.
        if len(self._pending) < 65536:
            self._pending += data

    def _take_input(self):
        if not self.reading:
            return
        limit = 4096
        if self.pace:
            limit = min(limit, self._in.allow(self._line_rate() / 10.0))
            if limit <= 0:
                return
        try:
            data = os.read(self.master, limit)
        except OSError:
            data = b""
        if not data:
            return
        if self.pace:
            self._in.take(len(data))
        host = self.host_rate()
        self.rom.host_rate = host
        rom_rate = getattr(self.rom, "line_rate", None)
        if rom_rate is not None and rom_rate != host:
            data = garble(data)
        self._queue(self.rom.feed(data))

    def _flush(self):
        while self._pending:
            n = len(self._pending)
            if self.pace:
                n = min(n, self._out.allow(self._line_rate() / 10.0))
                if n <= 0:
                    return
            try:
                n = os.write(self.master, bytes(self._pending[:min(n, 4096)]))
            except OSError as exc:
                if exc.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return
                if exc.errno == errno.EIO:   # nobody has the terminal open
                    self._pending.clear()
                    return
                raise
            if self.pace:
                self._out.take(n)
            del self._pending[:n]

    def _run(self):
        while not self._stop:
            want = [self._wake_r] + ([self.master] if self.reading else [])
            out = [self.master] if self._pending and not self.pace else []
            # Paced lines and timed replies need short turns.
            turn = 0.002 if self.pace or getattr(self.rom, "busy", False) else 0.01
            try:
                readable, _writable, _ = select.select(want, out, [], turn)
            except (OSError, ValueError):
                return
            if self._wake_r in readable:
                os.read(self._wake_r, 4096)
            with self.lock:
                if self.master in readable:
                    self._take_input()
                tick = getattr(self.rom, "tick", None)
                if tick is not None:
                    self._queue(tick())
                self._flush()
            if self.pace:
                time.sleep(0.001)   # the terminal stays readable while the line is busy
