"""Simulated ISP boot loader of an NXP LPC17xx (512 KB flash) on a byte stream.

Transport-agnostic: ``feed(bytes) -> bytes`` takes what the host sent and
returns the chip's answer; ``tick() -> bytes`` gives unrequested output.

Protocol as NXP publishes it: autobaud with "?" / "Synchronized" / crystal
value in kHz; then text commands ending in CR LF, every received character
echoed while echo is on, each command answered by its return code on a line
of its own. RAM transfers are uuencoded lines (45 bytes a line) with a
decimal checksum line after every 20 lines and after the last one, answered
by OK or RESEND. Flash is a model with the real sector table: erased bytes are
0xFF, programming can only clear bits, copy and erase need a prior prepare of
every sector they touch (and an unlock), and each copy or erase consumes the
prepare.

Faults (``faults`` dict): ``silent`` (answers nothing), ``babble`` (answers
nothing but endless text without a line end), ``resend`` (n: answer the next n write
checksums with RESEND), ``bad_read_checksum`` (n: send a wrong checksum for
the next n read rounds), ``refuse_crystal`` (answers the crystal value with
something other than OK).
"""

import zlib

CMD_SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR = 0, 1, 2, 3
SRC_ADDR_NOT_MAPPED, DST_ADDR_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR = 4, 5, 6, 7
SECTOR_NOT_BLANK, SECTOR_NOT_PREPARED, COMPARE_ERROR, BUSY = 8, 9, 10, 11
PARAM_ERROR, ADDR_ERROR, ADDR_NOT_MAPPED, CMD_LOCKED, INVALID_CODE = 12, 13, 14, 15, 16
INVALID_BAUD_RATE, INVALID_STOP_BIT = 17, 18

UNLOCK_CODE = 23130
FLASH_SIZE = 0x80000
RAM_REGIONS = ((0x10000000, 0x8000), (0x2007C000, 0x8000))
COPY_SIZES = (256, 512, 1024, 4096)
BAUD_RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
LINE_BYTES = 45
LINES_PER_CHECKSUM = 20
LPC1768_PART_ID = 0x26013F37


def sectors():
    """(start, size, number) of the 30 flash sectors."""
    table = [(n * 0x1000, 0x1000, n) for n in range(16)]
    table += [(0x10000 + (n - 16) * 0x8000, 0x8000, n) for n in range(16, 30)]
    return table


SECTORS = sectors()


def sector_of(address):
    for start, size, number in SECTORS:
        if start <= address < start + size:
            return number
    return None


def uuencode_line(data):
    out = [chr(32 + len(data) if data else 96)]
    padded = bytes(data) + b"\0" * (-len(data) % 3)
    for i in range(0, len(padded), 3):
        group = int.from_bytes(padded[i:i + 3], "big")
        for shift in (18, 12, 6, 0):
            value = (group >> shift) & 0x3F
            out.append(chr(value + 32) if value else "`")
    return "".join(out)


def uudecode_line(line):
    """Bytes of one line, or None when the line is malformed."""
    if not line:
        return None
    count = (ord(line[0]) - 32) & 0x3F
    body = line[1:]
    if len(body) < (count + 2) // 3 * 4:
        return None
    out = bytearray()
    for i in range(0, (count + 2) // 3 * 4, 4):
        group = 0
        for ch in body[i:i + 4]:
            group = (group << 6) | ((ord(ch) - 32) & 0x3F)
        out += group.to_bytes(3, "big")
    return bytes(out[:count])


class LpcIsp:
    def __init__(self, serial_number=(0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978),
                 part_id=LPC1768_PART_ID, boot_version=(4, 1)):
        self.serial_number = tuple(serial_number)
        self.part_id = part_id
        self.boot_version = tuple(boot_version)
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.faults = {"silent": False, "babble": False, "resend": 0,
                       "bad_read_checksum": 0, "refuse_crystal": False}
        self.power_on()

    # --- state -------------------------------------------------------------

    def power_on(self):
        """A reset: back to autobaud, echo on, locked; RAM cleared, flash kept."""
        self.ram = {start: bytearray(size) for start, size in RAM_REGIONS}
        self.mode = "autobaud"
        self.line = bytearray()
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.crystal = None
        self.baud = None
        self.go_address = None
        self.commands = []
        self.writes = []
        self.reads = []
        self.transfer = None

    def state(self):
        blank = [n for start, size, n in SECTORS
                 if self.flash[start:start + size] == b"\xff" * size]
        return {
            "mode": self.mode, "synchronized": self.mode not in ("autobaud", "sync", "crystal"),
            "echo": self.echo, "unlocked": self.unlocked, "prepared": sorted(self.prepared),
            "crystal": self.crystal, "baud": self.baud, "go": self.go_address,
            "commands": list(self.commands), "writes": list(self.writes), "reads": list(self.reads),
            "blank_sectors": blank, "flash_crc32": zlib.crc32(self.flash),
            "faults": dict(self.faults),
        }

    def _ram_slice(self, address, count):
        for start, size in RAM_REGIONS:
            if start <= address and address + count <= start + size:
                return self.ram[start], address - start
        return None, None

    def read_memory(self, address, count):
        if 0 <= address and address + count <= FLASH_SIZE:
            return bytes(self.flash[address:address + count])
        region, offset = self._ram_slice(address, count)
        if region is None:
            return None
        return bytes(region[offset:offset + count])

    # --- byte stream -------------------------------------------------------

    def tick(self):
        if self.faults["babble"] and not self.faults["silent"]:
            return b"x" * 64
        return b""

    def feed(self, data):
        if self.faults["silent"] or self.faults["babble"]:
            return b""
        out = bytearray()
        for byte in data:
            if self.mode == "running":
                continue
            if self.mode == "autobaud":
                if byte == ord("?"):
                    out += b"Synchronized\r\n"
                    self.mode = "sync"
                continue
            if self.echo:
                out.append(byte)
            if byte == ord("\n"):
                text = self.line.decode("latin-1").rstrip("\r")
                self.line.clear()
                out += self._line(text)
            elif len(self.line) < 4096:
                self.line.append(byte)
        return bytes(out)

    def _line(self, text):
        handler = {"sync": self._sync_word, "crystal": self._crystal, "command": self._command,
                   "write_data": self._write_data, "write_checksum": self._write_checksum,
                   "read_ack": self._read_ack}[self.mode]
        return handler(text)

    # --- synchronisation ---------------------------------------------------

    def _sync_word(self, text):
        if text == "Synchronized":
            self.mode = "crystal"
            return b"OK\r\n"
        self.mode = "autobaud"
        return b""

    def _crystal(self, text):
        if text.isdigit() and not self.faults["refuse_crystal"]:
            self.crystal = int(text)
            self.mode = "command"
            return b"OK\r\n"
        self.mode = "autobaud"
        return b"ERROR\r\n" if self.faults["refuse_crystal"] else b""

    # --- commands ----------------------------------------------------------

    def _command(self, text):
        words = text.split()
        if not words:
            return b""
        self.commands.append(text)
        op, raw = words[0], words[1:]
        if op == "G":
            return self._go(raw)
        try:
            args = [int(w, 10) for w in raw]
        except ValueError:
            return self._code(PARAM_ERROR)
        handler = {"U": (1, self._unlock), "B": (2, self._baud), "A": (1, self._echo),
                   "W": (2, self._write), "R": (2, self._read), "P": (2, self._prepare),
                   "E": (2, self._erase), "C": (3, self._copy), "J": (0, self._part),
                   "K": (0, self._version), "N": (0, self._serial)}.get(op)
        if handler is None:
            return self._code(INVALID_COMMAND)
        count, fn = handler
        if len(args) != count:
            return self._code(PARAM_ERROR)
        return fn(*args)

    @staticmethod
    def _code(code, *lines):
        return ("%d\r\n" % code).encode() + b"".join(("%d\r\n" % v).encode() for v in lines)

    def _unlock(self, code):
        if code != UNLOCK_CODE:
            return self._code(INVALID_CODE)
        self.unlocked = True
        return self._code(CMD_SUCCESS)

    def _baud(self, rate, stop):
        if rate not in BAUD_RATES:
            return self._code(INVALID_BAUD_RATE)
        if stop not in (1, 2):
            return self._code(INVALID_STOP_BIT)
        self.baud = rate
        return self._code(CMD_SUCCESS)

    def _echo(self, on):
        if on not in (0, 1):
            return self._code(PARAM_ERROR)
        self.echo = bool(on)
        return self._code(CMD_SUCCESS)

    def _part(self):
        return self._code(CMD_SUCCESS, self.part_id)

    def _version(self):
        return self._code(CMD_SUCCESS, *self.boot_version)

    def _serial(self):
        return self._code(CMD_SUCCESS, *self.serial_number)

    def _sector_range(self, first, last):
        return 0 <= first <= last <= 29

    def _prepare(self, first, last):
        if not self._sector_range(first, last):
            return self._code(INVALID_SECTOR)
        self.prepared.update(range(first, last + 1))
        return self._code(CMD_SUCCESS)

    def _erase(self, first, last):
        if not self.unlocked:
            return self._code(CMD_LOCKED)
        if not self._sector_range(first, last):
            return self._code(INVALID_SECTOR)
        if not set(range(first, last + 1)) <= self.prepared:
            return self._code(SECTOR_NOT_PREPARED)
        for start, size, number in SECTORS[first:last + 1]:
            self.flash[start:start + size] = b"\xff" * size
        self.prepared.clear()
        return self._code(CMD_SUCCESS)

    def _copy(self, dst, src, count):
        if not self.unlocked:
            return self._code(CMD_LOCKED)
        if dst % 256:
            return self._code(DST_ADDR_ERROR)
        if src % 4:
            return self._code(SRC_ADDR_ERROR)
        if count not in COPY_SIZES:
            return self._code(COUNT_ERROR)
        region, offset = self._ram_slice(src, count)
        if region is None:
            return self._code(SRC_ADDR_NOT_MAPPED)
        if dst + count > FLASH_SIZE:
            return self._code(DST_ADDR_NOT_MAPPED)
        touched = {sector_of(dst), sector_of(dst + count - 1)}
        if not touched <= self.prepared:
            return self._code(SECTOR_NOT_PREPARED)
        for i in range(count):
            self.flash[dst + i] &= region[offset + i]
        self.prepared.clear()
        return self._code(CMD_SUCCESS)

    def _go(self, raw):
        if len(raw) != 2 or raw[1] not in ("T", "A"):
            return self._code(PARAM_ERROR)
        try:
            address = int(raw[0], 10)
        except ValueError:
            return self._code(PARAM_ERROR)
        if not self.unlocked:
            return self._code(CMD_LOCKED)
        self.go_address = address
        self.mode = "running"
        return self._code(CMD_SUCCESS)

    # --- RAM write -----------------------------------------------------------

    def _check_range(self, address, count, flash_ok):
        if address % 4:
            return ADDR_ERROR
        if count <= 0 or count % 4:
            return COUNT_ERROR
        if flash_ok and 0 <= address and address + count <= FLASH_SIZE:
            return CMD_SUCCESS
        region, _ = self._ram_slice(address, count)
        return CMD_SUCCESS if region is not None else ADDR_NOT_MAPPED

    def _write(self, address, count):
        code = self._check_range(address, count, flash_ok=False)
        if code:
            return self._code(code)
        record = {"address": address, "count": count, "lines": [], "checksums": 0,
                  "resends": 0, "done": False}
        self.writes.append(record)
        self.transfer = {"address": address, "count": count, "acked": 0,
                         "round": bytearray(), "lines": 0, "bad": False, "record": record}
        self.mode = "write_data"
        return self._code(CMD_SUCCESS)

    def _write_data(self, text):
        t = self.transfer
        expected = min(LINE_BYTES, t["count"] - t["acked"] - len(t["round"]))
        data = uudecode_line(text)
        if data is None or len(data) != expected:
            t["bad"] = True
            data = bytes(expected)
        t["round"] += data
        t["lines"] += 1
        t["record"]["lines"].append(len(data))
        if t["lines"] == LINES_PER_CHECKSUM or t["acked"] + len(t["round"]) >= t["count"]:
            self.mode = "write_checksum"
        return b""

    def _write_checksum(self, text):
        t = self.transfer
        t["record"]["checksums"] += 1
        good = text.isdigit() and int(text) == sum(t["round"]) and not t["bad"]
        if self.faults["resend"] > 0:
            self.faults["resend"] -= 1
            good = False
        if good:
            region, offset = self._ram_slice(t["address"], t["count"])
            start = offset + t["acked"]
            region[start:start + len(t["round"])] = t["round"]
            t["acked"] += len(t["round"])
        else:
            t["record"]["resends"] += 1
        t["round"], t["lines"], t["bad"] = bytearray(), 0, False
        if t["acked"] >= t["count"]:
            t["record"]["done"] = True
            self.transfer = None
            self.mode = "command"
        else:
            self.mode = "write_data"
        return b"OK\r\n" if good else b"RESEND\r\n"

    # --- read ----------------------------------------------------------------

    def _read(self, address, count):
        code = self._check_range(address, count, flash_ok=True)
        if code:
            return self._code(code)
        record = {"address": address, "count": count, "rounds": 0, "resends": 0, "done": False}
        self.reads.append(record)
        self.transfer = {"data": self.read_memory(address, count), "acked": 0, "record": record}
        self.mode = "read_ack"
        return self._code(CMD_SUCCESS) + self._read_round()

    def _read_round(self):
        t = self.transfer
        chunk = t["data"][t["acked"]:t["acked"] + LINE_BYTES * LINES_PER_CHECKSUM]
        t["size"] = len(chunk)
        t["record"]["rounds"] += 1
        out = bytearray()
        for i in range(0, len(chunk), LINE_BYTES):
            out += uuencode_line(chunk[i:i + LINE_BYTES]).encode() + b"\r\n"
        checksum = sum(chunk)
        if self.faults["bad_read_checksum"] > 0:
            self.faults["bad_read_checksum"] -= 1
            checksum += 1
        return bytes(out) + b"%d\r\n" % checksum

    def _read_ack(self, text):
        t = self.transfer
        if text == "OK":
            t["acked"] += t["size"]
            if t["acked"] >= len(t["data"]):
                t["record"]["done"] = True
                self.transfer = None
                self.mode = "command"
                return b""
            return self._read_round()
        if text == "RESEND":
            t["record"]["resends"] += 1
            return self._read_round()
        # Anything else ends the transfer.
        self.transfer = None
        self.mode = "command"
        return self._code(PARAM_ERROR)
