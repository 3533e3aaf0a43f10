# labels: e2e usb
"""--json and --version: each command's result as one JSON document on
standard output, read back with a JSON parser, against the virtual device on
the emulated USB bus, the update server and the simulated LPC boot ROM."""
import json
import os
import shlex
import subprocess
import tempfile
import unittest

from test_download_e2e import UpdateServer
from test_recovery_e2e import LPC_WORDS, LpcRom
from test_update_e2e import (SERVER_TOOL, SOURCE_DIR, UPDATER, ServerAndDevicesTest, device, make_bird,
                             personalised, firmware_image, usb_available)

MAN_PAGE = os.path.join(SOURCE_DIR, "packaging", "updater.1")


def man_jq_examples():
    """The man page's "updater ... --json | jq ..." lines as (updater words, jq words)."""
    examples = []
    with open(MAN_PAGE, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n").replace("\\-", "-")
            if line.startswith("updater ") and "--json | jq " in line:
                command, jq = line.split(" | ", 1)
                examples.append((shlex.split(command)[1:], shlex.split(jq)))
    return examples

DEVICE_FIELDS = ["serial", "module", "router", "router_serial", "bus_address", "model", "model_code", "version",
                 "build", "name", "transport", "address", "port", "error"]
RESULT_FIELDS = {"command", "result", "error", "messages"}


def run(*args, env=None, timeout=240):
    return subprocess.run([UPDATER, *args], capture_output=True, text=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)


class JsonTestCase(unittest.TestCase):
    def document(self, result, status=0):
        """The one document on standard output; nothing else is there."""
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        doc = json.loads(result.stdout)  # raises on anything but exactly one document
        self.assertIsInstance(doc, dict)
        self.assertTrue(RESULT_FIELDS <= set(doc), doc)
        self.assertEqual(doc["result"], "ok" if status == 0 else "error", doc)
        # Messages stay on standard error, where the version line went too.
        self.assertIn("Updater (Version: ", result.stderr)
        return doc


class VersionAndCommandLineTest(JsonTestCase):
    def test_version(self):
        r = run("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Updater (Version: 2.12.3 May 19 2026)\n", ""))
        r = run("--json", "--version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout), {"name": "Updater", "version": "2.12.3", "date": "May 19 2026"})

    def test_command_line_error_is_a_document_too(self):
        with tempfile.TemporaryDirectory() as store:
            r = run("--json", "-L", "-d", "40F5849G", "-i", store)
        doc = self.document(r, 1)
        self.assertEqual(doc["error"], "Invalid serial number obtained from argument [40F5849G]")
        self.assertIn("Application Usage:", r.stderr)

    def test_local_builds_and_a_missing_serial_number(self):
        with tempfile.TemporaryDirectory() as store:
            folder = os.path.join(store, "updater", "40F5849A")
            os.makedirs(folder)
            make_bird(os.path.join(folder, "1300.bird"), store)
            open(os.path.join(folder, "notes.txt"), "w").close()
            doc = self.document(run("--json", "-L", "-d", "40F5849A", "-i", store))
            self.assertEqual((doc["command"], doc["serial"]), ("list_local_builds", "40F5849A"))
            self.assertEqual(doc["builds"], [{"build": 1300, "version": "2.13.0"},
                                             {"build": None, "entry": "notes.txt", "version": ""}])
            doc = self.document(run("--json", "-L", "-i", store), 1)
            self.assertEqual(doc["error"], "Error must supply a serial number for the List Local Builds command")


@unittest.skipUnless(usb_available(), "the USB test double (umockdev GObject bindings) is not installed")
class JsonDeviceTest(JsonTestCase, ServerAndDevicesTest):
    MAIN, OTHER = 0x40F58600, 0x40F58601

    @classmethod
    def setUpClass(cls):
        cls.require_tools()
        cls.work = tempfile.mkdtemp(prefix="updater-json-")
        repo = os.path.join(cls.work, "repo", "%08X" % cls.MAIN)
        os.makedirs(repo)
        make_bird(os.path.join(repo, "fw-1300.bird"), cls.work)
        cls.start_rig([device("%08X" % cls.MAIN, name="Bench hub"),
                       device("%08X" % cls.OTHER, module=8, version="2.10.3")], server_class=UpdateServer)

    def updater(self, *args, server=None):
        return run("--json", *args, "-i", self.store, "-u", server or self.server.host_port,
                   env=self.updater_env())

    def test_discover(self):
        doc = self.document(self.updater("-D", "-t", "USB"))
        self.assertEqual((doc["command"], doc["transport"]), ("discover", "USB"))
        devices = {d["serial"]: d for d in doc["devices"]}
        self.assertEqual(sorted(devices), ["%08X" % self.MAIN, "%08X" % self.OTHER])
        for d in devices.values():
            self.assertEqual(list(d), DEVICE_FIELDS)
        main = devices["%08X" % self.MAIN]
        self.assertEqual((main["module"], main["model"], main["model_code"], main["version"], main["build"],
                          main["name"], main["transport"], main["error"]),
                         (6, "Saffiron", 19, "2.12.3", 1000, "Bench hub", "USB", None))
        # Firmware before 2.10.4 has no name to read.
        self.assertEqual((devices["%08X" % self.OTHER]["module"], devices["%08X" % self.OTHER]["name"]), (8, ""))

    def test_server_lists_and_token(self):
        sn = "%08X" % self.MAIN
        doc = self.document(self.updater("-B", "-d", sn))
        self.assertEqual((doc["command"], doc["serial"], doc["builds"]),
                         ("list_builds", sn, [{"build": 1300, "version": "2.13.0"}]))
        doc = self.document(self.updater("-J", "-d", sn))
        self.assertEqual(doc["command"], "jwt")
        self.assertEqual(len(doc["token"].split(".")), 3, doc)

    def test_get_and_update(self):
        sn = "%08X" % self.MAIN
        doc = self.document(self.updater("-G", "-d", sn))
        self.assertEqual((doc["command"], doc["serial"], doc["build"]), ("download", sn, 1300))
        doc = self.document(self.updater("-G", "-U", "-d", sn))
        self.assertEqual((doc["command"], doc["serial"], doc["build"], doc["transferred"], doc["error"]),
                         ("update", sn, 1300, "1300.bird", None))
        self.assertEqual(doc["download"], {"serial": sn, "build": 1300, "result": "ok"})
        self.assertEqual(self.vdev.firmware(sn), personalised(firmware_image(), self.MAIN))

    def test_jq_examples_of_the_man_page(self):
        examples = man_jq_examples()
        self.assertGreaterEqual(len(examples), 4)
        self.document(self.updater("-G", "-d", "%08X" % self.MAIN))  # something for -L to list
        for words, jq in examples:
            with self.subTest(example=" ".join(words)):
                words = [w.replace("40F5849A", "%08X" % self.MAIN) for w in words]
                r = self.updater(*words)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                out = subprocess.run(jq, input=r.stdout, capture_output=True, text=True, timeout=30)
                self.assertEqual((out.returncode, out.stderr), (0, ""), r.stdout)
                self.assertNotEqual(out.stdout.strip(), "", r.stdout)
                self.assertNotIn("null", out.stdout)

    def test_failed_update_names_the_cause(self):
        bird = make_bird(os.path.join(self.store, "fw.bird"), self.work)
        doc = self.document(self.updater("-U", "-d", "11111111", "-f", bird), 1)
        self.assertEqual((doc["command"], doc["serial"], doc["file"]), ("update", "11111111", bird))
        self.assertEqual(doc["error"], "Failed to connect to module [11111111]")
        self.assertEqual(doc["messages"][0], doc["error"])


@unittest.skipUnless(os.access(SERVER_TOOL, os.X_OK), "needs the update-server tool")
class JsonFingerprintTest(JsonTestCase):
    def test_fingerprint(self):
        rom = LpcRom()
        try:
            with tempfile.TemporaryDirectory() as store:
                doc = self.document(run("--json", "-N", "-s", rom.pty, "-i", store))
        finally:
            rom.stop()
        self.assertEqual((doc["command"], doc["port"]), ("fingerprint", rom.pty))
        self.assertEqual(doc["fingerprint"], ["%08X" % w for w in LPC_WORDS])


if __name__ == "__main__":
    unittest.main()
