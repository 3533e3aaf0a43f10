"""TCP and serial (pseudo-terminal) links of a simulated device."""

import errno
import os
import socket
import struct
import tty

from .session import CobsFraming, RawFraming

MAX_BACKLOG_BYTES = 1 << 20


class _Pipe:
    """Non-blocking writer with a bounded backlog, driven by the event loop."""

    def __init__(self, loop, fd, send, on_error, limit=MAX_BACKLOG_BYTES):
        self.loop = loop
        self.limit = limit
        self.fd = fd
        self._send = send
        self._on_error = on_error
        self.backlog = bytearray()
        self.writing = False
        self.dropped = 0

    def write(self, data):
        if self.backlog:
            self._queue(data)
            return
        try:
            sent = self._send(data)
        except BlockingIOError:
            sent = 0
        except OSError as error:
            self._on_error(error)
            return
        if sent < len(data):
            self._queue(data[sent:])

    def _queue(self, data):
        if len(self.backlog) + len(data) > self.limit:
            self.dropped += len(data)
            return
        self.backlog += data
        if not self.writing:
            self.writing = True
            self.loop.add_writer(self.fd, self._flush)

    def _flush(self):
        try:
            sent = self._send(bytes(self.backlog))
        except BlockingIOError:
            return
        except OSError as error:
            self.stop()
            self._on_error(error)
            return
        del self.backlog[:sent]
        if not self.backlog:
            self.stop()

    def stop(self):
        if self.writing:
            self.writing = False
            self.loop.remove_writer(self.fd)


class TcpLink:
    """A listening TCP port; every accepted connection is one session (raw packets).

    While the device is down for a loader start the port keeps listening but
    nothing is accepted, so a host that reconnects at once waits in the
    backlog; for a reboot the port is closed, so reconnections are refused
    until the device is back.
    """

    kind = "tcp"

    def __init__(self, device, host, port):
        self.device = device
        self.loop = device.loop
        self.host = host
        self.port = port
        self.listener = None
        self.accepting = False
        self.connections = {}

    def start(self):
        self._listen()

    def _listen(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(16)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        self.listener = sock
        self._accepting(True)

    def _accepting(self, on):
        if on and not self.accepting and self.listener is not None:
            self.loop.add_reader(self.listener.fileno(), self._accept)
        elif not on and self.accepting:
            self.loop.remove_reader(self.listener.fileno())
        self.accepting = on

    def _accept(self):
        try:
            conn, peer = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = conn.fileno()
        state = {"sock": conn, "peer": peer}
        pipe = _Pipe(self.loop, fd, conn.send, lambda error: self._lost(fd))
        state["pipe"] = pipe
        state["session"] = self.device.open_session(
            "tcp", RawFraming(), pipe.write, lambda mode: self._close(fd, mode))
        self.connections[fd] = state
        self.loop.add_reader(fd, self._readable, fd)

    def _readable(self, fd):
        state = self.connections.get(fd)
        if state is None:
            return
        try:
            data = state["sock"].recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            return self._lost(fd)
        state["session"].feed(data)

    def _lost(self, fd):
        state = self._forget(fd)
        if state:
            state["session"].lost()
            state["sock"].close()

    def _forget(self, fd):
        state = self.connections.pop(fd, None)
        if state:
            self.loop.remove_reader(fd)
            state["pipe"].stop()
        return state

    def _close(self, fd, mode):
        state = self._forget(fd)
        if not state:
            return
        sock = state["sock"]
        if mode == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            try:
                sock.setblocking(True)
                sock.settimeout(1.0)
                if state["pipe"].backlog:
                    sock.sendall(bytes(state["pipe"].backlog))
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        sock.close()

    def device_down(self, reason, mode, listener):
        if listener == "close":
            self._close_listener()
        else:
            self._accepting(False)

    def device_up(self):
        if self.listener is None:
            self._listen()
        else:
            self._accepting(True)

    def _close_listener(self):
        if self.listener is not None:
            self._accepting(False)
            self.listener.close()
            self.listener = None

    def stop(self):
        for fd in list(self.connections):
            self._close(fd, "close")
        self._close_listener()

    def describe(self):
        return {"kind": "tcp", "host": self.host, "port": self.port,
                "listening": self.listener is not None, "accepting": self.accepting,
                "connections": len(self.connections)}


class SerialLink:
    """A pseudo-terminal carrying COBS frames; the host opens ``path`` (or the stable ``link``)."""

    kind = "serial"

    def __init__(self, device, directory):
        self.device = device
        self.loop = device.loop
        self.directory = directory
        self.link = os.path.join(directory, "serial-%08X" % device.serial)
        self.master = self.slave = None
        self.path = None
        self.session = None
        self.pipe = None

    def start(self):
        self._open()
        self._attach()

    def _open(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass
        os.symlink(self.path, self.link)
        # Bytes nobody reads are stale on a serial line: keep only a little.
        self.pipe = _Pipe(self.loop, self.master, lambda data: os.write(self.master, data),
                          lambda error: None, limit=4096)
        self.loop.add_reader(self.master, self._readable)

    def _attach(self):
        self.session = self.device.open_session("serial", CobsFraming(), self.pipe.write,
                                                self._session_closed)

    def _readable(self):
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            if error.errno == errno.EIO:
                return
            raise
        if self.session is not None and data:
            self.session.feed(data)

    def _session_closed(self, mode):
        self.session = None

    def _hangup(self):
        if self.master is None:
            return
        self.pipe.stop()
        self.loop.remove_reader(self.master)
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass

    def device_down(self, reason, mode, listener):
        if reason != "loader" and self.device.cfg["serial_reboot"] == "hangup":
            self._hangup()

    def device_up(self):
        reopened = self.master is None
        if reopened:
            self._open()
        if self.session is None:
            self._attach()
        if reopened:
            self.device.hub.emit(dict(self.describe(), event="link", serial="%08X" % self.device.serial))

    def stop(self):
        if self.session is not None:
            self.session.lost()
            self.session = None
        self._hangup()

    def describe(self):
        return {"kind": "serial", "path": self.path, "link": self.link, "open": self.master is not None}
