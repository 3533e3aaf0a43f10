#!/usr/bin/env python3
"""Simulated Quorvelle devices: TCP, serial and discovery links plus a control socket.

Prints one JSON line per event on standard output: "control" (where the
control socket listens), "device" and "link" (each device and each of its
links: TCP port, pseudo-terminal path), then "ready".  Later lines report
state changes ("state", "link" after a serial hangup).
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vdevice import control  # noqa: E402
from vdevice.config import ConfigError, parse_device_option  # noqa: E402
from vdevice.hub import Hub  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="JSON file: {\"devices\": [...]} or a list of devices")
    parser.add_argument("--device", action="append", default=[],
                        help="one device, as JSON or key=value pairs (serial=40F5849A,links=tcp+serial)")
    parser.add_argument("--tcp-host", help="address the TCP links listen on (default 127.0.0.1, "
                        "or the discovery interface when one is given)")
    parser.add_argument("--control-host", default="127.0.0.1")
    parser.add_argument("--control-port", type=int, default=0,
                        help="TCP control port on the control host (0: any free port)")
    parser.add_argument("--control-unix", help="also (or only, with --no-control-tcp) a Unix socket")
    parser.add_argument("--no-control-tcp", action="store_true")
    parser.add_argument("--discovery-interface",
                        help="IPv4 address of the interface to answer discovery requests on "
                             "(use only inside a private network namespace)")
    parser.add_argument("--pty-dir", help="directory for the stable serial-<SN> symlinks")
    parser.add_argument("--usb", action="store_true",
                        help="offer \"usb\" links through the USB test double (tools/usb-double)")
    parser.add_argument("--usb-control", help="control socket of the USB test double")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- command to run against the devices; vdev exits with its status")
    options = parser.parse_args(argv)
    if options.command[:1] == ["--"]:
        options.command = options.command[1:]
    return options


def load_devices(options):
    devices = []
    if options.config:
        with open(options.config, encoding="utf-8") as handle:
            data = json.load(handle)
        devices.extend(data["devices"] if isinstance(data, dict) else data)
    devices.extend(parse_device_option(text) for text in options.device)
    return devices


def usb_testbed(options):
    if not options.usb:
        return None
    from vdevice.usb import load_usb_double
    usbdouble = load_usb_double()
    if usbdouble is None:
        raise ConfigError("the USB test double needs umockdev's GObject bindings (run with /usr/bin/python3)")
    return usbdouble.Testbed(control_path=options.usb_control)


async def run(options):
    loop = asyncio.get_running_loop()
    bed = usb_testbed(options)
    own_dir = not options.pty_dir
    pty_dir = options.pty_dir or tempfile.mkdtemp(prefix="vdev-")
    tcp_host = options.tcp_host or options.discovery_interface or "127.0.0.1"
    hub = Hub(loop, tcp_host=tcp_host, pty_dir=pty_dir, discovery_interface=options.discovery_interface,
              usb_bed=bed)
    done = loop.create_future()
    hub.stopping = lambda: done.done() or done.set_result(None)
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, hub.stopping)
    servers = await control.start(hub, options.control_host,
                                  None if options.no_control_tcp else options.control_port,
                                  options.control_unix)
    hub.start()
    for raw in load_devices(options):
        hub.add(raw)
    env = dict(os.environ)
    port = [s.sockets[0].getsockname() for s in servers if s.sockets and s.sockets[0].family == 2]
    if port:
        env["VDEV_CONTROL"] = "%s:%d" % port[0][:2]
    if options.control_unix:
        env["VDEV_CONTROL_UNIX"] = options.control_unix
    if bed is not None:
        env = bed.environment(env)
        hub.emit({"event": "usb", "env": {key: env[key] for key in ("LD_PRELOAD", "UMOCKDEV_DIR")}})
    hub.emit({"event": "ready", "pty_dir": pty_dir})
    status = 0
    try:
        if options.command:
            child = await asyncio.create_subprocess_exec(*options.command, env=env)
            waiter = asyncio.ensure_future(child.wait())
            await asyncio.wait([waiter, done], return_when=asyncio.FIRST_COMPLETED)
            if not waiter.done():
                child.terminate()
            status = await waiter
        else:
            await done
    finally:
        hub.stop()
        if bed is not None:
            bed.close()
        for server in servers:
            server.close()
        if own_dir:
            try:
                os.rmdir(pty_dir)
            except OSError:
                pass
        if options.control_unix:
            try:
                os.unlink(options.control_unix)
            except FileNotFoundError:
                pass
    return status if status >= 0 else 128 - status


def main(argv=None):
    options = arguments(argv)
    if options.usb and sys.executable != SYSTEM_PYTHON and os.path.exists(SYSTEM_PYTHON):
        from vdevice.usb import load_usb_double
        if load_usb_double() is None:
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    if options.usb:
        # Devices that go and come back are then announced as hotplug events.
        from vdevice.usb import load_usb_double
        usbdouble = load_usb_double()
        if usbdouble is not None:
            usbdouble.reexec_preloaded(__file__, sys.argv[1:])
    try:
        status = asyncio.run(run(options))
    except ConfigError as error:
        print(json.dumps({"event": "error", "text": str(error)}), flush=True)
        return 2
    except OSError as error:
        print(json.dumps({"event": "error", "text": str(error)}), flush=True)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
