"""The update-server tool as a site runs it, with the real updater: over HTTPS
with the site's own certificate authority, and exported as static files that
a real nginx serves; and the service files installed with it. Everything
listens on 127.0.0.1."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from test_download_e2e import free_port, read

UPDATER = os.environ.get("UPDATER", "updater")
BINARY_DIR = os.environ.get("BINARY_DIR", ".")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER_TOOL = os.path.join(BINARY_DIR, "tools", "update-server", "update-server")
BIRDTOOL = os.path.join(BINARY_DIR, "tools", "birdtool", "birdtool")
UNIT = "quorvelle-update-server.service"
MAN_PAGE = os.path.join(SOURCE_DIR, "packaging", "quorvelle-update-server.8")
SERIAL = "40F5849A"
OTHER = "0BADCAFE"
# build -> version; 1400 is the newest version.
BUILDS = {1234: "1.2.3", 1300: "1.2.10", 1400: "1.10.0"}
FINGERPRINT = ["0A1B2C3D", "00000001", "00000002", "00000003"]


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


def make_repository(root):
    """Two devices, a recovery image and a fingerprint map."""
    def bird(folder, build, version, serial, model, size="8k"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        run([BIRDTOOL, "-o", os.path.join(root, folder, "fw-%d.bird" % build), "--serial", serial,
             "--model", model, "--build", str(build), "--version", version,
             "--loader", "0x10000000:random:1k", "--firmware", "0x4000:random:" + size, "--seed", str(build)]
            ).check_returncode()
    for build, version in BUILDS.items():
        bird(SERIAL, build, version, SERIAL, "QV-Hub")
    bird(OTHER, 42, "1.0.0", OTHER, "QV-IO 4", size="64k")
    bird("default", 77, "2.0.0", "0", "LIVELOADER")
    with open(os.path.join(root, "fingerprints.txt"), "w") as f:
        f.write("# chip words                       serial    build\n")
        f.write(" ".join(FINGERPRINT) + " %s 1300\n" % SERIAL)
        f.write("0000000a 0000000B 0000000C 0000000D BFFECCEB\n")


class Server:
    """The update-server tool on a free loopback port, with its request log."""

    def __init__(self, repo, log_path, *options):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([SERVER_TOOL, "-p", "0", *options, repo], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(https?)://127\.0\.0\.1:(\d+)(/cgi/u)", line)
        if not m:
            self.stop()
            raise RuntimeError("update-server did not start: %r" % line)
        self.port = int(m.group(2))
        self.url = "%s://127.0.0.1:%d/cgi/u" % (m.group(1), self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()
        self.log.close()


class Nginx:
    """A real nginx on loopback, with its own prefix, logs and temporary files."""

    def __init__(self, prefix, include, port):
        os.makedirs(prefix)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 256; }\n"
                    "http {\n  access_log off;\n" % (prefix, prefix))
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                f.write("  %s_temp_path %s/%s;\n" % (kind, prefix, kind))
            f.write("  include %s;\n}\n" % include)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not start: " + self.proc.stderr.read())
                time.sleep(0.05)
        self.url = "http://127.0.0.1:%d/cgi/u" % port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=20)
        self.proc.stderr.close()


def get(url, query):
    """(status, body) of one GET with the query string as the updater writes it."""
    try:
        with urllib.request.urlopen(url + "?" + query, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="update-server-https-")
        cls.repo = os.path.join(cls.tmp, "repo")
        make_repository(cls.repo)
        cls.ca, key, cert = (os.path.join(cls.tmp, n) for n in ("ca.pem", "server.key", "server.pem"))
        ca_key, csr = os.path.join(cls.tmp, "ca.key"), os.path.join(cls.tmp, "server.csr")
        ext = os.path.join(cls.tmp, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        for args in (
                ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", cls.ca, "-days", "2",
                 "-subj", "/CN=Site test CA"],
                ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                ["x509", "-req", "-in", csr, "-CA", cls.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                 "-days", "2", "-extfile", ext]):
            run(["openssl", *args]).check_returncode()
        cls.server = Server(cls.repo, os.path.join(cls.tmp, "server.log"), "--tls-cert", cert, "--tls-key", key)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def updater(self, *args, ca=None):
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        if ca:
            env["SSL_CERT_FILE"] = ca
        store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
        return run([UPDATER, *args, "-i", store, "-u", self.server.url], env=env), store

    def test_updater_trusts_the_site_ca_named_in_ssl_cert_file(self):
        self.assertTrue(self.server.url.startswith("https://"))
        r, _ = self.updater("-B", "-d", SERIAL, ca=self.ca)
        self.assertEqual(r.returncode, 0, r)
        self.assertRegex(r.stdout, r"1400\s+1\.10\.0")
        r, store = self.updater("-G", "-b", "1300", "-d", SERIAL, ca=self.ca)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(read(os.path.join(store, "updater", SERIAL, "1300.bird")),
                         read(os.path.join(self.repo, SERIAL, "fw-1300.bird")))

    def test_updater_refuses_the_server_without_it(self):
        r, store = self.updater("-G", "-b", "1300", "-d", SERIAL)
        self.assertEqual(r.returncode, 1, r)
        self.assertFalse(os.path.exists(os.path.join(store, "updater", SERIAL, "1300.bird")))


class StaticExportTest(unittest.TestCase):
    """The exported tree behind nginx answers as the server does."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="update-server-export-")
        os.chmod(cls.tmp, 0o755)  # nginx's workers run as an unprivileged user
        cls.repo = os.path.join(cls.tmp, "repo")
        make_repository(cls.repo)
        cls.server = Server(cls.repo, os.path.join(cls.tmp, "server.log"), "--jwt-key", "k")
        port = free_port()
        export = os.path.join(cls.tmp, "export")
        r = run([SERVER_TOOL, "--export", export, "-p", str(port), cls.repo])
        if r.returncode != 0:
            cls.server.stop()
            raise RuntimeError("export failed: %r" % r)
        cls.nginx = Nginx(os.path.join(cls.tmp, "nginx"), os.path.join(export, "nginx.conf"), port)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_reply_is_the_servers(self):
        fp = "%20".join(FINGERPRINT)
        queries = ["op=hi&rv=2&", "op=qu&sn=%s&" % SERIAL, "op=builds&sn=%s&" % SERIAL, "op=qu&sn=BFFECCEB&",
                   "brief=true&fp=%s&op=fix&" % fp,
                   "brief=true&fp=0000000A%200000000B%200000000C%200000000D&op=fix&",
                   # failures: unknown device, build or chip, and malformed values
                   "op=builds&sn=12345678&", "bld=999&fw=QV-Hub&no_cal=false&op=bird&sn=%s&" % SERIAL,
                   "brief=true&fp=00000009%2000000009%2000000009%2000000009&op=fix&", "op=qu&sn=../../etc&",
                   "bld=..%2F1234&fw=x&no_cal=false&op=bird&sn=40F5849A&", "op=nothing&", ""]
        queries += ["bld=%d&fw=QV-Hub&no_cal=false&op=bird&sn=%s&" % (b, SERIAL) for b in BUILDS]
        queries += ["bld=42&fw=QV-IO_4&no_cal=true&op=bird&sn=%s&" % OTHER]
        for query in queries:
            with self.subTest(query=query):
                status, body = get(self.server.url, query)
                static_status, static_body = get(self.nginx.url, query)
                self.assertEqual(static_status == 200, status == 200, (status, static_status))
                self.assertEqual(static_body if status == 200 else b"", body if status == 200 else b"")
        # The successes above were real answers, not a shared failure.
        self.assertEqual(get(self.nginx.url, "op=qu&sn=%s&" % SERIAL), (200, b"ok\n1400\nQV-Hub\n"))

    def test_updater_gets_the_same_results_from_both(self):
        # (command line, the build file it stores)
        flows = [(["-B", "-d", SERIAL], None), (["-G", "-d", SERIAL], "1400.bird"),
                 (["-G", "-b", "1234", "-d", SERIAL], "1234.bird"), (["-G", "-d", OTHER], "42.bird"),
                 (["-B", "-d", "12345678"], None), (["-G", "-b", "999", "-d", SERIAL], None)]
        for flow, stored in flows:
            with self.subTest(flow=flow):
                results = []
                for url in (self.server.url, self.nginx.url):
                    store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
                    r = run([UPDATER, *flow, "-i", store, "-u", url])
                    device = os.path.join(store, "updater", flow[-1])
                    held = {n: read(os.path.join(device, n)) for n in sorted(os.listdir(device))
                            if n.endswith(".bird")} if os.path.isdir(device) else {}
                    results.append((r.returncode, r.stdout.replace(url, "URL"), r.stderr.replace(url, "URL"), held))
                self.assertEqual(results[1], results[0])
                self.assertEqual(list(results[0][3]), [stored] if stored else [])
        # Device tokens are signed when asked for: only the server has them.
        self.assertNotIn("Failed", run([UPDATER, "-J", "-d", SERIAL, "-u", self.server.url, "-i", self.tmp]).stderr)
        self.assertIn("Failed to retrieve jwt", run([UPDATER, "-J", "-d", SERIAL, "-u", self.nginx.url, "-i", self.tmp]).stderr)


def help_options():
    text = run([SERVER_TOOL, "--help"]).stdout
    return set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", text, re.M)) | set(re.findall(r"^\s+(-\w),", text, re.M))


def man_options():
    """Option tags of the man page's OPTIONS section."""
    options, section, tag_next = set(), None, False
    with open(MAN_PAGE, encoding="utf-8") as f:
        for line in f:
            if line.startswith(".SH "):
                section = line[4:].strip().strip('"')
            elif line.startswith(".TP"):
                tag_next = section == "OPTIONS"
            elif tag_next:
                tag_next = False
                tag = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-")
                options.update(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", tag))
    return options


class ServiceFilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="update-server-service-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def staged_root(self):
        """The build installed below an empty root, beside the system's own units."""
        root = os.path.join(self.tmp, "root")
        r = run(["cmake", "--install", BINARY_DIR, "--prefix", os.path.join(root, "usr")])
        self.assertEqual(r.returncode, 0, r)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True,
                        dirs_exist_ok=True)
        return root

    def analyze(self, *args, root):
        return run(["systemd-analyze", *args, "--root=" + root, "/usr/lib/systemd/system/" + UNIT])

    def skip_unless_systemd_analyze_runs(self):
        if not shutil.which("systemd-analyze") or not os.path.isdir("/usr/lib/systemd/system"):
            self.skipTest("systemd-analyze is not installed")
        probe = os.path.join(self.tmp, "probe.service")
        with open(probe, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        r = run(["systemd-analyze", "verify", "--man=no", probe])
        if r.returncode != 0:
            self.skipTest("systemd-analyze cannot verify units here: " + r.stderr)

    def test_unit_verifies_and_runs_the_installed_program_sandboxed(self):
        self.skip_unless_systemd_analyze_runs()
        root = self.staged_root()
        self.assertTrue(os.access(os.path.join(root, "usr/bin/quorvelle-update-server"), os.X_OK))
        r = self.analyze("verify", "--man=no", root=root)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # Without the program where the unit looks for it, verification fails.
        os.remove(os.path.join(root, "usr/bin/quorvelle-update-server"))
        self.assertNotEqual(self.analyze("verify", "--man=no", root=root).returncode, 0)
        # Exposure 2.0 at most: a dynamic user, the file system read-only, no privileges.
        r = self.analyze("security", "--offline=yes", "--threshold=20", root=root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for setting in ("User=/DynamicUser=", "ProtectSystem=", "ProtectHome=", "NoNewPrivileges=",
                        "CapabilityBoundingSet=~CAP_SYS_ADMIN"):
            self.assertRegex(r.stdout, r"(?m)^✓ " + re.escape(setting))

    def test_man_page_renders_and_lists_every_option(self):
        r = run(["man", "-l", "--warnings", MAN_PAGE], env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = run(["groff", "-ww", "-z", "-man", MAN_PAGE])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("--export", help_options())
        self.assertEqual(man_options(), help_options())
        installed = os.path.join(self.tmp, "usr")
        self.assertEqual(run(["cmake", "--install", BINARY_DIR, "--prefix", installed]).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(installed, "share/man/man8/quorvelle-update-server.8.gz")))


if __name__ == "__main__":
    unittest.main()
