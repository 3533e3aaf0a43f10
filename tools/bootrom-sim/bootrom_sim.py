#!/usr/bin/env python3
"""Boot ROM simulations on a pseudo-terminal, controlled over stdin/stdout.

    bootrom_sim.py lpc [--serial-number W0,W1,W2,W3] [--part-id N] [--fault NAME=VALUE]...
    bootrom_sim.py imx [--fuses CFG0,CFG1] [--fault NAME=VALUE]...

On start it prints one JSON line: {"event": "ready", "rom": ..., "pty": PATH}.
The program under test opens PATH as its serial port. Then it reads one
control command per line on standard input and answers each with one JSON
line on standard output ({"ok": true, ...} or {"ok": false, "error": ...}):

    state                  the ROM's state (commands seen, transfers, flags)
    get PATH               one value of the state by dotted path ("writes.0.lines"),
                           answered as {"value": ..., "ok": true}
    fault NAME VALUE       set a fault (VALUE: an integer, true/false)
    memory ADDRESS COUNT   bytes of flash/RAM (lpc) or written RAM (imx) as hex
    reset                  power the chip off and on (the LPC flash is kept)
    quit                   stop (end of input does the same)

Numbers may be decimal or 0x-prefixed. Only the standard library is used.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from imx_sdp import SdpRom, UartFraming  # noqa: E402
from lpc_isp import LpcIsp  # noqa: E402
from ptyport import PtyPort  # noqa: E402


def _int(text):
    return int(text, 0)


def _value(text):
    if text.lower() in ("true", "on", "yes"):
        return True
    if text.lower() in ("false", "off", "no"):
        return False
    return _int(text)


class Simulation:
    def __init__(self, kind, options):
        self.kind = kind
        if kind == "lpc":
            words = [_int(w) for w in options.serial_number.split(",")] if options.serial_number else None
            kw = {"serial_number": words} if words else {}
            if options.part_id is not None:
                kw["part_id"] = _int(options.part_id)
            self.rom = LpcIsp(**kw)
            self.wire = self.rom
        else:
            fuses = [_int(w) for w in options.fuses.split(",")] if options.fuses else None
            self.rom = SdpRom(fuses) if fuses else SdpRom()
            self.wire = UartFraming(self.rom)
        self.port = PtyPort(self.wire)
        for item in options.fault:
            name, _, value = item.partition("=")
            self.set_fault(name, _value(value or "1"))

    def set_fault(self, name, value):
        if name not in self.rom.faults:
            raise ValueError("unknown fault %r (known: %s)" % (name, ", ".join(sorted(self.rom.faults))))
        self.rom.faults[name] = type(self.rom.faults[name])(value)
        if name == "stall":
            self.port.reading = not value

    def command(self, words):
        op, args = words[0], words[1:]
        with self.port.lock:
            if op == "state":
                return {"state": self.rom.state()}
            if op == "get":
                value = self.rom.state()
                for key in args[0].split("."):
                    value = value[int(key)] if isinstance(value, list) else value[key]
                return {"value": value}
            if op == "fault":
                self.set_fault(args[0], _value(args[1]))
                return {}
            if op == "memory":
                address, count = _int(args[0]), _int(args[1])
                if self.kind == "lpc":
                    data = self.rom.read_memory(address, count)
                else:
                    data = self.rom._read(address, count)
                if data is None:
                    raise ValueError("address range not mapped")
                return {"hex": data.hex()}
            if op == "reset":
                if self.kind == "lpc":
                    self.rom.power_on()
                else:
                    self.rom.reset()
                    self.wire.buffer.clear()
                return {}
        raise ValueError("unknown command %r" % op)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", choices=("lpc", "imx"))
    parser.add_argument("--serial-number", help="lpc: four device ID words, comma separated")
    parser.add_argument("--part-id", help="lpc: part identification number")
    parser.add_argument("--fuses", help="imx: the CFG0 and CFG1 fuse words, comma separated")
    parser.add_argument("--fault", action="append", default=[], help="NAME=VALUE, repeatable")
    options = parser.parse_args(argv)
    try:
        sim = Simulation(options.rom, options)
    except ValueError as exc:
        parser.error(str(exc))

    def emit(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    emit({"event": "ready", "rom": options.rom, "pty": sim.port.path})
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                emit({"ok": True})
                break
            try:
                reply = sim.command(words)
                reply["ok"] = True
            except (ValueError, IndexError, KeyError) as exc:
                reply = {"ok": False, "error": str(exc)}
            emit(reply)
    finally:
        sim.port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
