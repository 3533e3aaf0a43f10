"""Simulated ISP boot loader of an NXP LPC17xx on a byte stream.

Transport-agnostic: ``feed(bytes) -> bytes`` takes what the host sent and
returns the chip's answer; ``tick() -> bytes`` gives output that comes later
(the answer to an erase or a copy, which take time) and unrequested output.

What NXP publishes for the LPC17xx ISP (user manual, UART ISP chapter) and
this model follows:

* Entry: after a reset the boot code runs the user code when the vector
  table is valid (the words at 0x00 to 0x1C add up to 0, the word at 0x1C
  holding the checksum) and enters ISP otherwise, or when the ISP pin is
  held low during the reset.
* Autobaud: the host sends "?"; the chip measures the character, locks its
  UART to that rate and answers "Synchronized\\r\\n". The host sends
  "Synchronized\\r\\n" and gets "OK\\r\\n", then the crystal frequency in kHz
  and gets "OK\\r\\n". The rate then changes only with the B command, which
  answers at the old rate and switches after the answer; bytes at any other
  rate are garbage to the chip (modelled by the pseudo-terminal port, which
  reads ``line_rate``).
* Echo: every received character is echoed while echo is on (A command).
* Commands end in CR LF and are answered by a return code line; ESC aborts
  the command in progress and the chip waits for a new one.
* W (RAM write): uuencoded lines of 45 bytes with a decimal checksum line
  after every 20 lines and after the last, answered by OK or RESEND. R
  (read) mirrors it. U unlocks E, C and G. P prepares sectors, E erases them
  (about 100 ms), C copies RAM to flash (about 1 ms per 256-byte page) and
  each copy or erase consumes the prepare; programming can only clear bits.
  M compares two ranges (COMPARE_ERROR with the offset of the first
  difference), I blank-checks sectors (SECTOR_NOT_BLANK with the offset and
  contents of the first word that is not blank), J gives the part ID, K the
  boot code version, N the device serial number, G starts code.
* Parts: the part ID, flash size, sector count and RAM of a chosen part
  (``PARTS``); commands beyond the part's sectors, flash or RAM are refused.

Faults (``faults`` dict): ``silent`` (answers nothing), ``babble`` (answers
nothing but endless text without a line end), ``resend`` (n: answer the next
n write checksums with RESEND), ``bad_read_checksum`` (n: send a wrong
checksum for the next n read rounds), ``refuse_crystal`` (answers the crystal
value with something other than OK), ``cut_after_copies`` (n: the power fails
right after the n-th successful copy; the chip is dead until the next reset).
"""

import time
import zlib

CMD_SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR = 0, 1, 2, 3
SRC_ADDR_NOT_MAPPED, DST_ADDR_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR = 4, 5, 6, 7
SECTOR_NOT_BLANK, SECTOR_NOT_PREPARED, COMPARE_ERROR, BUSY = 8, 9, 10, 11
PARAM_ERROR, ADDR_ERROR, ADDR_NOT_MAPPED, CMD_LOCKED, INVALID_CODE = 12, 13, 14, 15, 16
INVALID_BAUD_RATE, INVALID_STOP_BIT = 17, 18

UNLOCK_CODE = 23130
COPY_SIZES = (256, 512, 1024, 4096)
ISP_BAUD_RATES = (9600, 19200, 38400, 57600, 115200, 230400)
LINE_BYTES = 45
LINES_PER_CHECKSUM = 20
ESC = 0x1B
ERASE_S = 0.100          # sector or consecutive sectors
PAGE_PROGRAM_S = 0.001   # per 256 bytes

KB = 1024
# name: (part ID, flash bytes, local SRAM bytes, AHB SRAM bytes)
PARTS = {
    "LPC1769": (0x26113F37, 512 * KB, 32 * KB, 32 * KB),
    "LPC1768": (0x26013F37, 512 * KB, 32 * KB, 32 * KB),
    "LPC1766": (0x26013F33, 256 * KB, 32 * KB, 32 * KB),
    "LPC1764": (0x26011922, 128 * KB, 16 * KB, 16 * KB),
}
LPC1768_PART_ID = PARTS["LPC1768"][0]


def all_sectors():
    """(start, size, number) of the LPC17xx flash sectors: 16 of 4 KB, then 32 KB."""
    table = [(n * 0x1000, 0x1000, n) for n in range(16)]
    table += [(0x10000 + (n - 16) * 0x8000, 0x8000, n) for n in range(16, 30)]
    return table


SECTORS = all_sectors()


def sector_of(address, sectors=SECTORS):
    for start, size, number in sectors:
        if start <= address < start + size:
            return number
    return None


def vector_table_valid(flash):
    """The boot rule: the first eight words add up to 0 (mod 2^32)."""
    total = sum(int.from_bytes(flash[i:i + 4], "little") for i in range(0, 32, 4))
    return total & 0xFFFFFFFF == 0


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
                 part="LPC1768", part_id=None, boot_version=(4, 1)):
        if part not in PARTS:
            raise ValueError("unknown part %r (known: %s)" % (part, ", ".join(sorted(PARTS))))
        self.part = part
        known_id, self.flash_size, local, ahb = PARTS[part]
        self.part_id = known_id if part_id is None else part_id
        self.sectors = [s for s in SECTORS if s[0] + s[1] <= self.flash_size]
        self.ram_regions = ((0x10000000, local), (0x2007C000, ahb))
        self.serial_number = tuple(serial_number)
        self.boot_version = tuple(boot_version)
        self.flash = bytearray(b"\xff" * self.flash_size)
        self.faults = {"silent": False, "babble": False, "resend": 0,
                       "bad_read_checksum": 0, "refuse_crystal": False, "cut_after_copies": 0}
        # Set by the port before each feed: the rate the host's end of the line is at.
        self.host_rate = None
        # True when erases and copies take their time (the port's clock); a
        # direct caller of feed gets every answer at once.
        self.timed = False
        self.resets = 0
        self.power_on(isp_pin=True)

    # --- state -------------------------------------------------------------

    def power_on(self, isp_pin=True):
        """A reset: RAM cleared, flash kept; ISP unless a valid vector table runs."""
        self.resets += 1
        self.ram = {start: bytearray(size) for start, size in self.ram_regions}
        self.mode = "autobaud" if isp_pin or not vector_table_valid(self.flash) else "running"
        self.line_rate = None
        self._next_rate = None
        self.line = bytearray()
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.crystal = None
        self.baud = None
        self.go_address = None
        self.commands = []
        self.copies = []
        self.erases = []
        self.writes = []
        self.reads = []
        self.transfer = None
        self._in = bytearray()
        self._busy_until = 0.0
        self._held = bytearray()

    def state(self):
        blank = [n for start, size, n in self.sectors
                 if self.flash[start:start + size] == b"\xff" * size]
        return {
            "mode": self.mode, "synchronized": self.mode not in ("autobaud", "sync", "crystal", "running", "off"),
            "part": self.part, "part_id": self.part_id, "flash_size": self.flash_size,
            "echo": self.echo, "unlocked": self.unlocked, "prepared": sorted(self.prepared),
            "crystal": self.crystal, "baud": self.baud, "line_rate": self.line_rate, "go": self.go_address,
            "commands": list(self.commands), "copies": list(self.copies), "erases": list(self.erases),
            "writes": list(self.writes), "reads": list(self.reads), "resets": self.resets,
            "blank_sectors": blank, "flash_crc32": zlib.crc32(self.flash),
            "vector_table_valid": vector_table_valid(self.flash), "faults": dict(self.faults),
        }

    def _ram_slice(self, address, count):
        for start, size in self.ram_regions:
            if start <= address and address + count <= start + size:
                return self.ram[start], address - start
        return None, None

    def read_memory(self, address, count):
        if 0 <= address and address + count <= self.flash_size:
            return bytes(self.flash[address:address + count])
        region, offset = self._ram_slice(address, count)
        if region is None:
            return None
        return bytes(region[offset:offset + count])

    # --- byte stream -------------------------------------------------------

    @property
    def busy(self):
        return self._busy_until > 0

    def tick(self):
        out = bytearray()
        if self._next_rate is not None:     # B: the answer went out at the old rate
            self.line_rate, self._next_rate = self._next_rate, None
        if self._busy_until and time.monotonic() >= self._busy_until:
            self._busy_until = 0.0
            out += self._held
            self._held.clear()
            out += self._process()
        if self.faults["babble"] and not self.faults["silent"]:
            out += b"x" * 64
        return bytes(out)

    def feed(self, data):
        if self.faults["silent"] or self.faults["babble"] or self.mode in ("running", "off"):
            return b""
        self._in += data
        return self._process()

    def _process(self):
        out = bytearray()
        while self._in and not self._busy_until and self.mode not in ("running", "off"):
            byte = self._in.pop(0)
            if self.mode == "autobaud":
                if byte == ord("?"):
                    self.line_rate = self.host_rate
                    out += b"Synchronized\r\n"
                    self.mode = "sync"
                continue
            if byte == ESC and self.mode not in ("sync", "crystal"):
                # Aborts whatever was going on; the chip waits for a new command.
                self.line.clear()
                self.transfer = None
                self.mode = "command"
                continue
            if self.echo:
                out.append(byte)
            if byte == ord("\n"):
                text = self.line.decode("latin-1").rstrip("\r")
                self.line.clear()
                reply = self._line(text)
                if self._busy_until:
                    self._held += reply
                else:
                    out += reply
            elif len(self.line) < 4096:
                self.line.append(byte)
        return bytes(out)

    def _work(self, seconds):
        """The chip is busy for a while: its answer and everything after wait."""
        if self.timed:
            self._busy_until = time.monotonic() + seconds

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
        self.line_rate = None
        return b""

    def _crystal(self, text):
        if text.isdigit() and not self.faults["refuse_crystal"]:
            self.crystal = int(text)
            self.mode = "command"
            return b"OK\r\n"
        self.mode = "autobaud"
        self.line_rate = None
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
                   "K": (0, self._version), "N": (0, self._serial), "M": (3, self._compare),
                   "I": (2, self._blank_check)}.get(op)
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
        if rate not in ISP_BAUD_RATES:
            return self._code(INVALID_BAUD_RATE)
        if stop not in (1, 2):
            return self._code(INVALID_STOP_BIT)
        self.baud = rate
        self._next_rate = rate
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
        return 0 <= first <= last < len(self.sectors)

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
        for start, size, number in self.sectors[first:last + 1]:
            self.flash[start:start + size] = b"\xff" * size
        self.prepared.clear()
        self.erases.append([first, last])
        self._work(ERASE_S)
        return self._code(CMD_SUCCESS)

    def _blank_check(self, first, last):
        if not self._sector_range(first, last):
            return self._code(INVALID_SECTOR)
        start = self.sectors[first][0]
        end = self.sectors[last][0] + self.sectors[last][1]
        for offset in range(start, end, 4):
            word = self.flash[offset:offset + 4]
            if word != b"\xff\xff\xff\xff":
                return self._code(SECTOR_NOT_BLANK, offset, int.from_bytes(word, "little"))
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
        if dst + count > self.flash_size:
            return self._code(DST_ADDR_NOT_MAPPED)
        touched = {sector_of(dst, self.sectors), sector_of(dst + count - 1, self.sectors)}
        if not touched <= self.prepared:
            return self._code(SECTOR_NOT_PREPARED)
        for i in range(count):
            self.flash[dst + i] &= region[offset + i]
        self.prepared.clear()
        self.copies.append(dst)
        self._work(PAGE_PROGRAM_S * count / 256)
        if self.faults["cut_after_copies"] > 0:
            self.faults["cut_after_copies"] -= 1
            if self.faults["cut_after_copies"] == 0:
                # The power fails: no answer, nothing more until the next reset.
                self.mode = "off"
                self._busy_until = 0.0
                return b""
        return self._code(CMD_SUCCESS)

    def _compare(self, first, second, count):
        if first % 4 or second % 4:
            return self._code(ADDR_ERROR)
        if count <= 0 or count % 4:
            return self._code(COUNT_ERROR)
        a, b = self.read_memory(first, count), self.read_memory(second, count)
        if a is None or b is None:
            return self._code(ADDR_NOT_MAPPED)
        for offset in range(0, count, 4):
            if a[offset:offset + 4] != b[offset:offset + 4]:
                return self._code(COMPARE_ERROR, offset)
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
        if flash_ok and 0 <= address and address + count <= self.flash_size:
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
