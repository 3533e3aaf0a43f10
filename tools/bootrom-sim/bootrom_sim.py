#!/usr/bin/env python3
"""Boot ROM simulations on a pseudo-terminal, controlled over stdin/stdout.

    bootrom_sim.py lpc [--part LPC1768|LPC1766|...] [--serial-number W0,W1,W2,W3]
                       [--part-id N] [--pace] [--fault NAME=VALUE]...
    bootrom_sim.py imx [--fuses CFG0,CFG1] [--hab open|closed|0xWORD] [--pace]
                       [--fault NAME=VALUE]...

--pace moves bytes no faster than the line rate allows (ten bit times a
byte, in both directions); without it the line is as fast as the terminal.

On start it prints one JSON line: {"event": "ready", "rom": ..., "pty": PATH}.
The program under test opens PATH as its serial port. Then it reads one
control command per line on standard input and answers each with one JSON
line on standard output ({"ok": true, ...} or {"ok": false, "error": ...}):

    state                  the ROM's state (commands seen, transfers, flags)
    get PATH               one value of the state by dotted path ("writes.0.lines"),
                           answered as {"value": ..., "ok": true}
    fault NAME VALUE       set a fault (VALUE: an integer, true/false)
    memory ADDRESS COUNT   bytes of flash/RAM (lpc) or written RAM (imx) as hex
    send HEX               bytes from the chip to the host that are not the ROM's
                           (what code started by the ROM prints on the UART)
    reset [isp|run]        power the chip off and on (the LPC flash is kept);
                           "isp" (the default) with the LPC's ISP pin held low,
                           "run" without: the LPC then runs valid user code
    quit                   stop (end of input does the same)

Numbers may be decimal or 0x-prefixed. Only the standard library is used.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from imx_sdp import HAB_CLOSED, HAB_OPEN, SdpRom, UartFraming  # noqa: E402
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
            self.rom = LpcIsp(part=options.part, **kw)
            self.rom.timed = True
            self.wire = self.rom
        else:
            fuses = [_int(w) for w in options.fuses.split(",")] if options.fuses else None
            hab = {"open": HAB_OPEN, "closed": HAB_CLOSED}.get(options.hab) or _int(options.hab)
            self.rom = SdpRom(fuses, hab=hab) if fuses else SdpRom(hab=hab)
            self.wire = UartFraming(self.rom)
        self.port = PtyPort(self.wire, pace=options.pace)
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
            if op == "send":
                self.port.send(bytes.fromhex(args[0]))
                return {}
            if op == "reset":
                if self.kind == "lpc":
                    self.rom.power_on(isp_pin=(args[:1] or ["isp"])[0] != "run")
                else:
                    self.rom.reset()
                    self.wire.buffer.clear()
                return {}
        raise ValueError("unknown command %r" % op)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", choices=("lpc", "imx"))
    parser.add_argument("--serial-number", help="lpc: four device ID words, comma separated")
    parser.add_argument("--part", default="LPC1768", help="lpc: the part (its ID, flash and RAM)")
    parser.add_argument("--part-id", help="lpc: part identification number (overrides the part's)")
    parser.add_argument("--hab", default="open", help="imx: HAB state open, closed, or a word")
    parser.add_argument("--pace", action="store_true", help="move bytes at the line rate")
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
