"""End-to-end runs of the updater binary: command line, usage, exit status."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

import netns

UPDATER = os.environ.get("UPDATER", "updater")
VERSION = "Updater (Version: 2.12.3 May 19 2026)"
SHORT_USAGE = "\nApplication Usage:\nUpdater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
STORE_HINT = "Make the store directory writable for your user, or choose another base directory with -i <directory>"


def run(*args, timeout=60):
    argv = [UPDATER, *args]
    if "-D" in args or "-U" in args:
        # Discovery and updates may search the network by multicast: only ever
        # inside a private network namespace.
        reason = netns.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        argv = netns.command(argv)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="updater-cli-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def store(self, *args):
        return run(*args, "-i", self.tmp)

    def assert_rejected(self, result, error):
        """A command-line error: the message, then version, copyright and short usage; exit 1."""
        self.assertEqual(result.returncode, 1, result)
        self.assertTrue(result.stderr.startswith(error + "\n"), result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], VERSION)
        self.assertIn("Copyright", lines[1])
        self.assertEqual(len(lines), 2)
        self.assertIn(SHORT_USAGE, result.stderr)
        self.assertNotIn("Commands:", result.stderr)

    def test_no_arguments_prints_version_copyright_and_short_usage(self):
        r = run()
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], VERSION)
        self.assertRegex(lines[1], r"^Copyright .*2026 Telmorix")
        self.assertEqual(len(lines), 2)
        self.assertTrue(r.stderr.startswith(SHORT_USAGE), r.stderr)
        self.assertNotIn("Commands:", r.stderr)
        # Unknown words are dropped: the same as no arguments.
        self.assertEqual((run("-a").returncode, run("-a").stderr), (0, r.stderr))

    def test_help_blocks(self):
        full = run("-h")
        extended = run("-X", "1", "-h")
        after = run("-h", "-X", "1")
        for r in (full, extended, after):
            self.assertEqual(r.returncode, 0)
            self.assertIn("  Parameters to commands:\n", r.stderr)
            self.assertIn("  Commands:\n", r.stderr)
            self.assertIn(" Sample usage:\n", r.stderr)
        self.assertIn("  Extended Parameters:\n", extended.stderr)
        self.assertIn("  Extended Commands:\n", extended.stderr)
        self.assertIn("     -X <BIT_MASK>            - Bitmask for Logging\n", extended.stderr)
        self.assertNotIn("Extended", full.stderr)
        self.assertNotIn("Extended", after.stderr)
        self.assertIn("     -d <device>              - Device serial number of the device to access.\n", full.stderr)
        self.assertIn("(http://127.0.0.1:8570/cgi/u)", full.stderr)

    def test_serial_number_spellings_select_the_same_device(self):
        for words in (["-d", "0x40f5849a"], ["-d", "0X40F5849A"], ["-d=40F5849A"], ["-d", "40F5849A"]):
            with self.subTest(words=words):
                r = self.store("-G", *words)
                self.assertIn("Retrieving firmware for device with serial number 40F5849A\n", r.stdout)
                self.assertIn("No build specified\nUsing Latest build\n", r.stdout)
                # The download itself cannot run here and must not pass for success.
                self.assertEqual(r.returncode, 1)

    def test_command_line_errors(self):
        cases = [
            (["-d", "40F5849G"], "Invalid serial number obtained from argument [40F5849G]"),
            (["-d", "0"], "Invalid serial number obtained from argument [0]"),
            (["-r", "0xZZ"], "Invalid router serial number obtained from argument [ZZ]"),
            (["-t", "usb"], "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"),
            (["--http", "--https"],
             "Multiple update server URLs specified. Choose one of: --https, --http, or -u <host:port>."),
            (["-u", "a:1", "-u", "b:2"],
             "Multiple update server URLs specified. Choose one of: --https, --http, or -u <host:port>."),
            (["-Y"], "Unhandled command: [-Y]"),
        ]
        for words, error in cases:
            with self.subTest(words=words):
                self.assert_rejected(self.store("-D", *words), error)
        # A rejected command line acts on nothing, not even the store directory.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_info_and_check_only_create_the_store_directory(self):
        for command in ("-I", "-C"):
            with self.subTest(command=command):
                shutil.rmtree(os.path.join(self.tmp, "updater"), ignore_errors=True)
                r = self.store(command)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.stdout, VERSION + "\n")
                self.assertEqual(r.stderr, "")
                self.assertTrue(os.path.isdir(os.path.join(self.tmp, "updater")))
        # Nested missing parents are created as well.
        nested = os.path.join(self.tmp, "a", "b")
        self.assertEqual(run("-I", "-i", nested).returncode, 0)
        self.assertTrue(os.path.isdir(os.path.join(nested, "updater")))

    def run_as_user_without_account(self, env_home, *args):
        """Runs as a uid with no password entry, so the home directory comes from HOME."""
        uid = 54321
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv")
        try:
            pwd.getpwuid(uid)
            self.skipTest("uid %d has an account" % uid)
        except KeyError:
            pass
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if env_home is not None:
            env["HOME"] = env_home
        return subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", UPDATER, *args],
                              capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)

    def test_default_store_directory_is_below_the_home_directory(self):
        os.chmod(self.tmp, 0o777)
        r = self.run_as_user_without_account(self.tmp, "-I")
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, ".telmorix", "updater")))

    def test_no_home_directory_is_an_error(self):
        r = self.run_as_user_without_account(None, "-I")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("No home directory found", r.stderr)
        self.assertFalse(os.path.exists("/.telmorix"))

    def test_unusable_store_directory(self):
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        r = run("-I", "-i", blocker)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, VERSION + "\n")
        self.assertEqual(r.stderr, "Could not find updater directory at %s/updater\n%s\n" % (blocker, STORE_HINT))

    def test_guards_of_the_commands(self):
        cases = [
            (["-G"], ["-G must specify a specific device via -d", "--help for usage information"], False),
            (["-U"], ["Must specify the specific device to be updated"], False),
            (["-U", "-d"], ["Must specify the specific device to be updated"], False),
            (["-N"], ["Must specify the serial port used for connecting"], False),
            (["-B"], ["Error must supply a serial number for the List Builds command"], True),
            (["-L"], ["Error must supply a serial number for the List Local Builds command"], True),
            (["-J"], ["Error must supply a serial number for the Get JWT command"], True),
        ]
        for words, errors, usage in cases:
            with self.subTest(words=words):
                r = self.store(*words)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, VERSION + "\n")
                expected = "".join(e + "\n" for e in errors)
                if usage:
                    self.assertTrue(r.stderr.startswith(expected + SHORT_USAGE), r.stderr)
                else:
                    self.assertEqual(r.stderr, expected)

    def test_operations_that_fail_report_it_and_fail_the_run(self):
        # No update server answers and /dev/null is no chip: each operation says
        # what went wrong on standard error and the run exits 1.
        cases = [
            (["-U", "-d", "40F5849A"], "Could not find valid build for this device.\n"),
            (["-U", "-t", "RECOVER", "-s", "/dev/null"], "Could not get Device Identifier"),
            (["-N", "-s", "/dev/null"], "Got no response from chip\n"),
        ]
        for words, error in cases:
            with self.subTest(words=words):
                r = self.store(*words, "-u", "127.0.0.1:9")
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(error, r.stderr)

    def test_discover_takes_precedence_over_update(self):
        r = self.store("-D", "-U")
        self.assertIn("Searching for Quorvelle devices\n", r.stdout)
        self.assertNotIn("Must specify the specific device", r.stderr)

    def test_debug_mask_from_the_command_line(self):
        r = self.store("-I", "-X", "0x10000")
        self.assertEqual(r.returncode, 0)
        self.assertIn("\nApplication parameters:[%s]\n" % os.path.basename(UPDATER), r.stderr)
        self.assertIn("\t[-X]\n\t[0x10000]\n", r.stderr)
        r = self.store("-I", "-X", "5q")
        self.assertEqual(r.returncode, 0)
        self.assertIn('Invalid format for "-X" parameter, unprocessed characters [q]\n', r.stderr)


if __name__ == "__main__":
    unittest.main()
