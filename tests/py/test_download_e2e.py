"""End-to-end download and build lists: the updater binary against the
update-server tool (and, for hostile replies, a tiny server in the test),
all on 127.0.0.1."""
import base64
import hashlib
import hmac
import http.server
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest


def refused(host_port):
    """The line after "Server request failed" when nothing listens at host_port."""
    return ("Nothing accepts connections at %s (connection refused): is the update server running there? If it runs "
            "elsewhere, give its address with -u HOST:PORT" % host_port)

UPDATER = os.environ.get("UPDATER", "updater")
BINARY_DIR = os.environ.get("BINARY_DIR", ".")
SERVER_TOOL = os.path.join(BINARY_DIR, "tools", "update-server", "update-server")
BIRDTOOL = os.path.join(BINARY_DIR, "tools", "birdtool", "birdtool")
SERIAL = "40F5849A"
JWT_KEY = "download-test-key"
# build -> version; 1400 is the newest version and so the server's latest.
BUILDS = {1234: "1.2.3", 1300: "1.2.10", 1400: "1.10.0"}


def run(*args, timeout=120):
    return subprocess.run([UPDATER, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def settings(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class UpdateServer:
    """The update-server tool on a free loopback port with its request log."""

    def __init__(self, repo, log_path, port=0):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([SERVER_TOOL, "-p", str(port), "--jwt-key", JWT_KEY, repo],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/cgi/u", line)
        if not m:
            self.stop()
            raise RuntimeError("update-server did not start: %r" % line)
        self.host_port = "127.0.0.1:" + m.group(1)
        self.url = "http://%s/cgi/u" % self.host_port

    def requests(self, at_least=0):
        """The logged requests as (path, query). The server logs a request after
        answering it, so wait until at least that many lines are there."""
        deadline = time.monotonic() + 20
        while True:
            with open(self.log_path) as f:
                found = re.findall(r" GET (\S+) \[([^\]]*)\] -> .*\n", f.read())
            if len(found) >= at_least or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    replies = {}
    trickle = None  # the op whose reply goes out one byte a second

    def do_GET(self):
        op = re.search(r"[?&]op=([^&]*)", self.path)
        if op and op.group(1) == self.trickle:
            return self.send_trickle(self.replies[self.trickle].encode())
        body = self.replies.get(op.group(1) if op else "")
        data = (body if body is not None else "unknown\n").encode()
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_trickle(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(1)
        except OSError:
            pass  # the client gave up, as it should

    def log_message(self, *args):
        pass


class ScriptedServer:
    """ScriptedHandler on a free loopback port, for one `with` block."""

    def __init__(self, replies, trickle=None):
        ScriptedHandler.replies, ScriptedHandler.trickle = replies, trickle
        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), ScriptedHandler)
        self.host_port = "127.0.0.1:%d" % self.httpd.server_address[1]

    def __enter__(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


class DownloadE2ETest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (SERVER_TOOL, BIRDTOOL):
            if not os.access(tool, os.X_OK):
                raise RuntimeError("build the tools first: missing " + tool)
        cls.tmp = tempfile.mkdtemp(prefix="updater-download-e2e-")
        cls.repo = os.path.join(cls.tmp, "repo")
        os.makedirs(os.path.join(cls.repo, SERIAL))
        for build, version in BUILDS.items():
            subprocess.run([BIRDTOOL, "-o", os.path.join(cls.repo, SERIAL, "fw-%d.bird" % build),
                            "--serial", SERIAL, "--model", "QV-Hub", "--build", str(build), "--version", version,
                            "--loader", "0x10000000:random:1k", "--firmware", "0x4000:random:8k",
                            "--seed", str(build)], check=True)
        cls.server = UpdateServer(cls.repo, os.path.join(cls.tmp, "server.log"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
        self.device_dir = os.path.join(self.store, "updater", SERIAL)

    def updater(self, *args, server=None):
        return run(*args, "-i", self.store, "-u", server or self.server.host_port)

    def assert_nothing_stored(self):
        if os.path.isdir(self.device_dir):
            self.assertEqual(os.listdir(self.device_dir), [".settings"])
            self.assertNotIn("LATEST_DOWNLOAD", settings(os.path.join(self.device_dir, ".settings")))

    def test_get_latest_stores_the_servers_bytes_and_the_history(self):
        before = len(self.server.requests())
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("No build specified\nUsing Latest build\nRetrieving build 1400\n"
                      "Validating build 1400 with server\nBuild 1400 is valid\n", r.stdout)
        self.assertEqual(r.stderr, "")
        self.assertEqual(read(os.path.join(self.device_dir, "1400.bird")),
                         read(os.path.join(self.repo, SERIAL, "fw-1400.bird")))
        history = settings(os.path.join(self.device_dir, ".settings"))
        self.assertEqual(history["LATEST_DOWNLOAD"], "1400.bird")
        self.assertRegex(history["LAST_DOWNLOAD_DATE"], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertEqual(sorted(os.listdir(self.device_dir)), [".settings", "1400.bird"])
        # The server logs each request after answering it, from its own
        # threads: the order of the lines is not the order of the requests.
        self.assertCountEqual(self.server.requests(before + 4)[before:], [
            ("/", "op=hi rv=2"),
            ("/", "op=qu sn=%s" % SERIAL),
            ("/", "op=builds sn=%s" % SERIAL),
            ("/", "bld=1400 fw=QV-Hub no_cal=false op=bird sn=%s" % SERIAL),
        ])

    def test_given_build_and_its_failures(self):
        # A listed build, through the full URL.
        r = self.updater("-G", "-d", SERIAL, "-b", "1234", server=self.server.url)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Retrieving firmware build 1234\nRetrieving build 1234\n", r.stdout)
        self.assertEqual(read(os.path.join(self.device_dir, "1234.bird")),
                         read(os.path.join(self.repo, SERIAL, "fw-1234.bird")))
        # Digits only: the command line turns 12a into 0, which means the latest.
        r = self.updater("-G", "-d", SERIAL, "-b", "12a")
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Retrieving firmware build 0\nRetrieving build 1400\n", r.stdout)
        self.assertEqual(settings(os.path.join(self.device_dir, ".settings"))["LATEST_DOWNLOAD"], "1400.bird")

        before = len(self.server.requests())
        r = self.updater("-G", "-d", SERIAL, "-b", "99")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "No valid build 99\n")
        self.assertNotIn("op=bird", " ".join(q for _, q in self.server.requests(before + 3)[before:]))

        # Override skips the list; the server then refuses the unknown build.
        before = len(self.server.requests())
        r = self.updater("-G", "-d", SERIAL, "-b", "99", "-OVERRIDE")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Override specified, skipping validation of build 99\n", r.stdout)
        self.assertEqual(r.stderr, "Download failed\nFailed to retrieve a valid BIRD file\n")
        queries = [q for _, q in self.server.requests(before + 3)[before:]]
        self.assertEqual(queries, ["op=hi rv=2", "op=qu sn=%s" % SERIAL,
                                   "bld=99 fw=QV-Hub no_cal=false op=bird sn=%s" % SERIAL])
        self.assertFalse(os.path.exists(os.path.join(self.device_dir, "99.bird")))

    def test_unreachable_server(self):
        closed = "127.0.0.1:%d" % free_port()
        r = self.updater("-G", "-d", SERIAL, server=closed)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "Server request failed for %s\n%s\n" % (closed, refused(closed)))
        self.assertFalse(os.path.exists(self.device_dir))
        # A list from a server never reached is no list: the run fails with the cause.
        for command in ("-B", "-J"):
            r = self.updater(command, "-d", SERIAL, server=closed)
            self.assertEqual(r.returncode, 1, r)
            self.assertEqual(r.stderr, "Server request failed for %s\n%s\n" % (closed, refused(closed)))
            self.assertNotIn("No builds found", r.stdout)
            self.assertEqual(r.stdout.splitlines()[-1], "Updater (Version: 2.12.3 May 19 2026)")
        # An update with nothing stored cannot choose a build without the server.
        r = self.updater("-U", "-d", SERIAL, server=closed)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "Could not find valid build for this device.\n"
                         "Server request failed for %s\n%s\n"
                         "No build of this device is stored: download the latest and update with "
                         "updater -G -U -d %s\n" % (closed, refused(closed), SERIAL))

    def test_a_local_server_on_its_default_address_needs_no_option(self):
        try:
            server = UpdateServer(self.repo, os.path.join(self.tmp, "default-server.log"), port=8570)
        except RuntimeError as e:
            self.skipTest("the default port is taken here: %s" % e)
        try:
            r = run("-G", "-d", SERIAL, "-i", self.store)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(read(os.path.join(self.device_dir, "1400.bird")),
                             read(os.path.join(self.repo, SERIAL, "fw-1400.bird")))
        finally:
            server.stop()

    def test_list_builds_newest_first(self):
        r = self.updater("-B", "-d", SERIAL)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.stdout.endswith(
            "Build List for device [40F5849A]:\n\n"
            "Build          \tVersion        \n"
            "1400           \t1.10.0         \n"
            "1300           \t1.2.10         \n"
            "1234           \t1.2.3          \n"), r.stdout)
        r = self.updater("-B", "-d", "12345678")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stderr, "Failed to retrieve builds for 12345678\n")
        self.assertTrue(r.stdout.endswith("No builds found for device [12345678]\n"), r.stdout)

    def test_list_local_builds(self):
        r = self.updater("-L", "-d", SERIAL)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.stdout.endswith("No builds found for device [%s]\n" % SERIAL), r.stdout)
        self.assertEqual(self.updater("-G", "-d", SERIAL, "-b", "1300").returncode, 0)
        with open(os.path.join(self.device_dir, "notes\x1b[2J.txt"), "w") as f:
            f.write("not firmware\n")
        # Neither a FIFO under a build's name nor a folder is opened or written to.
        os.mkfifo(os.path.join(self.device_dir, "1500.bird"))
        os.mkdir(os.path.join(self.device_dir, "old"))
        before = sorted(os.listdir(self.device_dir))
        r = run("-L", "-d", SERIAL, "-i", self.store, "-u", "127.0.0.1:%d" % free_port(), timeout=20)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.endswith(
            "Build List for device [40F5849A]:\n\n"
            "Build          \tVersion        \n"
            "1300           \t1.2.10         \n"
            "1500           \t               \n"
            "notes\\x1B[2J.tx\t               \n"
            "old            \t               \n"), r.stdout)
        self.assertEqual(sorted(os.listdir(self.device_dir)), before)
        self.assertEqual(os.listdir(os.path.join(self.device_dir, "old")), [])

    def test_jwt_is_printed(self):
        r = self.updater("-J", "-d", SERIAL)
        self.assertEqual(r.returncode, 0, r)
        token = r.stdout.splitlines()[-1]
        header, payload, signature = token.split(".")
        mac = hmac.new(JWT_KEY.encode(), (header + "." + payload).encode(), hashlib.sha256).digest()
        self.assertEqual(signature, base64.urlsafe_b64encode(mac).rstrip(b"=").decode())
        # No token is a failure, not an empty line.
        r = self.updater("-J", "-d", "12345678")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "Failed to retrieve jwt for 12345678\n")
        self.assertEqual(r.stdout, "Updater (Version: 2.12.3 May 19 2026)\n")

    def test_server_text_is_printed_whole_and_escaped(self):
        token = "h" * 3000 + ".payload.sig.extra." + "u" * 2000
        replies = {"hi": "ok\n", "ent_jwt": "ok\n%s\n" % token,
                   "builds": "ok\n13\x1b[1m;1.0.0\x07\n;2.0.0\x1b[2J\n"}
        with ScriptedServer(replies) as server:
            jwt = self.updater("-J", "-d", SERIAL, server=server.host_port)
            builds = self.updater("-B", "-d", SERIAL, server=server.host_port)
        self.assertEqual((jwt.returncode, jwt.stderr), (0, ""))
        self.assertEqual(jwt.stdout.splitlines()[-1], token)
        self.assertEqual(builds.returncode, 0, builds)
        self.assertNotIn("\x1b", builds.stdout)
        self.assertTrue(builds.stdout.endswith(
            "Build          \tVersion        \n"
            "(none)         \t2.0.0\\x1B[2J   \n"
            "13\\x1B[1m      \t1.0.0\\x07      \n"), builds.stdout)

    def test_trickling_server_ends_the_download_in_bounded_time(self):
        bird = base64.b64encode(read(os.path.join(self.repo, SERIAL, "fw-1234.bird"))).decode()
        replies = {"hi": "ok\n", "qu": "ok\n1234\nFW\n", "builds": "ok\n1234;1.2.3\n", "bird": "ok\n%s\n" % bird}
        with ScriptedServer(replies, trickle="bird") as server:
            started = time.monotonic()
            r = self.updater("-G", "-d", SERIAL, server=server.host_port)
            elapsed = time.monotonic() - started
        self.assertEqual(r.returncode, 1, r)
        self.assertRegex(r.stderr, r"^Download failed\nUpdate server request failed: Reply too slow: \d+ bytes in 3\d "
                                   r"seconds\nThe update server sent its reply too slowly: try again later, or choose "
                                   r"another update server with -u HOST:PORT\nFailed to retrieve a valid BIRD file\n$")
        self.assertLess(elapsed, 60)
        self.assert_nothing_stored()

    def test_hostile_replies_are_failed_downloads(self):
        cases = [
            ("!!!!not*base64", "Downloaded build 77 is not valid base64\n"),
            (base64.b64encode(b"hello, not a bird file").decode(),
             "Downloaded build 77 is not a valid BIRD file\n"),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                ScriptedHandler.replies = {"hi": "ok\n", "qu": "ok\n77\nFW\n", "builds": "ok\n77;1.0.0\n",
                                           "bird": "ok\n%s\n" % text}
                httpd = http.server.HTTPServer(("127.0.0.1", 0), ScriptedHandler)
                thread = threading.Thread(target=httpd.serve_forever, daemon=True)
                thread.start()
                try:
                    r = self.updater("-G", "-d", SERIAL, server="127.0.0.1:%d" % httpd.server_address[1])
                finally:
                    httpd.shutdown()
                    httpd.server_close()
                    thread.join(timeout=10)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.stderr, error)
                self.assert_nothing_stored()


if __name__ == "__main__":
    unittest.main()
