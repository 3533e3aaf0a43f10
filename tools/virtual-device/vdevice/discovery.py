"""Answers the UDP discovery request of TCP/IP devices on one interface.

Only ever bound to the interface named on the command line, which tests
provide inside a private network namespace.
"""

import socket
import struct

GROUP = "232.2.2.2"
REQUEST_PORT = 9888
ANSWER_PORT = 9889
ANSWER_MARK = 0x02


def answer_bytes(device, port):
    """The 16-byte announcement of one device (little-endian fields)."""
    from .device import pack_version
    return struct.pack("<BBHIIB3x", ANSWER_MARK, device.module, port, device.serial,
                       pack_version(*device.version), device.model)


class DiscoveryResponder:
    def __init__(self, hub, interface):
        self.hub = hub
        self.loop = hub.loop
        self.interface = interface
        self.sock = None
        self.requests = 0
        self.answers = 0

    def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", REQUEST_PORT))
        membership = socket.inet_aton(GROUP) + socket.inet_aton(self.interface)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        sock.setblocking(False)
        self.sock = sock
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.bind((self.interface, 0))
        self.loop.add_reader(sock.fileno(), self._readable)

    def _readable(self):
        try:
            data, (host, _port) = self.sock.recvfrom(64)
        except (BlockingIOError, InterruptedError):
            return
        if len(data) != 16 or data[0] != 0x01:
            return
        self.requests += 1
        for device in self.hub.discoverable():
            for link in device.adapters:
                if getattr(link, "kind", None) == "tcp" and link.listener is not None:
                    try:
                        self.out.sendto(answer_bytes(device, link.port), (host, ANSWER_PORT))
                        self.answers += 1
                    except OSError as error:
                        self.hub.emit({"event": "warning", "text": "discovery answer failed: %s" % error})

    def stop(self):
        if self.sock is not None:
            self.loop.remove_reader(self.sock.fileno())
            self.sock.close()
            self.out.close()
            self.sock = None

    def describe(self):
        return {"kind": "discovery", "interface": self.interface, "group": GROUP,
                "port": REQUEST_PORT, "requests": self.requests, "answers": self.answers}
