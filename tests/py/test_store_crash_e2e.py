# labels: e2e usb
"""Updater runs killed with SIGKILL at random moments of a download and of an
update: the store keeps whole files and whole history, and the next runs
succeed and clear away what the killed ones left. The real updater against the
virtual device on the emulated USB bus and the update server on 127.0.0.1."""
import os
import random
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from store_runs import BUILDS, StoreRuns  # noqa: E402
from test_update_e2e import usb_available  # noqa: E402

SERIAL = 0x40F58510


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class KilledRunsTest(StoreRuns):
    SERIALS = (SERIAL,)

    def kill_at_random(self, rng, duration, *args):
        proc = self.start(SERIAL, *args)
        time.sleep(rng.uniform(0, duration))
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        return proc.returncode

    def test_runs_killed_at_random_moments_leave_the_store_whole(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        started = time.monotonic()
        self.run_updater(SERIAL, "-G", "-b", "1234")
        download_time = time.monotonic() - started
        created = self.history(SERIAL)["CREATED_TIME"]
        self.device_ready(SERIAL)
        started = time.monotonic()
        self.run_updater(SERIAL, "-U", "-b", "1234")
        update_time = time.monotonic() - started
        downloads, transfers = {"1234.bird"}, {"1234.bird"}

        for i in range(12):
            build = BUILDS[i % 2]
            with self.subTest(kill="download %d" % i, seed=seed):
                rc = self.kill_at_random(rng, download_time * 1.2, "-G", "-b", str(build))
                # The run may have saved, or finished, just before the signal.
                downloads.add("%d.bird" % build)
                self.check_history(SERIAL, downloads, transfers, created)
                self.check_files(SERIAL, temporaries_allowed=True)
                if rc == 0:
                    downloads = {"%d.bird" % build}
        self.run_updater(SERIAL, "-G", "-b", "1300")  # both builds are stored from here on
        downloads = {"1300.bird"}
        for i in range(6):
            build = BUILDS[i % 2]
            with self.subTest(kill="update %d" % i, seed=seed):
                self.device_ready(SERIAL)
                rc = self.kill_at_random(rng, update_time, "-U", "-b", str(build))
                transfers.add("%d.bird" % build)
                self.check_history(SERIAL, downloads, transfers, created)
                self.check_files(SERIAL, temporaries_allowed=True)
                if rc == 0:
                    transfers = {"%d.bird" % build}

        # The next runs succeed from wherever the kills left the device, and
        # clear away what the killed writers left.
        self.run_updater(SERIAL, "-G", "-b", "1234")
        self.device_ready(SERIAL)
        self.run_updater(SERIAL, "-U", "-b", "1300")
        self.check_history(SERIAL, {"1234.bird"}, {"1300.bird"}, created)
        self.check_files(SERIAL)
        self.check_firmware(SERIAL, 1300)


if __name__ == "__main__":
    unittest.main()
