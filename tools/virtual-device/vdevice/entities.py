"""UEI entities of a simulated device: option tables and the request handler."""

from . import wire

GET, SET = 1, 2


class Option:
    """One value of an entity: width 8, 16, 32, "bytes" or "call"."""

    def __init__(self, width, get=None, set=None, signed=False, streamable=False, set_width=None):
        self.width = width
        self.set_width = set_width if set_width is not None else width
        self.get = get
        self.set = set
        self.signed = signed
        self.streamable = streamable

    def access(self):
        return (GET if self.get else 0) | (SET if self.set else 0)


class Entity:
    def __init__(self, command, count, options):
        self.command = command
        self.count = count
        self.options = options

    def has_uei(self, option, index, flags):
        """0 when the entity offers the UEI, otherwise the error code."""
        if index >= self.count:
            return wire.ERR_INDEX_RANGE
        opt = self.options.get(option)
        if opt is None:
            return wire.ERR_INVALID_OPTION
        if flags == 0x40 and not opt.get or flags == 0x80 and not opt.set:
            return wire.ERR_MODE
        return 0


def value_bytes(width, value):
    if width == 8:
        return bytes((value & 0xFF,))
    if width == 16:
        return wire.be16(value & 0xFFFF)
    return wire.be32(value & 0xFFFFFFFF)


def stream_type(width):
    return {8: 1, 16: 2, 32: 3}[width]


class UEIHandler:
    """Answers UEI get and set requests for a device's entities.

    Byte strings arrive as runs of packets with a trailing sequence byte; they
    are assembled per link and entity value and applied when the last packet
    (continuation bit clear) arrives.
    """

    def __init__(self, device):
        self.device = device
        self.assembly = {}

    def handle(self, session, data, entity):
        device = self.device
        if len(data) < 3:
            return
        command, option_byte, specifier = data[0], data[1], data[2]
        operation = option_byte & 0xC0
        option = option_byte & 0x3F
        index = specifier & 0x1F
        if operation == wire.OP_GET:
            reply_option = option
        elif operation == wire.OP_SET:
            reply_option = option | wire.OP_SET_REPLY
        else:
            device.note("ignored UEI with operation bits %02X" % operation)
            return

        def error(code):
            device.reply(session, bytes((command, reply_option, index | wire.SPEC_ERROR, code)))

        if not specifier & wire.SPEC_HOST:
            device.note("request without the host flag in its specifier: %s" % bytes(data).hex())
            return error(wire.ERR_PACKET)
        if entity is None:
            return error(wire.ERR_INVALID_ENTITY)
        if index >= entity.count:
            return error(wire.ERR_INDEX_RANGE)
        opt = entity.options.get(option)
        if opt is None:
            return error(wire.ERR_INVALID_OPTION)
        header = bytes((command, reply_option, index))
        if operation == wire.OP_GET:
            if not opt.get or opt.width == "call":
                return error(wire.ERR_MODE)
            value = opt.get(session, index)
            if opt.width == "bytes":
                chunk = min(24, session.max_data - 4)
                for packet in wire.byte_sequence(header, bytes(value), chunk):
                    device.reply(session, packet)
            else:
                device.reply(session, header + value_bytes(opt.width, value))
            return
        if not opt.set:
            return error(wire.ERR_MODE)
        width = opt.set_width
        if width == "bytes":
            return self._bytes_part(session, data, opt, index, header, error)
        expected = {8: 4, 16: 5, 32: 7, "call": 3}[width]
        if len(data) < expected:
            return error(wire.ERR_SHORT_COMMAND)
        if len(data) > expected:
            return error(wire.ERR_SIZE)
        if width == "call":
            value = None
        elif width == 8:
            value = data[3]
        elif width == 16:
            value = wire.get_be16(data, 3)
        else:
            value = wire.get_be32(data, 3)
        code = opt.set(session, index, value) or 0
        if code:
            return error(code)
        device.reply(session, header)

    def _bytes_part(self, session, data, opt, index, header, error):
        key = (session.id, data[0], data[1] & 0x3F, index)
        if len(data) < 4:
            self.assembly.pop(key, None)
            return error(wire.ERR_SHORT_COMMAND)
        sequence = data[-1]
        number = sequence & 0x7F
        payload = data[3:-1]
        run = self.assembly.get(key)
        # Numbers count modulo 128: a 0 that a run expects after 127 continues
        # it; any other 0 starts a new run.
        if number == 0 and (run is None or run[1] != 0):
            run = self.assembly[key] = [bytearray(), 0]
        if run is None or run[1] != number:
            self.assembly.pop(key, None)
            return error(wire.ERR_PACKET)
        run[0] += payload
        run[1] = (number + 1) & 0x7F
        if sequence & 0x80:
            return
        del self.assembly[key]
        code = opt.set(session, index, bytes(run[0])) or 0
        if code:
            return error(code)
        self.device.reply(session, header)

    def forget(self, session):
        for key in [k for k in self.assembly if k[0] == session.id]:
            del self.assembly[key]
