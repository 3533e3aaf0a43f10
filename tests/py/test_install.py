# labels: install
"""The installed tree, the man page, the bash completion, the udev rule and the Debian package."""
import fnmatch
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

UPDATER = os.environ.get("UPDATER", "updater")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("BINARY_DIR", "")
PACKAGING = os.path.join(SOURCE_DIR, "packaging")
MAN_SOURCE = os.path.join(PACKAGING, "updater.1")
VDEV_MAN_SOURCE = os.path.join(PACKAGING, "quorvelle-vdev.1")
COMPLETION = os.path.join(PACKAGING, "updater.bash-completion")
RULES = os.path.join(PACKAGING, "60-quorvelle.rules")

INSTALLED = [
    "bin/updater",
    "bin/quorvelle-update-server",
    "bin/quorvelle-vdev",
    "share/quorvelle-updater/virtual-device/vdev.py",
    "share/quorvelle-updater/virtual-device/vdevice/hub.py",
    "share/quorvelle-updater/usb-double/usbdouble.py",
    "share/man/man1/updater.1.gz",
    "share/man/man1/quorvelle-vdev.1.gz",
    "share/man/man8/quorvelle-update-server.8.gz",
    "lib/systemd/system/quorvelle-update-server.service",
    "share/doc/quorvelle-updater/changelog.gz",
    "share/doc/quorvelle-updater/copyright",
    "share/lintian/overrides/quorvelle-updater",
    "share/bash-completion/completions/updater",
    "lib/udev/rules.d/60-quorvelle.rules",
]
EXECUTABLES = ["bin/updater", "bin/quorvelle-update-server", "bin/quorvelle-vdev"]
DEPENDS = ["libusb-1.0-0", "libhidapi-libusb0", "libcurl4", "zlib1g", "libzmq5", "libczmq4", "python3"]

OPTION = re.compile(r"--?[A-Za-z]+(?:-[A-Za-z]+)*")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **kw)


def usage_options():
    """Options of the full usage text: the entry column and the help line."""
    text = run([UPDATER, "-X", "1", "-h"]).stderr
    options = set()
    for line in text.splitlines():
        if line.startswith("     -"):
            options.update(OPTION.findall(line[5:30]))
        elif "for full usage information" in line:
            options.update(OPTION.findall(line))
    return options


def man_options():
    """Tags of the entries in the man page's COMMANDS and OPTIONS sections."""
    options, section, tag_next = set(), None, False
    with open(MAN_SOURCE, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH "):
                section = line[4:].strip('"')
            elif line.startswith(".TP"):
                tag_next = section in ("COMMANDS", "OPTIONS")
            elif tag_next:
                tag_next = False
                tag = re.sub(r"\\f[BIRP]", "", line.split(" ", 1)[1]).replace("\\-", "-")
                options.update(o for o in OPTION.findall(tag))
    return options


COMPLETE_SCRIPT = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _updater; echo "${COMPREPLY[*]}"'


def complete(*words, home=None):
    """What the completion function offers for the last word."""
    env = dict(os.environ, HOME=home) if home else None
    r = run(["bash", "-c", COMPLETE_SCRIPT, "bash", COMPLETION, "updater", *words], env=env)
    if r.returncode != 0 or r.stderr:
        raise AssertionError(r)
    return r.stdout.split()


def rule_lines():
    with open(RULES, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def rule_value(line, key):
    m = re.search(re.escape(key) + r'=="([^"]*)"', line)
    return m.group(1) if m else None


class ManPageTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        for page in (MAN_SOURCE, VDEV_MAN_SOURCE):
            for width in ("60", "80", "132"):
                with self.subTest(page=os.path.basename(page), width=width):
                    r = run(["man", "-l", "--warnings", page], env=dict(os.environ, MANWIDTH=width))
                    self.assertEqual(r.returncode, 0, r)
                    self.assertEqual(r.stderr, "")
                    self.assertIn("EXAMPLES", r.stdout)
            r = run(["groff", "-ww", "-z", "-t", "-man", page])
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_options_match_the_usage_text(self):
        usage = usage_options()
        self.assertIn("-OVERRIDE", usage)  # the extended block was read
        self.assertIn("--help", usage)
        self.assertEqual(man_options(), usage)

    def test_covers_exit_statuses_store_and_recovery(self):
        r = run(["man", "-l", MAN_SOURCE], env=dict(os.environ, MANWIDTH="200"))
        text = r.stdout
        for needle in ["~/.telmorix/updater", "SERIAL/.settings", "SERIAL/BUILD.bird", "LATEST_DOWNLOAD",
                       "LATEST_TRANSFER", "-U -t RECOVER -s port", "0x1FC9:0x0130", "dialout",
                       "udevadm control --reload-rules && udevadm trigger",
                       "-n and -Z argument are accepted and have no effect",
                       "http_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "JSON OUTPUT",
                       "jq -r '.devices[] | .serial"]:
            self.assertIn(needle, text)
        self.assertRegex(text, r"EXIT STATUS\n\s+0\s+Success")
        synopsis = text[text.index("SYNOPSIS"):text.index("DESCRIPTION")]
        for option in ("-D", "-B", "-L", "-J", "-G", "-U", "-N", "--json", "--version", "-t RECOVER"):
            self.assertIn(option, synopsis)
        # -D ignores -d: no example may pretend otherwise.
        examples = text[text.index("EXAMPLES"):]
        self.assertNotRegex(examples, r"updater -D[^\n]* -d ")


class CompletionTest(unittest.TestCase):
    def test_options(self):
        self.assertEqual(complete("--ht"), ["--http", "--https"])
        self.assertEqual(complete("-D"), ["-D"])
        self.assertEqual(complete("-O"), ["-OVERRIDE"])
        self.assertEqual(set(complete("")), usage_options())

    def test_arguments(self):
        self.assertEqual(complete("-t", ""), ["USB", "TCPIP", "RECOVER"])
        self.assertEqual(complete("-U", "-t", "R"), ["RECOVER"])
        self.assertIn("115200", complete("-o", ""))
        self.assertEqual(complete("-r", ""), [])  # a router's serial number: nothing to guess
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "store"))
            open(os.path.join(tmp, "x.bird"), "w").close()
            self.assertEqual(complete("-i", tmp + "/"), [tmp + "/store"])
            self.assertIn(tmp + "/x.bird", complete("-f", tmp + "/"))


    def test_device_serial_numbers_from_the_store(self):
        with tempfile.TemporaryDirectory() as home:
            store = os.path.join(home, ".telmorix", "updater")
            # Device folders, the default recovery image's, and things that are no device.
            for name in ("40F5849A", "2181F0EE", "BFFECCEB", "notes", "1234567"):
                os.makedirs(os.path.join(store, name))
            open(os.path.join(store, "D272031D"), "w").close()
            self.assertEqual(complete("-U", "-d", "", home=home), ["2181F0EE", "40F5849A"])
            self.assertEqual(complete("-d", "4", home=home), ["40F5849A"])
            # A store given with -i, as a separate word or joined.
            other = os.path.join(home, "other")
            os.makedirs(os.path.join(other, "updater", "0000ABCD"))
            self.assertEqual(complete("-i", other, "-d", "", home=home), ["0000ABCD"])
            self.assertEqual(complete("-i=" + other, "-d", "", home=home), ["0000ABCD"])
            self.assertEqual(complete("-d", "", home=os.path.join(home, "none")), [])

    def test_serial_ports_that_are_there(self):
        # A /dev of the test's own, in a private mount namespace.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        setup = ("mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && mkdir -p /dev/serial/by-id && "
                 "touch /dev/ttyUSB0 /dev/ttyACM1 /dev/ttyS0 /dev/tty5 /dev/serial/by-id/usb-FTDI_A10K-if00-port0 && "
                 "exec bash -c \"$0\" bash \"$@\"")
        r = run(["unshare", "--mount", "sh", "-c", setup, COMPLETE_SCRIPT, COMPLETION, "updater", "-s", ""])
        if r.returncode != 0:
            self.skipTest("no private mount namespace here: %s" % r.stderr.strip())
        self.assertEqual(r.stdout.split(), ["USB", "/dev/serial/by-id/usb-FTDI_A10K-if00-port0", "/dev/ttyUSB0",
                                            "/dev/ttyACM1"])
        with tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(complete("-s", tmp + "/"), [])  # nothing in it
            open(os.path.join(tmp, "pty"), "w").close()
            self.assertEqual(complete("-s", tmp + "/p"), [tmp + "/pty"])


class UdevRuleTest(unittest.TestCase):
    def test_every_rule_grants_uaccess(self):
        lines = rule_lines()
        self.assertTrue(lines)
        for line in lines:
            self.assertIn('TAG+="uaccess"', line)

    def test_quorvelle_product_ids_below_0x8000(self):
        rules = [l for l in rule_lines() if rule_value(l, "ATTRS{idVendor}") == "5e19"]
        self.assertEqual(len(rules), 1, rules)
        pattern = rule_value(rules[0], "ATTRS{idProduct}")
        # sysfs shows the product id as four lower-case hex digits.
        wrong = [p for p in range(0x10000) if fnmatch.fnmatchcase("%04x" % p, pattern) != (p < 0x8000)]
        self.assertEqual(wrong, [])
        self.assertIn('SUBSYSTEM=="usb"', rules[0])

    def test_boot_rom_usb_device_and_hidraw_node(self):
        rom = [l for l in rule_lines()
               if rule_value(l, "ATTRS{idVendor}") == "1fc9" and rule_value(l, "ATTRS{idProduct}") == "0130"]
        self.assertEqual(sorted(rule_value(l, "SUBSYSTEM") for l in rom), ["hidraw", "usb"])


class PostInstallTest(unittest.TestCase):
    """The post-install script re-applies the udev rule to Quorvelle devices
    (vendor 5e19) and the i.MX boot ROM (1fc9) only, not to every device on
    the machine. It runs against a /sys, /run/udev and udevadm of the test's
    own in a private mount namespace."""

    SCRIPT = r"""
        set -e
        mount -t tmpfs tmpfs /sys && mount -t tmpfs tmpfs /run
        mkdir -p /run/udev /sys/bus/usb/devices /sys/class/hidraw /sys/devices/usb1
        usb() { mkdir -p /sys/devices/usb1/$1; echo $2 > /sys/devices/usb1/$1/idVendor;
                ln -s ../../../devices/usb1/$1 /sys/bus/usb/devices/$1; }
        hidraw() { mkdir -p /sys/devices/usb1/$2/$2:1.0/hid/hidraw/$1;
                   ln -s ../.. /sys/devices/usb1/$2/$2:1.0/hid/hidraw/$1/device;
                   ln -s ../../devices/usb1/$2/$2:1.0/hid/hidraw/$1 /sys/class/hidraw/$1; }
        usb 1-1 5e19; usb 1-2 1d6b; usb 1-3 1fc9; usb 1-4 046d
        hidraw hidraw0 1-3; hidraw hidraw1 1-4
        mkdir /tmp/fakebin
        printf '#!/bin/sh\necho "udevadm $*" >> /tmp/fakebin/calls\n' > /tmp/fakebin/udevadm
        chmod +x /tmp/fakebin/udevadm
        PATH=/tmp/fakebin:$PATH sh "$1" configure
        cat /tmp/fakebin/calls
    """

    def test_triggers_only_quorvelle_and_boot_rom_devices(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        with tempfile.TemporaryDirectory() as tmp:
            script = self.SCRIPT.replace("/tmp/fakebin", os.path.join(tmp, "bin"))
            r = run(["unshare", "--mount", "sh", "-c", script, "sh", os.path.join(PACKAGING, "deb", "postinst")])
        if r.returncode != 0 and "mount" in r.stderr:
            self.skipTest("no private mount namespace here: %s" % r.stderr.strip())
        self.assertEqual(r.returncode, 0, r)
        calls = r.stdout.splitlines()
        self.assertEqual(calls[0], "udevadm control --reload-rules")
        triggered = sorted(c.split()[-1] for c in calls[1:])
        self.assertEqual(triggered, ["/sys/bus/usb/devices/1-1", "/sys/bus/usb/devices/1-3",
                                     "/sys/class/hidraw/hidraw0"])
        self.assertTrue(all(c.startswith("udevadm trigger --action=change ") for c in calls[1:]), calls)


class ServiceScriptsTest(unittest.TestCase):
    """The maintainer scripts and the update server's unit: systemd learns of
    the unit on installation and removal, a running server is stopped before
    removal and restarted after an upgrade, the unit is never enabled or
    started by the package, and nothing is asked of systemd where it does not
    run. systemctl and deb-systemd-invoke are stand-ins that record their
    calls, in a private mount namespace whose /run the case sets up."""

    SCRIPT = r"""
        set -e
        mount -t tmpfs tmpfs /run
        [ "$SYSTEMD" = yes ] && mkdir -p /run/systemd/system
        bin=$(mktemp -d)
        for tool in systemctl deb-systemd-invoke udevadm; do
          printf '#!/bin/sh
echo "%s $*" >> %s/calls
' $tool $bin > $bin/$tool
          chmod +x $bin/$tool
        done
        touch $bin/calls
        script=$1; shift
        PATH=$bin:$PATH sh "$script" "$@"
        grep -v '^udevadm' $bin/calls || true
    """

    def calls(self, script, *args, systemd=True):
        r = run(["unshare", "--mount", "sh", "-c", self.SCRIPT, "sh", os.path.join(PACKAGING, "deb", script), *args],
                env=dict(os.environ, SYSTEMD="yes" if systemd else "no"))
        self.assertEqual(r.returncode, 0, r)
        return r.stdout.splitlines()

    def test_daemon_reload_stop_and_restart(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        reload = "systemctl --system daemon-reload"
        unit = "quorvelle-update-server.service"
        cases = [
            (("postinst", "configure"), [reload]),
            (("postinst", "configure", "2.12.2"), [reload, "deb-systemd-invoke try-restart " + unit]),
            (("prerm", "remove"), ["deb-systemd-invoke stop " + unit]),
            (("prerm", "upgrade", "2.12.4"), []),
            (("postrm", "remove"), [reload]),
            (("postrm", "purge"), [reload]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.calls(*args), expected)
                self.assertEqual(self.calls(*args, systemd=False), [])


@unittest.skipUnless(BINARY_DIR, "needs the build directory (BINARY_DIR)")
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="updater-install-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_staging_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        r = run(["cmake", "--install", BINARY_DIR, "--prefix", prefix])
        self.assertEqual(r.returncode, 0, r)
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
        for path in EXECUTABLES:
            self.assertTrue(os.access(os.path.join(prefix, path), os.X_OK), path)
        self.assertEqual(glob.glob(os.path.join(prefix, "**", "birdtool"), recursive=True), [])
        self.assertEqual(glob.glob(os.path.join(prefix, "**", "__pycache__"), recursive=True), [])

        with gzip.open(os.path.join(prefix, "share/man/man1/updater.1.gz"), "rt") as f, \
                open(MAN_SOURCE, encoding="utf-8") as g:
            self.assertEqual(f.read(), g.read())
        r = run([os.path.join(prefix, "bin/updater"), "-h"])
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Sample usage", r.stderr)
        # The wrapper finds the virtual device relative to itself.
        # ... and leaves no byte code beside the installed files, which
        # removing the package would leave behind.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        r = run([os.path.join(prefix, "bin/quorvelle-vdev"), "--help"], env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("--device", r.stdout)
        self.assertEqual(glob.glob(os.path.join(prefix, "**", "__pycache__"), recursive=True), [])
        r = run([os.path.join(prefix, "bin/quorvelle-update-server"), "--help"])
        self.assertIn("REPOSITORY", r.stdout + r.stderr)

    def test_debian_package(self):
        out = os.path.join(self.tmp, "deb")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"), "-B", out])
        self.assertEqual(r.returncode, 0, r)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, debs)

        listing = run(["dpkg-deb", "-c", debs[0]]).stdout
        files = {line.split()[5].lstrip(".") for line in listing.splitlines()}
        for path in INSTALLED:
            self.assertIn("/usr/" + path, files)
        modes = {line.split()[5].lstrip("."): line.split()[0] for line in listing.splitlines()}
        for path in EXECUTABLES:
            self.assertEqual(modes["/usr/" + path], "-rwxr-xr-x", path)

        fields = run(["dpkg-deb", "-f", debs[0], "Package", "Version", "Depends"]).stdout
        self.assertIn("Package: quorvelle-updater", fields)
        self.assertIn("Version: 2.12.3", fields)
        depends = [d.strip().split(" ")[0] for d in re.search(r"Depends: (.*)", fields).group(1).split(",")]
        for package in DEPENDS:
            self.assertIn(package, depends)
        self.assertEqual(sorted(depends), sorted(set(depends)), "a package named twice in Depends")
        control = run(["dpkg-deb", "-I", debs[0]]).stdout
        self.assertRegex(control, r"\s+postinst\s+#!/bin/sh")
        self.assertRegex(control, r"\s+prerm\s+#!/bin/sh")
        self.assertRegex(control, r"\s+postrm\s+#!/bin/sh")
        # The programs are stripped, and their debug symbols kept by build id.
        with tempfile.TemporaryDirectory() as tree:
            run(["dpkg-deb", "-x", debs[0], tree])
            for path in EXECUTABLES[:2]:
                self.assertIn("stripped", run(["file", os.path.join(tree, "usr", path)]).stdout.split(", ")[-1])
        debug = glob.glob(os.path.join(out, "dbgsym-root", "usr", "lib", "debug", ".build-id", "*", "*.debug"))
        self.assertEqual(len(debug), 2, debug)
        # Every library the programs link directly comes from a declared package
        # (sanitizer run-times of instrumented builds aside).
        for program in ["bin/updater", "bin/quorvelle-update-server"]:
            built = os.path.join(BINARY_DIR, self._built(program))
            needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", built]).stdout)
            self.assertIn("libc.so.6", needed)
            resolved = run(["ldd", built]).stdout
            paths = dict(re.findall(r"^\s*(\S+) => (\S+)", resolved, re.M))
            paths.update((os.path.basename(p), p) for p in re.findall(r"^\s*(/\S+) \(", resolved, re.M))
            for lib in needed:
                owner = self._owner(paths[lib])
                if not re.match(r"lib(asan|ubsan|tsan|lsan)", owner):
                    self.assertIn(owner, depends, lib)

    @staticmethod
    def _owner(path):
        """The package that holds a library, whichever side of the merged /usr it was registered on."""
        for candidate in [path, path[4:] if path.startswith("/usr/") else "/usr" + path]:
            r = run(["dpkg", "-S", candidate])
            if r.returncode == 0:
                return r.stdout.split(":")[0]
        return ""

    @staticmethod
    def _built(program):
        return {"bin/updater": "updater", "bin/quorvelle-update-server": "tools/update-server/update-server"}[program]


if __name__ == "__main__":
    unittest.main()
