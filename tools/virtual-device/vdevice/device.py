"""The simulated device: identity, modes, routing, faults and request dispatch."""

import collections
import time

from . import wire
from .entities import Entity, Option, UEIHandler, stream_type, value_bytes
from .loader import Loader
from .services import Services
from .session import Session

CMD_HEARTBEAT = 0
CMD_SYSTEM = 3
CMD_I2C = 8
CMD_STORE_ENTITY = 92
CMD_STREAM = 93
CMD_UPGRADE = 0x5F

STREAMABLE = (4, 12, 21, 22, 27)


def pack_version(major, minor, patch):
    if major > 2 or (major == 2 and minor > 14):
        return 0x2F000000 + (major << 16) + (minor << 8) + (patch & 0xFF)
    return (major << 28) + ((minor % 16) << 24) + (patch & 0xFFFFFF)


class Device:
    """One simulated module.

    ``mode`` is "app" (application firmware), "loader" (the upgrade loader
    runs) or "down" (rebooting: nothing is answered).  A router holds other
    devices in ``children`` keyed by their module address; packets for them
    that arrive on one of the router's links are handed over, and their
    replies travel back over that link.
    """

    def __init__(self, hub, cfg, parent=None):
        self.hub = hub
        self.loop = hub.loop
        self.cfg = cfg
        self.parent = parent
        self.serial = cfg["serial"]
        self.module = cfg["module"]
        self.model = cfg["model"]
        self.build = cfg["build"]
        self.version = tuple(cfg["version"])
        self.name = bytes(cfg["name"])
        self.features = cfg["features"]
        self.router = cfg["router"] if cfg["router"] is not None else (
            parent.module if parent else self.module)
        self.mode = "app"
        self.started = time.monotonic()
        self.sessions = set()
        self.adapters = []
        self.children = {}
        self.faults = [dict(f) for f in cfg["faults"]]
        self.events = collections.deque(maxlen=300)
        self.route_to_me = 0
        self.route_history = []
        self.force_route_history = []
        self.i2c_log = []
        self.heartbeat = {"sent": 0, "answered": 0, "wrong": 0, "missed": 0}
        self._hb_pending = {}
        self._hb_value = 0
        self._hb_timer = None
        self._stream_timer = None
        self._timers = set()
        self.streams = {}            # session -> set of keys
        self.values = dict(cfg["values"])
        self.counters = collections.Counter()
        self.next_build = cfg.get("next_build")
        self.next_version = cfg.get("next_version")
        self.reboots = 0
        self._delay = 0.0
        self.uei = UEIHandler(self)
        self.loader = Loader(self)
        self.services = Services(self)
        self.entities = self._entities()

    # -- entity tables -------------------------------------------------------
    def _entities(self):
        v = self.values

        def stored(key, width=8):
            return Option(width, get=lambda s, i: v[key],
                          set=lambda s, i, x: v.__setitem__(key, x))

        def constant(key, width=32, signed=False, streamable=False):
            return Option(width, get=lambda s, i: v[key], signed=signed, streamable=streamable)

        system = {
            1: Option(8, get=lambda s, i: self.module),
            2: Option(8, get=lambda s, i: self.router, set=self._set_router),
            3: Option(8, get=lambda s, i: v["hb_interval"], set=self._set_hb_interval),
            4: stored("led"),
            6: stored("boot_slot"),
            7: Option(32, get=lambda s, i: pack_version(*self.version)),
            8: Option(8, get=lambda s, i: self.model),
            9: Option(32, get=lambda s, i: self.serial),
            10: Option("call", set=lambda s, i, x: self.note("save")),
            11: Option("call", set=self._call_reset),
            12: constant("input_voltage"),
            13: constant("hardware_offset", 8),
            14: Option(8, get=lambda s, i: self.module),
            15: stored("software_offset"),
            16: Option(8, get=lambda s, i: self.router),
            20: Option(8, set=self._set_route_to_me),
            21: constant("input_current"),
            22: Option(32, get=lambda s, i: int(time.monotonic() - self.started)),
            23: constant("max_temperature", signed=True),
            24: Option("call", set=lambda s, i, x: self.note("log events")),
            25: constant("unregulated_voltage", signed=True),
            26: constant("unregulated_current", signed=True),
            27: constant("temperature", signed=True),
            28: constant("min_temperature", signed=True),
            29: constant("power_source", 8),
            30: stored("power_behavior"),
            31: Option("bytes", get=lambda s, i: v["power_behavior_config"],
                       set=self._set_power_config),
            32: Option("bytes", get=lambda s, i: self.name, set=self._set_name),
            33: constant("power_limit"),
            34: stored("power_limit_max", 32),
            35: constant("power_limit_state"),
            37: Option("call", set=self._call_factory_defaults),
            38: stored("link_interface"),
            40: constant("hardware_version"),
            41: constant("errors"),
            42: stored("led_max_brightness"),
            43: Option(32, get=lambda s, i: self.build),
            45: Option(32, get=lambda s, i: self.features),
        }
        for option in STREAMABLE:
            system[option].streamable = True
        store = {option: Option(32, set=self._store_entity(option)) for option in (0, 1, 2)}
        stream = {1: Option(8, get=lambda s, i: 1 if self.streams.get(s) else 0,
                            set=self.services.stream_enable, set_width=32),
                  2: Option(32, set=self.services.stream_disable)}
        upgrade = {10: Option("bytes", set=self.loader.set_data_uei)} if self.cfg["fast_path"] else {}
        return {
            CMD_SYSTEM: Entity(CMD_SYSTEM, 1, system),
            CMD_STORE_ENTITY: Entity(CMD_STORE_ENTITY, 1, store),
            CMD_STREAM: Entity(CMD_STREAM, 1, stream),
            CMD_UPGRADE: Entity(CMD_UPGRADE, 1, upgrade),
        }

    def class_count(self, command):
        if command in self.entities:
            return self.entities[command].count
        if command == CMD_I2C:
            return 1 if self.cfg["i2c"] else 0
        return 0

    # -- setters of the system entity ---------------------------------------
    def _set_router(self, session, index, value):
        if value == 0 or value & 1:
            return wire.ERR_RANGE
        self.router = value

    def _set_hb_interval(self, session, index, value):
        self.values["hb_interval"] = value
        self._restart_heartbeat()

    def _set_route_to_me(self, session, index, value):
        self.route_to_me = value
        self.route_history.append({"value": value, "session": session.id,
                                   "time": round(time.monotonic() - self.started, 3)})
        self.note("routeToMe(%d)" % value)

    def _set_name(self, session, index, value):
        if len(value) > 32:
            return wire.ERR_SIZE
        self.name = value

    def _set_power_config(self, session, index, value):
        if len(value) % 4:
            return wire.ERR_SIZE
        self.values["power_behavior_config"] = value

    def _call_reset(self, session, index, value):
        self.note("reset requested")
        self.go_down("reset", then="app")

    def _call_factory_defaults(self, session, index, value):
        self.values = dict(self.cfg["values"])
        self.name = bytes(self.cfg["name"])
        self.entities = self._entities()
        self.note("factory defaults")

    def _store_entity(self, option):
        def apply(session, index, value):
            self.note("entity store option %d for %04X" % (option, value))
        return apply

    # -- lifecycle -----------------------------------------------------------
    def start(self):
        for adapter in self.adapters:
            adapter.start()
        for child in self.children.values():
            child.start()
        self._restart_heartbeat()

    def stop(self):
        for handle in list(self._timers):
            handle.cancel()
        self._timers.clear()
        if self._hb_timer:
            self._hb_timer.cancel()
        if self._stream_timer:
            self._stream_timer.cancel()
        for adapter in self.adapters:
            adapter.stop()
        for child in self.children.values():
            child.stop()

    def later(self, seconds, callback, *args):
        def run():
            self._timers.discard(handle)
            callback(*args)
        handle = self.loop.call_later(max(0.0, seconds), run)
        self._timers.add(handle)
        return handle

    def open_session(self, kind, framing, write, close):
        session = Session(self, kind, framing, write, close)
        self.sessions.add(session)
        self.note("link %d opened (%s)" % (session.id, kind))
        return session

    def detach(self, session):
        self.sessions.discard(session)
        self._hb_pending.pop(session.id, None)
        self.uei.forget(session)
        for device in self.all_devices():
            device.streams.pop(session, None)
            device.uei.forget(session)
        self.note("link %d closed" % session.id)

    def all_devices(self):
        yield self
        for child in self.children.values():
            yield from child.all_devices()

    @property
    def up(self):
        return self.mode != "down"

    def go_down(self, reason, then, down_ms=None, mode=None, listener=None, new_identity=None):
        """Drop every link once the reply in flight has left, and come back later.

        Over TCP the connection is reset right after the reply, so that a host
        finds it gone before its next request; over USB the device is
        unplugged a little later, so that the host can still collect the reply.
        """
        cfg = self.cfg
        if down_ms is None:
            down_ms = cfg["loader_start_ms"] if reason == "loader" else cfg["reboot_ms"]
        if mode is None:
            mode = cfg["drop_mode"]
        if listener is None:
            listener = "keep" if reason == "loader" else "close"
        if reason == "loader" and self.parent is not None:
            # Behind a router the link stays up: the loader simply takes over.
            self.mode = then
            self.note("loader runs")
            return
        wait = cfg["drop_delay_ms"]
        if wait is None:
            wait = 50 if any(a.kind == "usb" for a in self.adapters) else 0
        self.later(self._delay + wait / 1000.0, self._down, reason, then, down_ms, mode, listener,
                   new_identity)

    def _down(self, reason, then, down_ms, mode, listener, new_identity):
        self.mode = "down"
        self.note("down (%s, %s, listener %s) for %d ms" % (reason, mode, listener, down_ms))
        for adapter in self.adapters:
            adapter.device_down(reason, mode, listener)
        for session in list(self.sessions):
            session.close(mode)
        self.later(down_ms / 1000.0, self._up, then, new_identity)

    def _up(self, then, new_identity):
        if new_identity:
            self.build, self.version = new_identity
        self.mode = then
        self.started = time.monotonic() if then == "app" else self.started
        self.note("up in %s mode, build %d, version %d.%d.%d" % ((then, self.build) + self.version))
        for adapter in self.adapters:
            try:
                adapter.device_up()
            except OSError as error:
                self.note("link cannot come back: %s" % error)
                self.hub.emit({"event": "warning", "serial": "%08X" % self.serial,
                               "text": "%s link cannot come back: %s" % (adapter.kind, error)})
        self.hub.announce_state(self)

    def start_loader(self):
        self.go_down("loader", then="loader", mode=self.cfg["loader_drop_mode"])

    def reboot(self, identity):
        if self.next_build is not None or self.next_version is not None:
            identity = (self.next_build if self.next_build is not None else self.build,
                        tuple(self.next_version) if self.next_version is not None else self.version)
            self.next_build = self.next_version = None
        self.reboots += 1
        self.go_down("reboot", then="app", new_identity=identity)

    # -- diagnostics ---------------------------------------------------------
    def note(self, text):
        self.events.append("%.3f %s" % (time.monotonic() - self.started, text))

    def take_fault(self, name, data=None):
        for fault in self.faults:
            if fault["name"] != name:
                continue
            match = fault.get("match")
            if match is not None and (data is None or bytes(data[:len(match)]) != bytes(match)):
                continue
            count = fault.get("count")
            if count is not None:
                if count <= 0:
                    continue
                fault["count"] = count - 1
            fault["hits"] = fault.get("hits", 0) + 1
            return fault
        return None

    # -- packets in ----------------------------------------------------------
    def receive(self, session, address, data):
        """A packet from the host arrived on one of this device's links."""
        if not self.up:
            self.counters["ignored_down"] += 1
            return
        if address == wire.ADDR_MODULE_QUERY:
            if not self.take_fault("no_sync"):
                session.send(self.module, b"")
            return
        if address == wire.ADDR_FORCE_ROUTE:
            session.force_route = data[0] if data else None
            self.force_route_history.append({"value": session.force_route, "session": session.id})
            return
        if address == self.module:
            return self.handle(session, data)
        child = self.children.get(address)
        if child is None:
            self.counters["other_address"] += 1
            return
        if session.force_route != 1 and not self.route_to_me:
            self.counters["not_routed"] += 1
            self.note("packet for %02X not routed: routing is off on link %d" % (address, session.id))
            return
        child.receive_routed(session, data)

    def receive_routed(self, session, data):
        if not self.up:
            self.counters["ignored_down"] += 1
            return
        self.handle(session, data)

    def handle(self, session, data):
        if not data:
            return
        self.counters["cmd_%02X" % data[0]] += 1
        if data[0] == CMD_HEARTBEAT:
            # Heartbeat answers belong to the link, not to a request: faults leave them alone.
            return self._heartbeat_answer(session, data)
        drop = self.take_fault("drop", data)
        if drop and not drop.get("after"):
            self.note("fault: link dropped at request %s" % data.hex())
            return self._fault_drop(drop)
        if self.take_fault("no_answer", data):
            self.note("fault: no answer to %s" % data.hex())
            return
        garbage = self.take_fault("garbage", data)
        if garbage:
            self.send_garbage(session, garbage)
        delay = self.take_fault("delay", data)
        self._delay = delay.get("ms", 0) / 1000.0 if delay else self.cfg["reply_delay_ms"] / 1000.0
        try:
            self._dispatch(session, data)
        finally:
            self._delay = 0.0
        if drop:
            self._fault_drop(drop)

    def _fault_drop(self, fault):
        self.go_down("fault", then=self.mode, down_ms=fault.get("down_ms", 500),
                     mode=fault.get("mode", "reset"), listener=fault.get("listener", "keep"))

    def _dispatch(self, session, data):
        command = data[0]
        if command == CMD_UPGRADE:
            return self.loader.handle(session, data)
        handler = self.services.handlers.get(command)
        if handler:
            return handler(session, data)
        self.uei.handle(session, data, self.entities.get(command))

    # -- packets out ---------------------------------------------------------
    def reply(self, session, data):
        if self._delay > 0:
            self.later(self._delay, self.emit, session, bytes(data))
        else:
            self.emit(session, data)

    def emit(self, session, data):
        if self.parent is not None:
            self.parent.counters["forwarded_replies"] += 1
        session.send(self.module, bytes(data))

    def send_garbage(self, session, fault):
        noise = bytes.fromhex(fault["hex"]) if "hex" in fault else bytes((0xFF, 0x13, 0x00, 0x01, 0xEE))
        self.note("fault: %d garbage bytes" % len(noise))
        session.send_raw(noise)

    # -- heartbeats ----------------------------------------------------------
    def _restart_heartbeat(self):
        if self._hb_timer:
            self._hb_timer.cancel()
            self._hb_timer = None
        period = self.values["hb_interval"] * 0.1
        if period > 0 and self.parent is None:
            self._hb_timer = self.loop.call_later(period, self._heartbeat_tick)

    def _heartbeat_tick(self):
        self._hb_timer = None
        if self.up:
            for session in list(self.sessions):
                if session.id in self._hb_pending:
                    self.heartbeat["missed"] += 1
                session.send(self.module, bytes((CMD_HEARTBEAT, self._hb_value)))
                self._hb_pending[session.id] = self._hb_value + 2
                self.heartbeat["sent"] += 1
            self._hb_value ^= 1
        self._restart_heartbeat()

    def _heartbeat_answer(self, session, data):
        expected = self._hb_pending.pop(session.id, None)
        if len(data) == 2 and expected is not None and data[1] == expected:
            self.heartbeat["answered"] += 1
        else:
            self.heartbeat["wrong"] += 1
            self.note("unexpected heartbeat answer %s" % data.hex())

    # -- streams -------------------------------------------------------------
    def ensure_stream_timer(self):
        if self._stream_timer is None and any(self.streams.values()):
            self._stream_timer = self.loop.call_later(self.cfg["stream_period_ms"] / 1000.0,
                                                      self._stream_tick)

    def _stream_tick(self):
        self._stream_timer = None
        if self.up:
            stamp = int((time.monotonic() - self.started) * 1e6)
            for session, keys in list(self.streams.items()):
                for command, option, index, width, value in self._stream_values(keys):
                    self.emit(session, bytes((command, option, index | wire.SPEC_STREAM, stream_type(width)))
                              + wire.be32(stamp >> 32) + wire.be32(stamp) + value_bytes(width, value) + b"\x00")
        self.ensure_stream_timer()

    def _stream_values(self, keys):
        seen = set()
        for _module, command, option, index in keys:
            commands = self.entities if command == 0xFF else [command]
            for cmd in commands:
                entity = self.entities.get(cmd)
                if entity is None:
                    continue
                options = [o for o in STREAMABLE if cmd == CMD_SYSTEM] if option == 0xFF else [option]
                for opt in options:
                    choice = entity.options.get(opt)
                    if choice is None or not choice.get or choice.width not in (8, 16, 32):
                        continue
                    idx = 0 if index == 0xFF else index
                    if idx >= entity.count or (cmd, opt, idx) in seen:
                        continue
                    seen.add((cmd, opt, idx))
                    yield cmd, opt, idx, choice.width, choice.get(None, idx)

    # -- state for the control interface ---------------------------------------
    def describe(self):
        return {
            "serial": "%08X" % self.serial, "model": self.model, "module": self.module,
            "router": self.router, "build": self.build, "version": "%d.%d.%d" % self.version,
            "version_packed": pack_version(*self.version), "name": self.name.decode("latin-1"),
            "features": self.features, "mode": self.mode, "reboots": self.reboots,
            "route_to_me": self.route_to_me, "route_history": list(self.route_history),
            "force_route_history": list(self.force_route_history),
            "i2c_log": self.i2c_log[-300:], "heartbeat": dict(self.heartbeat),
            "sessions": [s.describe() for s in self.sessions],
            "children": {"%02X" % a: "%08X" % c.serial for a, c in self.children.items()},
            "parent": None if self.parent is None else "%08X" % self.parent.serial,
            "faults": self.faults, "counters": dict(self.counters),
            "loader": self.loader.describe(), "links": [a.describe() for a in self.adapters],
            "next_build": self.next_build, "slots": self.services.describe_slots(),
            "factory": {str(k): v.hex() for k, v in self.services.factory.items()},
            "events": list(self.events)[-50:],
        }
