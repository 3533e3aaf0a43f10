"""Packet wire format: raw packets, UEI payloads, COBS frames with CRC-8."""

# Result codes a device puts in error replies.
ERR_NONE = 0
ERR_PARAM = 2
ERR_NOT_FOUND = 3
ERR_BUSY = 5
ERR_IO = 6
ERR_MODE = 7
ERR_RANGE = 13
ERR_SIZE = 14
ERR_PACKET = 24
ERR_INDEX_RANGE = 26
ERR_SHORT_COMMAND = 27
ERR_INVALID_ENTITY = 28
ERR_INVALID_OPTION = 29
ERR_MEDIA = 31
ERR_UNIMPLEMENTED = 21

ADDR_MODULE_QUERY = 0xAD
ADDR_FORCE_ROUTE = 0xAF

MAX_DATA = 28          # data bytes of one packet
MAX_DATA_FRAMED = 27   # largest packet a COBS frame carries to the host

OP_VALUE = 0x00
OP_GET = 0x40
OP_SET = 0x80
OP_SET_REPLY = 0xC0

SPEC_HOST = 0x20
SPEC_STREAM = 0x40
SPEC_ERROR = 0x80


def be16(value):
    return bytes(((value >> 8) & 0xFF, value & 0xFF))


def be32(value):
    value &= 0xFFFFFFFF
    return bytes(((value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF))


def get_be16(data, offset=0):
    return (data[offset] << 8) | data[offset + 1]


def get_be32(data, offset=0):
    return (data[offset] << 24) | (data[offset + 1] << 16) | (data[offset + 2] << 8) | data[offset + 3]


def raw_packet(address, data):
    """Wire bytes of one packet: address, length, data."""
    if len(data) > MAX_DATA:
        raise ValueError("packet data longer than %d bytes" % MAX_DATA)
    return bytes((address, len(data))) + bytes(data)


def byte_sequence(header, payload, chunk=24):
    """Data bytes of the packets that carry a byte string after a 3-byte UEI header."""
    packets = []
    count = 0
    offset = 0
    while True:
        part = payload[offset:offset + chunk]
        offset += len(part)
        more = offset < len(payload)
        packets.append(bytes(header) + part + bytes(((count & 0x7F) | (0x80 if more else 0),)))
        count += 1
        if not more:
            return packets


class RawParser:
    """Assembles host-to-device packets from an unframed byte stream.

    A byte that cannot start a packet (0, or an odd address other than the two
    special ones) is skipped, and so is a length byte above 28: the parser
    hunts for the next plausible packet start, as a device does after noise.
    """

    def __init__(self):
        self.buffer = bytearray()
        self.skipped = 0

    def feed(self, data):
        packets = []
        buffer = self.buffer
        index, end = 0, len(data)
        while index < end:
            if not buffer and end - index >= 2:
                # Whole packets at once: the usual case, a transfer of packets
                # back to back (the byte-wise path below takes the rest).
                address, length = data[index], data[index + 1]
                if (address and (not address & 1 or address in (ADDR_MODULE_QUERY, ADDR_FORCE_ROUTE))
                        and length <= MAX_DATA and index + 2 + length <= end):
                    packets.append((address, bytes(data[index + 2:index + 2 + length])))
                    index += 2 + length
                    continue
            byte = data[index]
            index += 1
            if not buffer:
                if byte == 0 or (byte & 1 and byte not in (ADDR_MODULE_QUERY, ADDR_FORCE_ROUTE)):
                    self.skipped += 1
                    continue
                self.buffer.append(byte)
                continue
            if len(self.buffer) == 1 and byte > MAX_DATA:
                self.skipped += 2
                self.buffer.clear()
                continue
            self.buffer.append(byte)
            if len(self.buffer) == self.buffer[1] + 2:
                packets.append((self.buffer[0], bytes(self.buffer[2:])))
                self.buffer.clear()
        return packets


def _crc8_table():
    table = []
    for index in range(256):
        crc = index
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC8_TABLE = _crc8_table()


def crc8(data, crc=0):
    """CRC-8/MAXIM (reflected polynomial 0x31, initial 0, no final XOR)."""
    for byte in data:
        crc = CRC8_TABLE[crc ^ byte]
    return crc


def cobs_encode(data):
    out = bytearray()
    block = bytearray()
    for byte in data:
        if byte == 0:
            out.append(len(block) + 1)
            out += block
            block.clear()
        else:
            block.append(byte)
            if len(block) == 254:
                out.append(255)
                out += block
                block.clear()
    out.append(len(block) + 1)
    out += block
    return bytes(out)


def cobs_decode(data):
    """Decoded bytes, or None when a code byte points past the end or is 0."""
    out = bytearray()
    index = 0
    while index < len(data):
        code = data[index]
        if code == 0 or index + code > len(data):
            return None
        out += data[index + 1:index + code]
        index += code
        if code < 255 and index < len(data):
            out.append(0)
    return bytes(out)


def cobs_frame(address, data):
    """A packet as a CRC-protected COBS frame followed by its 0x00 delimiter."""
    body = raw_packet(address, data)
    return cobs_encode(body + bytes((crc8(body),))) + b"\x00"


class CobsParser:
    """Receives COBS frames; yields the packets of frames whose CRC and length agree."""

    MAX_ENCODED = 64

    def __init__(self):
        self.buffer = bytearray()
        self.bad_frames = 0
        self.skipped = 0

    def feed(self, data):
        packets = []
        for byte in data:
            if byte != 0:
                if len(self.buffer) < self.MAX_ENCODED:
                    self.buffer.append(byte)
                continue
            if not self.buffer:
                continue
            decoded = cobs_decode(bytes(self.buffer))
            self.buffer.clear()
            if (decoded is None or len(decoded) < 3 or len(decoded) != decoded[1] + 3
                    or crc8(decoded[:-1]) != decoded[-1] or decoded[0] == 0):
                self.bad_frames += 1
                continue
            packets.append((decoded[0], bytes(decoded[2:-1])))
        return packets
