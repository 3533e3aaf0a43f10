# labels: e2e usb
"""Several updater runs on one store at the same time: downloads that finish
while updates run, and two downloads of one build at once. The real updater
against the virtual device on the emulated USB bus and the update server on
127.0.0.1; after every round each history key and every stored byte is checked."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_runs import BUILDS, StoreRuns  # noqa: E402
from test_update_e2e import usb_available  # noqa: E402


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class ConcurrentRunsTest(StoreRuns):
    SERIAL = 0x40F58500
    SERIALS = (SERIAL,)

    def test_concurrent_runs_keep_every_key_and_byte(self):
        serial = self.SERIAL
        for build in BUILDS:
            self.run_updater(serial, "-G", "-b", str(build))
        created = self.history(serial)["CREATED_TIME"]

        # A download that finishes while an update of the same device runs:
        # both records stay. The device waits in its loader (as after an
        # interrupted update), so an update takes a second or two.
        for r in range(20):
            download, transfer = (1234, 1300) if r % 2 == 0 else (1300, 1234)
            self.device_ready(serial)
            self.vdev.call("set", serial="%08X" % serial, mode="loader")
            update = self.start(serial, "-U", "-b", str(transfer))
            time.sleep(0.3)  # the update has read the history it started from
            self.run_updater(serial, "-G", "-b", str(download))
            if update.poll() is not None:
                self.fail("round %d: the update ended before the download: %r" % (r, update.communicate()))
            self.finish(update, "round %d update" % r)
            self.check_history(serial, {"%d.bird" % download}, {"%d.bird" % transfer}, created)
            self.check_files(serial)
            self.check_firmware(serial, transfer)

        # Two downloads of one build at the same time.
        for r in range(20):
            build = BUILDS[r % 2]
            first, second = self.start(serial, "-G", "-b", str(build)), self.start(serial, "-G", "-b", str(build))
            self.finish(first, "round %d first download" % r)
            self.finish(second, "round %d second download" % r)
            self.check_history(serial, {"%d.bird" % build}, {"1234.bird"}, created)
            self.check_files(serial)


if __name__ == "__main__":
    unittest.main()
