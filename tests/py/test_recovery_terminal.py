# labels: e2e
"""The LPC recovery as a person at a terminal sees it: the updater's standard
output is a pseudo-terminal, the chip the simulated LPC boot ROM on another,
the update server the update-server tool on 127.0.0.1. The long phases have
their own live line: the flash being written shows its bytes, and the
vector table's sector, written last, its own spinner."""
import os
import pty
import re
import select
import subprocess
import time

from test_recovery_e2e import RUN_TIMEOUT, UPDATER, LpcRom, RecoveryTestBase

# A live line: a carriage return, the text, then erase to the end of the line.
LIVE = re.compile(rb"\r([^\r\n\x1b]*)\x1b\[K")


def run_on_terminal(argv, timeout=RUN_TIMEOUT):
    """Exit status and everything written to the terminal."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    out, deadline = b"", time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the updater ended and closed the terminal
                break
            if not chunk:
                break
            out += chunk
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
    return proc.wait(), out


class LpcRecoveryTerminalTest(RecoveryTestBase):
    def test_flash_writing_and_the_vector_table_have_their_own_live_line(self):
        rom = self.start(LpcRom())
        status, out = run_on_terminal([UPDATER, "-U", "-t", "RECOVER", "-s", rom.pty, "-i", self.store, "-u",
                                       self.server.host_port])
        self.assertEqual(status, 0, out)
        lines = [line.decode() for line in LIVE.findall(out)]
        # Each block's bytes as they are written: 5000 and 3000 bytes.
        self.assertTrue(any(re.match(r"Writing flash \[=+\] 100% +4\.9/4\.9 KiB", l) for l in lines), lines)
        self.assertTrue(any(re.match(r"Writing flash \[=+\] 100% +2\.9/2\.9 KiB", l) for l in lines), lines)
        # About 4 KiB at 115200 baud: long enough for its spinner.
        self.assertTrue(any(l.startswith("Writing the vector table's sector .") for l in lines), lines)
        self.assertIn(b"Transferred 2 blocks, 8000 total bytes", out)
