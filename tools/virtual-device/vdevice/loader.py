"""The device side of the upgrade command (0x5F).

While the application runs, PREPARE/DATA/SUM place loader blocks in RAM
(``images["loader"]``); LOAD starts the loader.  While the loader runs, the
same requests carry firmware: DATA (or the UEI byte string of option 10)
collects a chunk, SUM reports its byte sum, WRITE commits it to flash
(``images["firmware"]``), REBOOT restarts the device with the new firmware.
Images are kept per load address so that tests can compare them with the
blocks of the BIRD file byte for byte.

The block size the loader reports to PREPARE is what one WRITE can commit: a
WRITE of more bytes is refused with ERR_SIZE and nothing of the chunk is kept.
"""

import re

from . import wire

CMD = 0x5F
INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT, STATUS = 0, 1, 2, 3, 4, 5, 6, 7
OPTION_DATA_UEI = 10

INFO_TAG = re.compile(rb"QVINFO:build=(\d+);version=(\d+)\.(\d+)\.(\d+)")


class Loader:
    def __init__(self, device):
        self.device = device
        self.images = {"loader": {}, "firmware": {}}
        self.block = None          # {"kind", "address", "flags", "offset"}
        self.pending = bytearray()  # firmware chunk awaiting WRITE
        self.sum = 0
        self.log = []              # operations seen, in order

    # -- helpers -------------------------------------------------------------
    def _status(self, session, status, extra=b""):
        self.device.reply(session, bytes((CMD, STATUS, status)) + extra)

    def _record(self, name, **info):
        entry = {"op": name}
        entry.update(info)
        self.log.append(entry)
        if len(self.log) > 2000:
            del self.log[:1000]

    def _take(self, data):
        self.sum = (self.sum + sum(data)) & 0xFFFFFFFF
        block = self.block
        if block["kind"] == "loader":
            image = self.images["loader"][block["address"]]
            image += data
        else:
            self.pending += data

    # -- requests ------------------------------------------------------------
    def handle(self, session, data):
        if len(data) < 2:
            return
        if data[1] & 0xC0:
            return self._uei(session, data)
        value = data[1]
        handler = {INIT: self._init, DATA: self._data, LOAD: self._load, PREPARE: self._prepare,
                   SUM: self._sum, WRITE: self._write, REBOOT: self._reboot}.get(value)
        if handler is None:
            self.device.note("upgrade request %d not known" % value)
            return
        handler(session, data)

    def _init(self, session, data):
        self.images["loader"].clear()
        self.block = None
        self._record("init")
        self.device.reply(session, bytes((CMD, INIT)) + wire.be32(self.device.cfg["load_base"]))

    def _prepare(self, session, data):
        if len(data) != 7:
            return self._status(session, wire.ERR_SHORT_COMMAND if len(data) < 7 else wire.ERR_SIZE,
                                wire.be16(0))
        kind = "firmware" if self.device.mode == "loader" else "loader"
        address = wire.get_be32(data, 3)
        fault = self.device.take_fault("prepare_status")
        self._record("prepare", kind=kind, address=address, flags=data[2])
        if fault:
            self.block = None
            return self._status(session, fault.get("status", wire.ERR_MEDIA), wire.be16(0))
        self.block = {"kind": kind, "address": address, "flags": data[2]}
        self.images[kind][address] = bytearray()
        self.pending = bytearray()
        self.sum = 0
        self._status(session, 0, wire.be16(self.device.cfg["block_size"]))

    def _data(self, session, data):
        count = len(data) - 2
        if self.block is None:
            self._record("data", count=count, taken=0)
            return self.device.reply(session, bytes((CMD, DATA, 0)))
        if self.device.take_fault("data_count"):
            # Report a wrong count and keep nothing: the host sends the same bytes again.
            self._record("data", count=count, taken=0, fault=True)
            return self.device.reply(session, bytes((CMD, DATA, count - 1 if count > 1 else count + 1)))
        self._take(data[2:])
        self._record("data", count=count, taken=count)
        self.device.reply(session, bytes((CMD, DATA, count)))

    def _uei(self, session, data):
        """Option 10: a chunk as a UEI byte string (the fast path)."""
        self.device.uei.handle(session, data, self.device.entities.get(CMD))

    def set_data_uei(self, session, index, payload):
        if self.block is None:
            return wire.ERR_MODE
        self._take(payload)
        self._record("data_uei", count=len(payload))
        return 0

    def _sum(self, session, data):
        reported = self.sum
        fault = self.device.take_fault("sum")
        if fault:
            reported = (reported + 1) & 0xFFFFFFFF
        self._record("sum", sum=self.sum, reported=reported)
        if self.block is not None and self.block["kind"] == "loader":
            self.sum = 0
        self._status(session, 0, wire.be32(reported))

    def _write(self, session, data):
        if len(data) != 4:
            return self._status(session, wire.ERR_SHORT_COMMAND if len(data) < 4 else wire.ERR_SIZE)
        count = wire.get_be16(data, 2)
        fault = self.device.take_fault("write_status")
        ok = (self.block is not None and self.block["kind"] == "firmware"
              and count == len(self.pending) and count <= self.device.cfg["block_size"] and not fault)
        self._record("write", count=count, pending=len(self.pending), ok=ok)
        if ok:
            self.images["firmware"][self.block["address"]] += self.pending
            status = 0
        elif fault:
            status = fault.get("status", wire.ERR_MEDIA)
        else:
            status = wire.ERR_SIZE if self.block is not None else wire.ERR_MODE
        self.pending = bytearray()
        self.sum = 0
        self._status(session, status)

    def _load(self, session, data):
        self._record("load", mode=self.device.mode)
        # Some parts jump to the loader at once and never answer the start.
        if self.device.mode != "app" or self.device.cfg["loader_start_reply"]:
            self.device.reply(session, bytes((CMD, LOAD)))
        if self.device.mode == "app":
            self.device.start_loader()

    def _reboot(self, session, data):
        self._record("reboot")
        self.block = None
        self.device.reboot(self.new_identity())

    def new_identity(self):
        """Build and version of the written firmware, when it tells them."""
        for image in self.images["firmware"].values():
            found = INFO_TAG.search(bytes(image))
            if found:
                major, minor, patch = (int(found.group(i)) for i in (2, 3, 4))
                return int(found.group(1)), (major, minor, patch)
        return None

    def describe(self):
        return {"block": None if self.block is None else dict(self.block),
                "pending": len(self.pending),
                "images": {kind: {"%08X" % a: len(b) for a, b in images.items()}
                           for kind, images in self.images.items()},
                "log_tail": self.log[-20:]}
