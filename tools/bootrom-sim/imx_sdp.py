"""Simulated serial downloader of the i.MX RT1050 boot ROM.

``SdpRom`` is the protocol core and knows no transport: ``command(cmd16)``
and ``data(chunk)`` return a list of replies, each ("hab", 4 bytes) or
("data", bytes). Two framings put it on a wire:

* ``UartFraming`` -- a byte stream (``feed(bytes) -> bytes``): commands are
  exactly 16 bytes and nothing else frames them (a stray byte shifts every
  later command until the next reset; the ROM has no receive time-out), data
  follow raw, replies carry no report IDs (4 HAB bytes, then the payload).
* ``HidFraming`` -- HID reports (``report(bytes) -> [reports]``): output
  report 1 (command) and 2 (data); input report 3 (ID + 4 HAB bytes) and
  report 4 (ID + 64 bytes, payload zero-padded, one per 64 payload bytes).
  ``HidRomModel`` adapts it to the USB test double's device model interface
  (``attach(port)``, ``on_out(data)``); output reports reach it both as
  interrupt OUT transfers and as HID SET_REPORT control transfers.

Commands (type byte twice, then big-endian address, format, count, data),
as NXP's reference manual describes the serial downloader. Every answer
starts with the HAB security state: 0x56787856 (open) or 0x12343412
(closed). Status and data words are little-endian.

* ERROR_STATUS 0x05: HAB + the status of the last operation.
* READ_REGISTER 0x01: HAB + `count` bytes from the address (fuse words of
  the OCOTP controller, or RAM).
* WRITE_REGISTER 0x02: writes the data field (format 8, 16 or 32 bits);
  HAB + 0x128A8A12.
* WRITE_FILE 0x04: `count` data bytes follow, taken silently; HAB +
  0x88888888 when all arrived. An address outside RAM is refused at once
  with HAB + an error status, and the announced data are then taken and
  dropped.
* WRITE_DCD 0x0A: `count` bytes of device configuration data follow;
  HAB + 0x128A8A12.
* SKIP_DCD_HEADER 0x0C: HAB + 0x900DD009.
* JUMP_ADDRESS 0x0B: the address must hold an image vector table (header
  tag 0xD1, length 0x0020, version 0x4x, a non-zero entry). Then the ROM
  answers HAB and stops answering (``on_jump(address)`` is called, for a test
  bed that then plugs in the started loader). Without an image vector table
  it answers HAB + an error status and stays in the serial downloader (the
  error value is this simulation's; a client can rely only on a status
  following the HAB word).
* Any other command type: no answer.

Faults (``faults`` dict): ``silent`` (no replies), ``babble`` (no replies,
only endless output), ``bad_status`` (a complete write is answered with an error status),
``early_error`` (the first data of a write is answered at once with an error
status), ``stall`` (UART only: the port stops taking bytes; see ptyport).
"""

import struct
import zlib

READ_REGISTER, WRITE_REGISTER, WRITE_FILE, ERROR_STATUS = 0x01, 0x02, 0x04, 0x05
WRITE_DCD, JUMP_ADDRESS, SKIP_DCD_HEADER = 0x0A, 0x0B, 0x0C
HAB_OPEN = 0x56787856
HAB_CLOSED = 0x12343412
WRITE_REGISTER_COMPLETE = 0x128A8A12
SKIP_DCD_COMPLETE = 0x900DD009
STATUS_JUMP_FAILED = 0x8D00C0DE   # this simulation's value: no image vector table at the address
IVT_TAG, IVT_LENGTH = 0xD1, 0x0020
STATUS_IDLE = 0xF0F0F0F0
WRITE_COMPLETE = 0x88888888
STATUS_BAD_ADDRESS = 0x33333333
STATUS_WRITE_FAILED = 0x0EEEEEEE
OCOTP_BASE = 0x401F4000
CFG0, CFG1 = OCOTP_BASE + 0x410, OCOTP_BASE + 0x420
# ITCM, DTCM, OCRAM
RAM_REGIONS = ((0x00000000, 0x20000), (0x20000000, 0x20000), (0x20200000, 0x80000))


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


class SdpRom:
    def __init__(self, fuses=(0x1A2B3C4D, 0x5E6F7081), hab=HAB_OPEN):
        self.fuses = {CFG0: fuses[0], CFG1: fuses[1]}
        self.hab = hab
        self.faults = {"silent": False, "babble": False, "bad_status": False,
                       "early_error": False, "stall": False}
        self.on_jump = None
        self.reset()

    def reset(self):
        # RAM of each region; what a test reads back after a reset is the new, cleared RAM.
        self.memory = {start: bytearray(size) for start, size in RAM_REGIONS}
        self.status = STATUS_IDLE
        self.pending = None       # write (file or DCD) in progress
        self.jumped = None
        self.commands = []
        self.writes = []
        self.refused_jumps = []

    def state(self):
        return {"jumped": self.jumped, "status": self.status, "hab": self.hab,
                "commands": list(self.commands), "writes": list(self.writes),
                "refused_jumps": list(self.refused_jumps),
                "pending": None if self.pending is None else
                {k: self.pending[k] for k in ("address", "count", "received")},
                "faults": dict(self.faults)}

    @property
    def listening(self):
        return not (self.faults["silent"] or self.faults["babble"]) and self.jumped is None

    def awaiting_data(self):
        return self.pending is not None and self.listening

    def _answer(self, *payload):
        replies = [("hab", word(self.hab))]
        for item in payload:
            replies.append(("data", item if isinstance(item, (bytes, bytearray)) else word(item)))
        return replies

    # --- protocol core ---------------------------------------------------------

    def command(self, cmd):
        if not self.listening or len(cmd) < 16:
            return []
        ctype, ctype2, address, fmt, count, value = struct.unpack(">BBIBII", bytes(cmd[:15]))
        name = {READ_REGISTER: "read_register", WRITE_REGISTER: "write_register", WRITE_FILE: "write_file",
                ERROR_STATUS: "error_status", WRITE_DCD: "write_dcd", JUMP_ADDRESS: "jump",
                SKIP_DCD_HEADER: "skip_dcd_header"}.get(ctype, "unknown")
        self.commands.append({"command": name, "type": ctype, "address": address,
                              "format": fmt, "count": count})
        if ctype != ctype2 or name == "unknown":
            return []
        if ctype == ERROR_STATUS:
            return self._answer(self.status)
        if ctype == READ_REGISTER:
            return self._answer(self._read(address, count))
        if ctype == WRITE_REGISTER:
            size = {0x08: 1, 0x10: 2, 0x20: 4}.get(fmt, 4)
            self._store(address, value.to_bytes(4, "little")[:size])
            return self._answer(WRITE_REGISTER_COMPLETE)
        if ctype == SKIP_DCD_HEADER:
            return self._answer(SKIP_DCD_COMPLETE)
        if ctype in (WRITE_FILE, WRITE_DCD):
            self.pending = {"address": address, "count": count, "received": 0, "buffer": bytearray(),
                            "refused": False, "dcd": ctype == WRITE_DCD}
            if count == 0 or (ctype == WRITE_FILE and not self._writable(address, count)):
                # Refused at once; the announced data are still taken and dropped.
                self.status = STATUS_BAD_ADDRESS
                self.pending["refused"] = True
                if count == 0:
                    self.pending = None
                return self._answer(self.status)
            return []
        # JUMP_ADDRESS: only to an image vector table.
        if not self._ivt_at(address):
            self.status = STATUS_JUMP_FAILED
            self.refused_jumps.append(address)
            return self._answer(self.status)
        self.jumped = address
        if self.on_jump is not None:
            self.on_jump(address)
        return self._answer()

    def data(self, chunk):
        if not self.awaiting_data():
            return []
        p = self.pending
        if self.faults["early_error"] and not p["refused"]:
            self.pending = None
            self.status = STATUS_WRITE_FAILED
            self.writes.append({"address": p["address"], "count": p["count"], "aborted": True})
            return self._answer(self.status)
        take = bytes(chunk[:p["count"] - p["received"]])
        p["received"] += len(take)
        if not p["refused"]:
            p["buffer"] += take
        if p["received"] < p["count"]:
            return []
        self.pending = None
        if p["refused"]:
            return []
        if p["dcd"]:
            self.status = WRITE_REGISTER_COMPLETE
            return self._answer(self.status)
        self._store(p["address"], p["buffer"])
        self.writes.append({"address": p["address"], "count": p["count"],
                            "crc32": zlib.crc32(p["buffer"]), "aborted": False})
        self.status = STATUS_WRITE_FAILED if self.faults["bad_status"] else WRITE_COMPLETE
        return self._answer(self.status)

    def tick_bytes(self):
        return b"\xa5" * 64 if self.faults["babble"] and not self.faults["silent"] else b""

    @staticmethod
    def _writable(address, count):
        return any(start <= address and address + count <= start + size for start, size in RAM_REGIONS)

    def _store(self, address, blob):
        for start, size in RAM_REGIONS:
            if start <= address and address + len(blob) <= start + size:
                self.memory[start][address - start:address - start + len(blob)] = blob

    def _ivt_at(self, address):
        head = self._read(address, 8)
        return (len(head) == 8 and head[0] == IVT_TAG and int.from_bytes(head[1:3], "big") == IVT_LENGTH
                and head[3] & 0xF0 == 0x40 and int.from_bytes(head[4:8], "little") != 0)

    def _read(self, address, count):
        out = bytearray()
        for offset in range(0, max(count, 0), 4):
            out += word(self._word_at(address + offset))
        return bytes(out[:count])

    def _word_at(self, address):
        if address in self.fuses:
            return self.fuses[address]
        for start, blob in self.memory.items():
            if start <= address and address + 4 <= start + len(blob):
                return struct.unpack_from("<I", blob, address - start)[0]
        return 0


class UartFraming:
    """The ROM's UART at 115200 baud: a byte stream without report IDs."""

    line_rate = 115200

    def __init__(self, rom):
        self.rom = rom
        self.buffer = bytearray()

    def feed(self, data):
        out = bytearray()
        data = bytes(data)
        while data:
            if self.rom.awaiting_data():
                need = self.rom.pending["count"] - self.rom.pending["received"]
                out += self._wire(self.rom.data(data[:need]))
                data = data[need:]
                continue
            take = 16 - len(self.buffer)
            self.buffer += data[:take]
            data = data[take:]
            if len(self.buffer) == 16:
                cmd, self.buffer = bytes(self.buffer), bytearray()
                out += self._wire(self.rom.command(cmd))
        return bytes(out)

    def tick(self):
        return self.rom.tick_bytes()

    @staticmethod
    def _wire(replies):
        return b"".join(payload for _kind, payload in replies)


class HidFraming:
    """The ROM's HID interface: reports with their IDs."""

    def __init__(self, rom):
        self.rom = rom

    def report(self, data):
        data = bytes(data)
        if not data:
            return []
        if data[0] == 1:
            replies = self.rom.command(data[1:17])
        elif data[0] == 2:
            replies = self.rom.data(data[1:])
        else:
            replies = []
        return self.reports(replies)

    @staticmethod
    def reports(replies):
        out = []
        for kind, payload in replies:
            if kind == "hab":
                out.append(b"\x03" + payload[:4])
                continue
            for i in range(0, max(len(payload), 1), 64):
                piece = payload[i:i + 64]
                out.append(b"\x04" + piece + b"\0" * (64 - len(piece)))
        return out


class HidRomModel:
    """Device model for the USB test double: the ROM behind a HID interface."""

    def __init__(self, rom=None):
        self.rom = rom or SdpRom()
        self.framing = HidFraming(self.rom)
        self.port = None

    def attach(self, port):
        self.port = port

    def on_out(self, data):
        for report in self.framing.report(data):
            self.port.send(report)

    def on_link(self, event):
        pass
