"""Raw-layout services: module information, echo, I2C bus, store slots, factory data, streams."""

from . import wire

CMD_STORE_SLOT = 4
CMD_I2C = 8
CMD_ECHO = 0x17
CMD_INFO = 0x49
CMD_FACTORY = 0x5E

FACTORY_FIRST = 0x40
FACTORY_WRITE = 0x10
FACTORY_CLOSE = 0x20
FACTORY_CHUNK = 26
I2C_MAX = 23


class Services:
    def __init__(self, device):
        self.device = device
        cfg = device.cfg
        self.handlers = {CMD_INFO: self.info, CMD_ECHO: self.echo, CMD_I2C: self.i2c,
                         CMD_STORE_SLOT: self.store_slot, CMD_FACTORY: self.factory_data}
        self.stores = [{"capacity": s["capacity"], "slots": [bytearray(s.get("data", {}).get(str(n), b""))
                                                             for n in range(s["slots"])]}
                       for s in cfg["stores"]]
        self.handles = {}
        self.factory = {int(k): bytes(v) for k, v in cfg["factory"].items()}
        self.factory_read = {}
        self.factory_write = None
        self.i2c_registers = bytearray(256)
        self.i2c_pointer = 0
        self.pullup = 0

    # -- 0x49 module information ---------------------------------------------
    def info(self, session, data):
        device = self.device
        if len(data) == 2 and data[1] == 0xFF:
            return device.reply(session, bytes((CMD_INFO, 0xFF)) + wire.be32(device.build))
        if len(data) < 3:
            return device.note("short information request %s" % data.hex())
        sub = data[1]
        if sub == 1 and len(data) == 6:
            command, option, index, flags = data[2:6]
            entity = device.entities.get(command)
            answer = wire.ERR_INVALID_ENTITY if entity is None else entity.has_uei(option, index, flags)
            return device.reply(session, bytes(data[:5]) + bytes((answer,)))
        if sub == 4 and len(data) == 3:
            return device.reply(session, bytes(data[:3]) + bytes((device.class_count(data[2]),)))
        if sub == 5 and len(data) == 4:
            count = device.class_count(data[2]) if data[3] == 0 else 0
            return device.reply(session, bytes(data[:4]) + bytes((count,)))
        if sub == 6 and len(data) == 4:
            return device.reply(session, bytes(data[:4]) + bytes((0,)))
        device.note("unknown information request %s" % data.hex())

    def echo(self, session, data):
        self.device.reply(session, data)

    # -- I2C bus (routers) ---------------------------------------------------
    def i2c(self, session, data):
        device = self.device
        if len(device.i2c_log) > 2000:
            del device.i2c_log[:1000]
        if len(data) < 4:
            return device.note("short I2C request %s" % data.hex())
        index = data[1]

        def answer(address, status, payload=b""):
            device.reply(session, bytes((CMD_I2C, index, address, len(payload), status)) + payload)

        if not device.cfg["i2c"]:
            return answer(data[2], 0x80 | wire.ERR_INVALID_ENTITY)
        if index != 0:
            return answer(data[2], 0x80 | wire.ERR_INDEX_RANGE)
        if len(data) == 4 and data[2] == 1:
            self.pullup = data[3]
            return answer(1, 0)
        if len(data) < 5:
            return answer(data[2], 0x80 | wire.ERR_SHORT_COMMAND)
        address, length = data[2], data[3]
        child = device.children.get(address & 0xFE)
        present = child is not None and child.up
        # A bus fault at one address (a device holding the clock low, lost
        # arbitration): the router answers with its error code for that address.
        bus_error = device.cfg["i2c_errors"].get(address & 0xFE)
        if bus_error:
            device.i2c_log.append({"op": "read" if address & 1 else "write", "address": address & 0xFE,
                                   "ack": False, "error": bus_error})
            return answer(address, 0x80 | bus_error)
        if address & 1:
            device.i2c_log.append({"op": "read", "address": address & 0xFE, "ack": present})
            if length > I2C_MAX:
                return answer(address, 0x80 | wire.ERR_SIZE)
            if not present:
                return answer(address, 0x80 | wire.ERR_IO)
            return answer(address, 0, child.services.bus_read(length))
        payload = bytes(data[5:])
        device.i2c_log.append({"op": "write", "address": address, "ack": present, "data": payload.hex()})
        if length != len(payload) or length > I2C_MAX:
            return answer(address, 0x80 | wire.ERR_SIZE)
        if not present:
            return answer(address, 0x80 | wire.ERR_IO)
        child.services.bus_write(payload)
        answer(address, 0)

    def bus_write(self, payload):
        """This device as a target on its router's bus: first byte selects a register."""
        if payload:
            self.i2c_pointer = payload[0]
            for offset, byte in enumerate(payload[1:]):
                self.i2c_registers[(self.i2c_pointer + offset) & 0xFF] = byte

    def bus_read(self, length):
        out = bytes(self.i2c_registers[(self.i2c_pointer + n) & 0xFF] for n in range(length))
        self.i2c_pointer = (self.i2c_pointer + length) & 0xFF
        return out

    # -- store slots -----------------------------------------------------------
    def store_slot(self, session, data):
        device = self.device
        if len(data) < 3:
            return device.note("short slot request %s" % data.hex())
        sub = data[1]
        if 1 <= sub <= 4:
            if len(data) != 4:
                return device.reply(session, bytes((4, sub | 0x80, data[2], 0, wire.ERR_SHORT_COMMAND)))
            return self._slot_request(session, sub, data[2], data[3])
        if 6 <= sub <= 8:
            return self._handle_request(session, sub, data[2], bytes(data[3:]))
        device.reply(session, bytes((4, sub | 0x80, data[2], wire.ERR_UNIMPLEMENTED)))

    def _slot(self, store, slot):
        if store >= len(self.stores) or slot >= len(self.stores[store]["slots"]):
            return None
        return self.stores[store]

    def _slot_request(self, session, sub, store, slot):
        device = self.device
        entry = self._slot(store, slot)
        head = bytes((4, sub, store, slot))

        def error(code):
            device.reply(session, bytes((4, sub | 0x80, store, slot, code)))

        if entry is None:
            return error(wire.ERR_INDEX_RANGE)
        if sub == 1:
            return device.reply(session, head + wire.be16(entry["capacity"]))
        if sub == 2:
            return device.reply(session, head + wire.be16(len(entry["slots"][slot])))
        if any(h["store"] == store and h["slot"] == slot for h in self.handles.values()):
            return error(wire.ERR_BUSY)
        handle = next((h for h in range(255) if h not in self.handles), None)
        if handle is None:
            return error(wire.ERR_BUSY)
        self.handles[handle] = {"store": store, "slot": slot, "write": sub == 4, "pos": 0,
                                "buffer": bytearray()}
        device.reply(session, head + bytes((handle,)))

    def _handle_request(self, session, sub, handle, payload):
        device = self.device
        info = self.handles.get(handle)

        def error(code):
            device.reply(session, bytes((4, sub | 0x80, handle, code)))

        if info is None:
            return error(wire.ERR_PARAM)
        entry = self.stores[info["store"]]
        data = entry["slots"][info["slot"]]
        if sub == 6:
            if info["write"]:
                return error(wire.ERR_MODE)
            part = bytes(data[info["pos"]:info["pos"] + session.max_data - 3])
            info["pos"] += len(part)
            return device.reply(session, bytes((4, 6, handle)) + part)
        if sub == 7:
            if not info["write"]:
                return error(wire.ERR_MODE)
            if len(info["buffer"]) + len(payload) > entry["capacity"]:
                return error(wire.ERR_SIZE)
            info["buffer"] += payload
            return device.reply(session, bytes((4, 7, handle, sum(payload) & 0xFF)))
        del self.handles[handle]
        if info["write"]:
            entry["slots"][info["slot"]] = info["buffer"]
        device.reply(session, bytes((4, 8, handle, 0)))

    def describe_slots(self):
        return [[bytes(slot).hex() for slot in store["slots"]] for store in self.stores]

    # -- factory data ------------------------------------------------------------
    def factory_data(self, session, data):
        device = self.device
        if len(data) < 2:
            return device.note("short factory request %s" % data.hex())
        flags = data[1]
        item = flags & 0x0F
        if flags == FACTORY_CLOSE:
            if len(data) != 4:
                return device.reply(session, bytes((CMD_FACTORY, 0x80, wire.ERR_SHORT_COMMAND)))
            count = wire.get_be16(data, 2)
            writing, self.factory_write = self.factory_write, None
            if writing is not None:
                if count != len(writing[1]):
                    return device.reply(session, bytes((CMD_FACTORY, 0x80, wire.ERR_SIZE)))
                self.factory[writing[0]] = bytes(writing[1])
            return device.reply(session, bytes((CMD_FACTORY, 0)))
        if flags & FACTORY_WRITE:
            if flags & FACTORY_FIRST or self.factory_write is None or self.factory_write[0] != item:
                if not flags & FACTORY_FIRST:
                    return device.reply(session, bytes((CMD_FACTORY, item | 0x80, wire.ERR_MODE)))
                self.factory_write = (item, bytearray())
            self.factory_write[1].extend(data[2:])
            return device.reply(session, bytes((CMD_FACTORY, item)))
        if item not in self.factory:
            return device.reply(session, bytes((CMD_FACTORY, item | 0x80, wire.ERR_NOT_FOUND)))
        if flags & FACTORY_FIRST:
            self.factory_read[item] = 0
        position = self.factory_read.get(item, 0)
        part = self.factory[item][position:position + FACTORY_CHUNK]
        self.factory_read[item] = position + len(part)
        device.reply(session, bytes((CMD_FACTORY, item)) + part)

    # -- stream control (entity 93) ----------------------------------------------
    def _key(self, value):
        return ((value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)

    def stream_enable(self, session, index, value):
        key = self._key(value)
        if key[0] != self.device.module:
            return wire.ERR_PARAM
        self.device.streams.setdefault(session, set()).add(key)
        self.device.ensure_stream_timer()

    def stream_disable(self, session, index, value):
        key = self._key(value)
        if key[0] != self.device.module:
            return wire.ERR_PARAM
        keys = self.device.streams.get(session, set())
        keys.discard(key)
        if not keys:
            self.device.streams.pop(session, None)
