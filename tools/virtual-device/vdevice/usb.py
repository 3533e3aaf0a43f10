"""USB links through the umockdev-based USB test double (tools/usb-double).

Each device with a "usb" link becomes an emulated USB device (vendor 0x5E19,
product id = model, serial string = the serial number in hex).  The test
double calls the model hooks below on its own worker thread; they only hand
the work over to the simulator's event loop.  Going down (loader start,
reboot, a dropped link) unplugs the emulated device; coming back plugs it in
again, as a re-enumerating device does.
"""

import os
import sys

from .session import RawFraming

USB_DOUBLE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "usb-double")


def load_usb_double():
    """The test double module, or None when its GObject bindings are missing."""
    if USB_DOUBLE_DIR not in sys.path:
        sys.path.insert(0, USB_DOUBLE_DIR)
    try:
        import usbdouble
    except ImportError:
        return None
    return usbdouble if usbdouble.available() else None


class UsbLink:
    kind = "usb"

    def __init__(self, device, bed, mps=None, knode=False, speed="full"):
        self.device = device
        self.loop = device.loop
        self.bed = bed
        self.mps = mps
        self.speed = speed
        self.knode = knode
        self.port = None
        self.usb = None
        self.session = None
        self.plugged = False

    # -- model hooks (test double's thread) ------------------------------------
    def attach(self, port):
        self.port = port

    def on_out(self, data):
        self.loop.call_soon_threadsafe(self._out, bytes(data))

    def on_link(self, event):
        self.loop.call_soon_threadsafe(self._event, event)

    # -- event loop side ---------------------------------------------------------
    def _out(self, data):
        if self.session is None and self.plugged:
            self._open()
        if self.session is not None:
            self.session.feed(data)

    def _event(self, event):
        if event == "open" and self.plugged:
            if self.session is not None:
                self.session.lost()
            self._open()
        elif event in ("close", "vanish") and self.session is not None:
            session, self.session = self.session, None
            session.lost()

    def _open(self):
        self.session = self.device.open_session("usb", RawFraming(), self.port.send, self._closed)

    def _closed(self, mode):
        self.session = None

    def start(self):
        self.usb = self.bed.add("qv-%08X" % self.device.serial, serial="%08X" % self.device.serial,
                                pid=self.device.model & 0x7FFF, mps=self.mps, speed=self.speed, model=self,
                                knode=self.knode)
        self.plugged = True

    def device_down(self, reason, mode, listener):
        self.plugged = False
        self.usb.vanish()

    def device_up(self):
        self.plugged = True
        self.usb.reappear(pid=self.device.model & 0x7FFF)

    def stop(self):
        self.plugged = False
        if self.usb is not None:
            self.bed.remove(self.usb.name)
            self.usb = None

    def describe(self):
        return {"kind": "usb", "name": self.usb.name if self.usb else None,
                "serial_string": "%08X" % self.device.serial, "vid": 0x5E19,
                "pid": self.device.model & 0x7FFF, "plugged": self.plugged,
                "node": self.usb.node_path if self.usb is not None and self.knode else None}
