# labels: e2e netns
"""Failures whose cause lies outside the updater: an update server that cannot
be reached, refuses the connection, has an untrusted certificate or a name
that does not resolve, or is no update server at all; a store on a full disk,
on a read-only file system or in a directory the user may not write. Each
must be named for what it is, with what to do, on the line after the error.

The servers listen on 127.0.0.1. The name lookup and the address without a
route run in a network namespace of their own with only loopback and a
private resolv.conf that names a resolver on 127.0.0.1 (where none listens),
so no packet can leave the machine. The
disks are tmpfs and bind mounts in a private mount namespace (needs root)."""
import base64
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import netns
from test_download_e2e import BIRDTOOL, SERVER_TOOL, UPDATER, ScriptedServer, UpdateServer, free_port

SERIAL = "40F5849A"
# The lines that follow a failed ping of the server at URL.
FAILED = "Server request failed for %s"
OTHER_STORE = "choose another base directory with -i <directory>"
PERMISSIONS = "Make the store directory writable for your user, or " + OTHER_STORE
PAGE = 4096


def run(argv, env=None, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, env=env)


def openssl(*args):
    run(["openssl", *args]).check_returncode()


class TlsServer(UpdateServer):
    """The update-server tool serving HTTPS on a free loopback port."""

    def __init__(self, repo, log_path, cert, key):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([SERVER_TOOL, "-p", "0", "--tls-cert", cert, "--tls-key", key, repo],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        m = re.search(r"https://127\.0\.0\.1:(\d+)/cgi/u", self.proc.stdout.readline())
        if not m:
            self.stop()
            raise RuntimeError("update-server did not start with HTTPS")
        self.port = int(m.group(1))


class ServerCauseTest(unittest.TestCase):
    """-B against each kind of unreachable server: the failure line, then the cause and the remedy."""

    @classmethod
    def setUpClass(cls):
        if not os.access(SERVER_TOOL, os.X_OK):
            raise RuntimeError("build the tools first: missing " + SERVER_TOOL)
        cls.tmp = tempfile.mkdtemp(prefix="updater-server-causes-")
        # A site CA and a certificate it signed for 127.0.0.1 only.
        p = lambda name: os.path.join(cls.tmp, name)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        with open(p("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Site CA")
        openssl("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf"))
        cls.ca = p("ca.pem")
        os.makedirs(p("repo"))
        cls.tls = TlsServer(p("repo"), p("tls.log"), p("server.pem"), p("server.key"))
        # A web server that is no update server: every query is "404 unknown".
        cls.web = ScriptedServer({})
        cls.web.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.web.__exit__(None, None, None)
        cls.tls.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def list_builds(self, url, ca=None, wrap=None):
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        if ca:
            env["SSL_CERT_FILE"] = ca
        store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
        argv = [UPDATER, "-B", "-d", SERIAL, "-i", store, "-u", url]
        return run((wrap or (lambda a: a))(argv), env=env)

    def assert_cause(self, r, url, hint):
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr.splitlines(), [FAILED % url, hint])

    def test_each_cause_is_named_with_what_to_do(self):
        closed = "127.0.0.1:%d" % free_port()
        tls = "127.0.0.1:%d" % self.tls.port
        web = self.web.host_port
        cases = [
            ("nothing listens", closed, None,
             "Nothing accepts connections at %s (connection refused): is the update server running there? If it "
             "runs elsewhere, give its address with -u HOST:PORT" % closed),
            ("certificate of an unknown CA", "https://%s/cgi/u" % tls, None,
             "The update server's certificate is not trusted (unable to get local issuer certificate): if the "
             "site has its own certificate authority, name its certificate with SSL_CERT_FILE=/path/to/ca.pem"),
            ("trusted certificate for another name", "https://localhost:%d/cgi/u" % self.tls.port, self.ca,
             "The update server's certificate is not made out to localhost: give the server by a name its "
             "certificate carries with -u"),
            ("HTTPS server asked in plain HTTP", "http://%s/cgi/u" % tls, self.ca,
             "%s closed the connection without an HTTP answer: if it serves HTTPS, give it as https://%s or use "
             "--https" % (tls, tls)),
            ("plain HTTP server asked in HTTPS", "https://%s/cgi/u" % web, self.ca,
             "No secure connection could be made with %s: if it serves plain HTTP, give it as http://%s or use "
             "--http" % (web, web)),
            ("web server that is no update server", web, None,
             "%s answered, but not as an update server (HTTP status 404): check the address and path given with "
             "-u" % web),
        ]
        for name, url, ca, hint in cases:
            with self.subTest(name):
                self.assert_cause(self.list_builds(url, ca=ca), url, hint)
        # The site's CA named as the hint says: the same server is reached.
        r = self.list_builds("https://%s/cgi/u" % tls, ca=self.ca)
        self.assertNotIn("Server request failed", r.stderr)

    def test_name_that_does_not_resolve_and_address_without_route(self):
        reason = netns.unavailable()
        if reason:
            self.skipTest(reason)
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

        def isolated(argv):
            setup = "ip link set lo up && mount --bind %s /etc/resolv.conf && exec \"$@\"" % resolv
            return ["unshare", "--net", "--mount", "sh", "-c", setup, "isolated", *argv]

        url = "http://updates.quorvelle.invalid:8570/cgi/u"
        self.assert_cause(self.list_builds(url, wrap=isolated), url,
                          "The host name updates.quorvelle.invalid could not be resolved: check its spelling in -u "
                          "and the network's name service (DNS)")
        # A documentation address, in a namespace that has no route but loopback.
        url = "192.0.2.1:8570"
        self.assert_cause(self.list_builds(url, wrap=isolated), url,
                          "192.0.2.1:8570 cannot be reached from this machine (Network is unreachable): check the "
                          "network connection, or choose another update server with -u HOST:PORT")


class StoreCauseTest(unittest.TestCase):
    """-G into a store on a full disk, a read-only file system and a directory
    the user may not write: each named for what it is."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a small disk needs root")
        if run(["unshare", "--mount", "true"]).returncode != 0:
            raise unittest.SkipTest("no private mount namespace here")
        if not os.access(BIRDTOOL, os.X_OK):
            raise RuntimeError("build the tools first: missing " + BIRDTOOL)
        cls.tmp = tempfile.mkdtemp(prefix="updater-store-causes-")
        bird = os.path.join(cls.tmp, "1234.bird")
        # Random firmware does not compress: the file is larger than 64 KiB.
        run([BIRDTOOL, "-o", bird, "--serial", SERIAL, "--model", "QV-Hub", "--build", "1234", "--version",
             "1.2.3", "--firmware", "0x4000:random:96k", "--seed", "7"]).check_returncode()
        with open(bird, "rb") as f:
            cls.bird_bytes = len(f.read())
            f.seek(0)
            encoded = base64.b64encode(f.read()).decode()
        cls.server = ScriptedServer({"hi": "ok\n", "qu": "ok\n1234\nFW\n", "builds": "ok\n1234;1.2.3\n",
                                     "bird": "ok\n%s\n" % encoded})
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def download(self, setup, prepare=None, caps=()):
        """-G into a fresh store folder D that setup (shell, in a private mount
        namespace) turns into the disk of the case."""
        store = tempfile.mkdtemp(prefix="store-", dir=self.tmp)
        if prepare:
            prepare(store)
        argv = [UPDATER, "-G", "-d", SERIAL, "-i", store, "-u", self.server.host_port]
        if caps:
            argv = ["setpriv", "--inh-caps=-all", "--bounding-set=" + ",".join("-" + c for c in caps), *argv]
        script = setup.replace("D", store) + ' && exec "$@"'
        return store, run(["unshare", "--mount", "sh", "-c", script, "store", *argv])

    def test_full_disk_read_only_and_unwritable_are_told_apart(self):
        pages = -(-self.bird_bytes // PAGE)
        full = "The disk holding %s is full: free some space, or " + OTHER_STORE
        updater_dir = lambda store: os.makedirs(os.path.join(store, "updater"))
        cases = [
            ("no room for the store directory", "mount -t tmpfs -o size=64k,nr_inodes=1 store D", None, (), 1,
             lambda d: ["Could not find updater directory at %s/updater" % d, full % (d + "/updater")]),
            ("no room for the build", "mount -t tmpfs -o size=64k store D", None, (), 1,
             lambda d: ["Failed to write file with 8", full % (d + "/updater/" + SERIAL)]),
            # The build fits exactly; the settings file's new copy does not.
            ("no room for the download record", "mount -t tmpfs -o size=%dk store D" % ((pages + 1) * 4), None,
             (), 0,
             lambda d: ["Could not record the download in %s/updater/%s/.settings" % (d, SERIAL),
                        full % (d + "/updater/" + SERIAL)]),
            ("read-only file system", "mount --bind D D && mount -o remount,bind,ro D", updater_dir, (), 1,
             lambda d: ["Could not create directory for storing BIRD file",
                        "%s/updater is on a read-only file system: %s" % (d, OTHER_STORE)]),
            ("directory the user may not write", "chmod 555 D/updater", updater_dir,
             ("dac_override", "dac_read_search"), 1,
             lambda d: ["Could not create directory for storing BIRD file", PERMISSIONS]),
        ]
        for name, setup, prepare, caps, status, lines in cases:
            with self.subTest(name):
                store, r = self.download(setup, prepare, caps)
                self.assertEqual(r.returncode, status, r)
                self.assertEqual(r.stderr.splitlines(), lines(store), r)
