"""Private network namespaces for tests that send multicast, broadcast or
beacons, or use any address but loopback.

A command wrapped by command() runs under "unshare --net" in a new, empty
network namespace with lo up and a veth pair v0/v1 (10.231.0.1/24 on v0,
multicast on). Multicast sent through v0 loops back to local sockets; nothing
reaches the host's interfaces. Needs root.

    import netns
    reason = netns.unavailable()
    if reason:
        self.skipTest(reason)
    result = netns.run([sys.executable, script], capture_output=True, timeout=60)
"""

import os
import subprocess

ADDRESS = "10.231.0.1"
DEVICE = "v0"

SETUP = " && ".join([
    "ip link set lo up",
    "ip link add v0 type veth peer name v1",
    "ip addr add %s/24 dev v0" % ADDRESS,
    "ip link set v0 up multicast on",
    "ip link set v1 up",
])


def unavailable():
    """None when a private network namespace can be made here, else why not."""
    if os.geteuid() != 0:
        return "a private network namespace needs root"
    try:
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "unshare --net cannot run: %s" % error
    if probe.returncode != 0:
        return "unshare --net is not permitted here: %s" % probe.stderr.strip()
    return None


def command(argv):
    """argv wrapped to run in a new private network namespace, set up as above."""
    return ["unshare", "--net", "sh", "-c", SETUP + ' && exec "$@"', "netns"] + [str(a) for a in argv]


def run(argv, **kwargs):
    """subprocess.run of argv inside a new private network namespace."""
    return subprocess.run(command(argv), **kwargs)
