"""A pseudo-terminal whose far end is a simulated boot ROM.

The program under test opens ``PtyPort.path`` as its serial port. Bytes it
writes go to ``rom.feed(data) -> bytes`` and the bytes returned go back to it.
``rom.tick() -> bytes`` (optional) is called about every 10 ms for output that
is not a reply (a babbling chip). Everything runs on one worker thread; the
ROM object is called with ``PtyPort.lock`` held, which control code should take
too.

``reading = False`` stops taking bytes from the terminal, like a UART whose
receiver hangs: the program's writes pile up in the terminal buffer until its
writes no longer go through.
"""

import errno
import os
import pty
import select
import threading
import tty


class PtyPort:
    def __init__(self, rom):
        self.rom = rom
        self.lock = threading.RLock()
        self.reading = True
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self._pending = bytearray()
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

    def send(self, data):
        """Queues bytes for the program (from any thread)."""
        with self.lock:
            self._pending += data
        os.write(self._wake_w, b"x")

    def _flush(self):
        while self._pending:
            try:
                n = os.write(self.master, bytes(self._pending[:4096]))
            except OSError as exc:
                if exc.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return
                if exc.errno == errno.EIO:   # nobody has the terminal open
                    self._pending.clear()
                    return
                raise
            del self._pending[:n]

    def _run(self):
        while not self._stop:
            want = [self._wake_r] + ([self.master] if self.reading else [])
            out = [self.master] if self._pending else []
            try:
                readable, writable, _ = select.select(want, out, [], 0.01)
            except (OSError, ValueError):
                return
            if self._wake_r in readable:
                os.read(self._wake_r, 4096)
            with self.lock:
                if self.master in readable and self.reading:
                    try:
                        data = os.read(self.master, 4096)
                    except OSError:
                        data = b""
                    if data:
                        self._pending += self.rom.feed(data)
                tick = getattr(self.rom, "tick", None)
                if tick is not None:
                    extra = tick()
                    # A babbling chip must not fill memory while nobody listens.
                    if extra and len(self._pending) < 65536:
                        self._pending += extra
                self._flush()
