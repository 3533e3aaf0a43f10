"""One host connection to a device, independent of the transport underneath.

A transport adapter opens a session with ``Device.open_session``, passes every
byte the host sends to ``feed`` and writes what the session hands to its
``write`` callback.  When the device drops the link (reboot, loader start,
a fault) it calls the adapter's ``close`` callback with the mode:
"close" (graceful), "reset" (abortive) or "hangup".  A USB adapter maps
``feed`` to the bulk OUT endpoint, ``write`` to the bulk IN endpoint and
``close`` to unplugging the emulated device.
"""

import itertools
import sys
import traceback

from . import wire

_ids = itertools.count(1)


class RawFraming:
    """Packets back to back without framing (TCP, USB)."""

    name = "raw"
    max_data = wire.MAX_DATA

    def __init__(self):
        self.parser = wire.RawParser()

    def decode(self, data):
        return self.parser.feed(data)

    @staticmethod
    def encode(address, data):
        return wire.raw_packet(address, data)


class CobsFraming:
    """CRC-8 protected COBS frames (serial lines)."""

    name = "cobs"
    max_data = wire.MAX_DATA_FRAMED

    def __init__(self):
        self.parser = wire.CobsParser()

    def decode(self, data):
        return self.parser.feed(data)

    @staticmethod
    def encode(address, data):
        return wire.cobs_frame(address, data)


class Session:
    def __init__(self, device, kind, framing, write, close):
        self.id = next(_ids)
        self.device = device
        self.kind = kind
        self.framing = framing
        self._write = write
        self._close = close
        self.open = True
        self.force_route = None      # last value of the force-route packet
        self.streams = set()         # enabled stream keys (module, command, option, index)
        self.rx_packets = 0
        self.tx_packets = 0

    @property
    def max_data(self):
        return self.framing.max_data

    def feed(self, data):
        """Bytes from the host."""
        if not self.open:
            return
        for address, payload in self.framing.decode(data):
            self.rx_packets += 1
            try:
                self.device.receive(self, address, payload)
            except Exception:  # a simulator fault must not end the link or the process
                self.device.note("internal error on packet %02X %s" % (address, payload.hex()))
                traceback.print_exc(file=sys.stderr)

    def send(self, address, data):
        """One packet to the host."""
        if not self.open:
            return
        self.tx_packets += 1
        self._write(self.framing.encode(address, data))

    def send_raw(self, data):
        """Bytes to the host, bypassing the framing (line noise)."""
        if self.open:
            self._write(bytes(data))

    def close(self, mode="close"):
        if not self.open:
            return
        self.open = False
        self.device.detach(self)
        self._close(mode)

    def lost(self):
        """The host went away (called by the adapter)."""
        if self.open:
            self.open = False
            self.device.detach(self)

    def describe(self):
        return {"id": self.id, "kind": self.kind, "framing": self.framing.name,
                "force_route": self.force_route, "rx_packets": self.rx_packets,
                "tx_packets": self.tx_packets,
                "streams": sorted("%02X%02X%02X%02X" % key for key in self.streams)}
