"""The simulator process: its devices, their links, discovery and the control commands."""

import base64
import json
import sys

from .config import ConfigError, normalise, parse_fault, parse_int, parse_version
from .device import Device
from .discovery import DiscoveryResponder
from .transports import SerialLink, TcpLink
from .usb import UsbLink


class CommandError(Exception):
    pass


class Hub:
    def __init__(self, loop, tcp_host="127.0.0.1", pty_dir="/tmp", discovery_interface=None,
                 out=None, usb_bed=None):
        self.loop = loop
        self.usb_bed = usb_bed
        self.tcp_host = tcp_host
        self.pty_dir = pty_dir
        self.out = out or sys.stdout
        self.devices = {}
        self.top = []
        self.discovery = DiscoveryResponder(self, discovery_interface) if discovery_interface else None
        self.stopping = None

    def emit(self, record):
        self.out.write(json.dumps(record, sort_keys=True) + "\n")
        self.out.flush()

    # -- devices -------------------------------------------------------------
    def add(self, raw):
        cfg = normalise(raw)
        serials = []

        def collect(c):
            serials.append(c["serial"])
            for child in c["children"]:
                collect(child)
        collect(cfg)
        for serial in serials:
            if serial in self.devices or serials.count(serial) > 1:
                raise ConfigError("serial number %08X is already simulated" % serial)
        device = self._build(cfg, None)
        try:
            device.start()
        except OSError as error:
            device.stop()
            for member in device.all_devices():
                self.devices.pop(member.serial, None)
            raise CommandError("device %08X cannot start: %s" % (device.serial, error))
        self.top.append(device)
        self._announce(device)
        return device

    def _build(self, cfg, parent):
        device = Device(self, cfg, parent)
        for kind in cfg["links"]:
            if kind == "tcp":
                device.adapters.append(TcpLink(device, self.tcp_host, cfg["tcp_port"]))
            elif kind == "usb":
                if self.usb_bed is None:
                    raise ConfigError("usb links need the USB test double (--usb)")
                device.adapters.append(UsbLink(device, self.usb_bed, cfg["usb_mps"], cfg["usb_knode"],
                                               cfg["usb_speed"]))
            else:
                device.adapters.append(SerialLink(device, self.pty_dir))
        for child_cfg in cfg["children"]:
            device.children[child_cfg["module"]] = self._build(child_cfg, device)
        self.devices[device.serial] = device
        return device

    def _announce(self, device):
        base = {"event": "device", "serial": "%08X" % device.serial, "module": device.module,
                "model": device.model}
        if device.parent is not None:
            base.update(router="%08X" % device.parent.serial, bus_address=device.module)
        self.emit(base)
        for link in device.adapters:
            self.emit(dict(link.describe(), event="link", serial="%08X" % device.serial))
        for child in device.children.values():
            self._announce(child)

    def remove(self, serial):
        device = self.find(serial)
        if device.parent is not None:
            raise CommandError("%08X sits behind a router; remove the router" % device.serial)
        device.stop()
        self.top.remove(device)
        for member in device.all_devices():
            self.devices.pop(member.serial, None)

    def find(self, serial):
        try:
            number = parse_int(serial, 16)
        except (TypeError, ValueError):
            raise CommandError("bad serial number %r" % (serial,))
        device = self.devices.get(number)
        if device is None:
            raise CommandError("no device %08X" % number)
        return device

    def discoverable(self):
        return [d for d in self.devices.values() if d.up and d.cfg["discovery"]]

    def announce_state(self, device):
        self.emit({"event": "state", "serial": "%08X" % device.serial, "mode": device.mode,
                   "build": device.build, "version": "%d.%d.%d" % device.version})

    def start(self):
        if self.discovery:
            self.discovery.start()
            self.emit(dict(self.discovery.describe(), event="link"))

    def stop(self):
        for device in list(self.top):
            device.stop()
        if self.discovery:
            self.discovery.stop()

    # -- control commands ------------------------------------------------------
    def command(self, request):
        try:
            if not isinstance(request, dict) or "cmd" not in request:
                raise CommandError("a request is a JSON object with \"cmd\"")
            handler = getattr(self, "cmd_" + str(request["cmd"]), None)
            if handler is None:
                raise CommandError("unknown command %r" % request["cmd"])
            result = handler(request) or {}
            result["ok"] = True
            return result
        except (CommandError, ConfigError, ValueError, KeyError, TypeError, OSError) as error:
            return {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}

    def cmd_ping(self, request):
        return {}

    def cmd_list(self, request):
        return {"devices": [{"serial": "%08X" % d.serial, "module": d.module, "mode": d.mode,
                             "parent": None if d.parent is None else "%08X" % d.parent.serial,
                             "links": [a.describe() for a in d.adapters]}
                            for d in self.devices.values()]}

    def cmd_add(self, request):
        device = self.add(request["device"])
        return {"serial": "%08X" % device.serial, "links": [a.describe() for a in device.adapters]}

    def cmd_remove(self, request):
        self.remove(request["serial"])

    def cmd_state(self, request):
        return {"state": self.find(request["serial"]).describe()}

    SETTABLE = ("build", "model", "module", "features", "reply_delay_ms", "block_size", "reboot_ms",
                "loader_start_ms", "stream_period_ms", "load_base")

    def cmd_set(self, request):
        device = self.find(request["serial"])
        for key, value in request.items():
            if key in ("cmd", "serial"):
                continue
            if key == "version":
                device.version = parse_version(value)
            elif key == "name":
                device.name = value.encode("utf-8")
            elif key == "next_build":
                device.next_build = None if value is None else parse_int(value)
            elif key == "next_version":
                device.next_version = None if value is None else parse_version(value)
            elif key == "heartbeat_ms":
                device.values["hb_interval"] = (parse_int(value) + 50) // 100
                device._restart_heartbeat()
            elif key == "fast_path":
                device.cfg["fast_path"] = bool(value)
                device.entities = device._entities()
            elif key == "mode":
                if value not in ("app", "loader"):
                    raise CommandError("mode is app or loader")
                device.mode = value
            elif key in self.SETTABLE:
                number = parse_int(value)
                if key == "module" and (device.parent is not None or number < 2 or number > 254 or number & 1):
                    raise CommandError("module must be even, 2 to 254, and not behind a router")
                if key in ("build", "model", "module", "features"):
                    setattr(device, key, number)
                if key != "module" or device.parent is None:
                    device.cfg[key] = number
            else:
                raise CommandError("cannot set %r" % key)
        return {"state": device.describe()}

    def cmd_fault(self, request):
        device = self.find(request["serial"])
        device.faults.append(parse_fault(request["fault"]))
        return {"faults": device.faults}

    def cmd_clear_faults(self, request):
        self.find(request["serial"]).faults.clear()

    def cmd_image(self, request):
        device = self.find(request["serial"])
        kind = request.get("kind", "firmware")
        if kind not in device.loader.images:
            raise CommandError("kind is firmware or loader")
        return {"images": {"%08X" % address: base64.b64encode(bytes(data)).decode("ascii")
                           for address, data in device.loader.images[kind].items()}}

    def cmd_clear_images(self, request):
        for images in self.find(request["serial"]).loader.images.values():
            images.clear()

    def cmd_drop(self, request):
        device = self.find(request["serial"])
        if device.parent is not None:
            raise CommandError("a device behind a router has no link of its own")
        mode = request.get("mode", "reset")
        if mode not in ("reset", "close"):
            raise CommandError("mode is reset or close")
        device.go_down("control", then=device.mode, down_ms=parse_int(request.get("down_ms", 500)),
                       mode=mode, listener=request.get("listener", "keep"))

    def cmd_garbage(self, request):
        device = self.find(request["serial"])
        fault = {"hex": request.get("hex", "ff1300")}
        sessions = device.sessions or (device.parent.sessions if device.parent else set())
        for session in list(sessions):
            device.send_garbage(session, fault)
        return {"links": len(sessions)}

    def cmd_quit(self, request):
        if self.stopping:
            self.loop.call_soon(self.stopping)
