"""Simulated Quorvelle devices for tests, demos and users without hardware.

The device core (``device.Device``) is transport-agnostic: a transport opens a
``session.Session`` on a device, feeds it the bytes the host sends and writes
out the bytes the session produces.  TCP, serial (pseudo-terminal) and UDP
discovery adapters live beside it; a USB adapter can be added the same way.
"""
