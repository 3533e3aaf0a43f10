#!/usr/bin/python3
"""An i.MX RT1050 chip for recovery tests: its boot ROM, and the live loader
that the ROM's jump starts, on the USB test double.

    imx_usb_harness.py [--transport hid|uart] [--hid-out yes|no] [--pace]
                       [--hab open|closed|0xWORD] [--fuses CFG0,CFG1]
                       [--identifier S0,S1,S2,S3] [--loader-serial HEX]
                       [--fault NAME=VALUE]...

The ROM answers the serial download protocol either as its HID device
(0x1FC9:0x0130) on the USB test double or on a pseudo-terminal (its UART).
When it is told to jump, it leaves the bus and the live loader appears: a
simulated Quorvelle device (the virtual device's core, tools/virtual-device)
on the USB test double with serial number BFFECCEB (--loader-serial),
running its upgrade loader, whose system entity answers the identifier words
(option 39, subindex 0 to 3: S0 to S3). Resetting the loader (system option
11) restarts the chip: the loader leaves the bus and the ROM comes back.

The ROM's HID interface has an interrupt IN endpoint and, with --hid-out yes,
an interrupt OUT endpoint; without it (the default) output reports come as
HID SET_REPORT control requests. The ROM's UART frames commands strictly by
16 bytes (a stray byte shifts every later command until the chip restarts);
--pace moves its bytes at 115200 baud.

Needs /usr/bin/python3 (umockdev's GObject bindings). Prints one JSON line

    {"event": "ready", "transport": ..., "pty": PATH or null, "env": {...}}

and runs the program under test with that environment added (LD_PRELOAD,
UMOCKDEV_DIR). Control on standard input, one JSON answer per line:

    state                  {"rom": ROM state, "previous_rom": the ROM's state
                           before the last reset or null, "loader": loader
                           device state or null, "identifier_reads": [...], "resets": n,
                           "loader_starts": [...], "events": [...]}
    memory ADDRESS COUNT [previous]
                           RAM written through the ROM, as hex; with
                           "previous", the RAM as it was before the last reset
    images KIND            the loader device's images, KIND firmware or loader:
                           {"%08X" load address: hex}
    usb_record             the ROM's HID device record on the USB test double
                           (transfers; SET_REPORT requests)
    fault NAME VALUE       a ROM fault (see imx_sdp), or stall_on_write (UART:
                           the port stops taking bytes once a file write starts)
    quit
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
for path in (HERE, os.path.join(TOOLS, "virtual-device"), os.path.join(TOOLS, "usb-double")):
    if path not in sys.path:
        sys.path.insert(0, path)

SYSTEM_PYTHON = "/usr/bin/python3"
LOADER_SERIAL = 0xBFFECCEB
CMD_SYSTEM = 3
IDENTIFIER_OPTION = 39
RESET_OPTION = 11
UART_RATE = 115200
ROM_LEAVES_S = 0.02         # from the jump until the ROM's device is gone
LOADER_BOOT_S = 0.05        # from the jump until the loader is on the bus
RESET_DELAY_S = 0.05        # the reset reply leaves before the chip restarts


class UartReceiver:
    """The ROM's UART at its fixed rate, and the stall fault."""

    line_rate = UART_RATE

    def __init__(self, framing, rom):
        self.framing = framing
        self.rom = rom
        self.port = None
        self.stall_on_write = False

    def feed(self, data):
        out = self.framing.feed(data)
        if self.stall_on_write and self.rom.pending is not None and self.port is not None:
            self.port.reading = False
        return out

    def tick(self):
        return self.framing.tick()


class IdentifierUEI:
    """Answers the identifier words; every other request goes to the device's own handler."""

    def __init__(self, device, words, reads):
        self.inner = device.uei
        self.device = device
        self.words = words
        self.reads = reads

    def handle(self, session, data, entity):
        from vdevice import wire
        if (entity is not None and entity.command == CMD_SYSTEM and len(data) in (3, 4)
                and data[1] == (wire.OP_GET | IDENTIFIER_OPTION) and data[2] & wire.SPEC_HOST):
            index = data[2] & 0x1F
            subindex = data[3] if len(data) == 4 else 0
            self.reads.append(subindex)
            if index != 0 or subindex >= len(self.words):
                return self.device.reply(session, bytes((CMD_SYSTEM, IDENTIFIER_OPTION,
                                                         index | wire.SPEC_ERROR, wire.ERR_INDEX_RANGE)))
            return self.device.reply(session, bytes((CMD_SYSTEM, IDENTIFIER_OPTION, index))
                                     + wire.be32(self.words[subindex]))
        return self.inner.handle(session, data, entity)

    def forget(self, session):
        self.inner.forget(session)


class EventSink:
    """Takes the virtual device's event lines."""

    def __init__(self):
        self.events = []

    def write(self, text):
        for line in text.splitlines():
            if line.strip():
                self.events.append(json.loads(line))

    def flush(self):
        pass


class Chip:
    def __init__(self, options, loop, bed):
        import imx_sdp
        from ptyport import PtyPort
        from vdevice.hub import Hub

        self.loop = loop
        self.bed = bed
        self.transport = options.transport
        self.identifier = [int(w, 0) for w in options.identifier.split(",")]
        self.loader_serial = int(options.loader_serial, 16)
        self.sink = EventSink()
        self.pty_dir = tempfile.mkdtemp(prefix="imx-harness-")
        self.hub = Hub(loop, pty_dir=self.pty_dir, out=self.sink, usb_bed=bed)
        self.identifier_reads = []
        self.resets = 0
        self.loader_starts = []
        self.loader = None
        self.last_loader = None
        self.previous_rom = None     # (state, memory) before the last reset
        self.last_images = {"firmware": {}, "loader": {}}
        fuses = [int(w, 0) for w in options.fuses.split(",")]
        hab = {"open": imx_sdp.HAB_OPEN, "closed": imx_sdp.HAB_CLOSED}.get(options.hab) or int(options.hab, 0)
        self.rom = imx_sdp.SdpRom(fuses, hab=hab)
        self.rom.on_jump = self._on_jump
        self.port = self.receiver = self.rom_usb = None
        if self.transport == "hid":
            self.rom_usb = bed.add_hid_imx(model=imx_sdp.HidRomModel(self.rom), hid_out=options.hid_out == "yes")
        else:
            self.receiver = UartReceiver(imx_sdp.UartFraming(self.rom), self.rom)
            self.port = PtyPort(self.receiver, pace=options.pace)
            self.receiver.port = self.port
        for item in options.fault:
            name, _, value = item.partition("=")
            self.set_fault(name, value or "1")

    # -- the chip's life (event loop thread) --------------------------------------
    def _on_jump(self, address):
        # Called by the ROM on the thread that serves it.
        self.loop.call_soon_threadsafe(self._jumped, address)

    def _jumped(self, address):
        self.loader_starts.append(address)
        # The ROM's answer to the jump goes out first; the started code then
        # takes over the USB controller and the ROM's device leaves the bus.
        if self.rom_usb is not None:
            self.loop.call_later(ROM_LEAVES_S, self.rom_usb.vanish)
        self.loop.call_later(LOADER_BOOT_S, self._loader_up)

    def _loader_up(self):
        from vdevice.device import Option
        device = self.hub.add({"serial": "%08X" % self.loader_serial, "links": ["usb"]})
        device.mode = "loader"
        device.uei = IdentifierUEI(device, self.identifier, self.identifier_reads)
        device.entities[CMD_SYSTEM].options[RESET_OPTION] = Option("call", set=self._reset_requested)
        self.loader = device

    def _reset_requested(self, session, index, value):
        self.resets += 1
        self.loader.note("reset requested")
        self.loop.call_later(RESET_DELAY_S, self._chip_restarts)

    def _chip_restarts(self):
        device, self.loader = self.loader, None
        if device is not None:
            self.last_loader = device.describe()
            self.last_images = {kind: {"%08X" % a: bytes(b).hex() for a, b in images.items()}
                                for kind, images in device.loader.images.items()}
            self.hub.remove("%08X" % device.serial)
        self._with_rom(self._rom_restarts)
        if self.rom_usb is not None:
            self.rom_usb.reappear()

    def _rom_restarts(self):
        self.previous_rom = (self.rom.state(), dict(self.rom.memory))
        self.rom.reset()
        if self.receiver is not None:
            self.receiver.framing.buffer.clear()

    def _with_rom(self, fn):
        if self.port is not None:
            with self.port.lock:
                return fn()
        with self.bed.lock:
            return fn()

    # -- control --------------------------------------------------------------------
    def set_fault(self, name, text):
        value = text.lower() in ("1", "true", "on", "yes")
        if name == "stall_on_write":
            if self.receiver is None:
                raise ValueError("stall_on_write needs the UART")
            self.receiver.stall_on_write = value
            return
        if name not in self.rom.faults:
            raise ValueError("unknown fault %r" % name)
        self.rom.faults[name] = value
        if name == "stall":
            if self.port is None:
                raise ValueError("stall needs the UART")
            self.port.reading = not value

    def state(self):
        loader = self.loader.describe() if self.loader is not None else self.last_loader
        previous = self.previous_rom[0] if self.previous_rom else None
        return {"rom": self._with_rom(self.rom.state), "previous_rom": previous, "loader": loader, "loader_present": self.loader is not None,
                "identifier_reads": list(self.identifier_reads), "resets": self.resets,
                "loader_starts": list(self.loader_starts), "events": list(self.sink.events)}

    def _previous_memory(self, address, count):
        memory = self.previous_rom[1] if self.previous_rom else {}
        for start, blob in memory.items():
            if start <= address and address + count <= start + len(blob):
                return blob[address - start:address - start + count]
        return b""

    def images(self, kind):
        if self.loader is None:
            return dict(self.last_images.get(kind, {}))
        return {"%08X" % a: bytes(b).hex() for a, b in self.loader.loader.images[kind].items()}

    def command(self, words):
        op, args = words[0], words[1:]
        if op == "state":
            return {"state": self.state()}
        if op == "memory":
            address, count = int(args[0], 0), int(args[1], 0)
            if args[2:] == ["previous"]:
                return {"hex": self._previous_memory(address, count).hex()}
            return {"hex": self._with_rom(lambda: self.rom._read(address, count)).hex()}
        if op == "usb_record":
            if self.rom_usb is None:
                raise ValueError("the ROM is on the UART")
            with self.bed.lock:
                return {"record": self.rom_usb.record.as_dict()}
        if op == "images":
            return {"images": self.images(args[0])}
        if op == "fault":
            self._with_rom(lambda: self.set_fault(args[0], args[1]))
            return {}
        raise ValueError("unknown command %r" % op)

    def close(self):
        self.hub.stop()
        if self.port is not None:
            self.port.close()
        try:
            os.rmdir(self.pty_dir)
        except OSError:
            pass


def _on_loop(loop, fn):
    done = concurrent.futures.Future()

    def run():
        try:
            done.set_result(fn())
        except Exception as error:  # handed to the caller
            done.set_exception(error)
    loop.call_soon_threadsafe(run)
    return done.result(timeout=30)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--transport", choices=("hid", "uart"), default="hid")
    parser.add_argument("--hid-out", choices=("yes", "no"), default="no",
                        help="hid: the interface has an interrupt OUT endpoint")
    parser.add_argument("--pace", action="store_true", help="uart: move bytes at the line rate")
    parser.add_argument("--hab", default="open", help="HAB state: open, closed or a word")
    parser.add_argument("--fuses", default="0x1A2B3C4D,0x5E6F7081")
    parser.add_argument("--identifier", default="0x11111111,0x22222222,0x33333333,0x44444444",
                        help="the live loader's identifier words at subindex 0 to 3")
    parser.add_argument("--loader-serial", default="%08X" % LOADER_SERIAL)
    parser.add_argument("--fault", action="append", default=[], help="NAME=VALUE, repeatable")
    options = parser.parse_args(argv)

    import usbdouble
    if not usbdouble.available():
        if sys.executable != SYSTEM_PYTHON and os.path.exists(SYSTEM_PYTHON):
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
        print(json.dumps({"event": "error", "text": "umockdev's GObject bindings are missing"}), flush=True)
        return 2

    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever, name="imx-harness-loop", daemon=True)
    runner.start()
    bed = usbdouble.Testbed()

    def emit(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    try:
        chip = _on_loop(loop, lambda: Chip(options, loop, bed))
    except ValueError as error:
        emit({"event": "error", "text": str(error)})
        return 2
    env = bed.environment({})
    emit({"event": "ready", "transport": options.transport, "pty": chip.port.path if chip.port else None,
          "env": {key: env[key] for key in ("LD_PRELOAD", "UMOCKDEV_DIR", "ASAN_OPTIONS") if key in env}})
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                emit({"ok": True})
                break
            try:
                reply = _on_loop(loop, lambda: chip.command(words))
                reply["ok"] = True
            except (ValueError, IndexError, KeyError) as error:
                reply = {"ok": False, "error": str(error)}
            emit(reply)
    finally:
        _on_loop(loop, chip.close)
        loop.call_soon_threadsafe(loop.stop)
        runner.join(5)
        bed.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
