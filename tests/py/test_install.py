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
    "share/bash-completion/completions/updater",
    "lib/udev/rules.d/60-quorvelle.rules",
]
EXECUTABLES = ["bin/updater", "bin/quorvelle-update-server", "bin/quorvelle-vdev"]
DEPENDS = ["libusb-1.0-0", "libhidapi-libusb0", "libcurl4", "zlib1g", "libzmq5", "libczmq4", "python3"]

OPTION = re.compile(r"--?[A-Za-z]+")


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


def complete(*words):
    """What the completion function offers for the last word."""
    script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _updater; echo "${COMPREPLY[*]}"'
    r = run(["bash", "-c", script, "bash", COMPLETION, "updater", *words])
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
        env = dict(os.environ, MANWIDTH="80")
        r = run(["man", "-l", "--warnings", MAN_SOURCE], env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stderr, "")
        self.assertIn("EXIT STATUS", r.stdout)
        r = run(["groff", "-ww", "-z", "-t", "-man", MAN_SOURCE])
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
                       "-n and -Z argument are accepted and have no effect"]:
            self.assertIn(needle, text)
        self.assertRegex(text, r"EXIT STATUS\n\s+0\s+Success")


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
        self.assertEqual(complete("-d", ""), [])  # a serial number: nothing to guess
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "store"))
            open(os.path.join(tmp, "x.bird"), "w").close()
            self.assertEqual(complete("-i", tmp + "/"), [tmp + "/store"])
            self.assertIn(tmp + "/x.bird", complete("-f", tmp + "/"))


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
        r = run([os.path.join(prefix, "bin/quorvelle-vdev"), "--help"])
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("--device", r.stdout)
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
