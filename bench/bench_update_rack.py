#!/usr/bin/env python3
"""Updates of many devices in one run against the virtual device, beside the
single updates of the same devices with the same build in the same run:

  1. 16 devices attached directly, 8 on the emulated USB bus and 8 over
     TCP/IP: each updated alone (updater -U -d SN -f FILE), then all of them
     with updater -U --all. Figure: the --all run's wall time over the
     slowest single update (goal: at most 1.5).
  2. 8 devices behind two routers (one on USB, one on TCP/IP), 4 each: each
     updated alone through its router, then all with updater -U --all -r A,B.
     Figure: the --all run's wall time over the longer router's sum of single
     updates (goal: at most 1.2).
  3. Peak memory (maximum resident set) of the updater in each --all run
     (goal: under 64 MiB).

The simulators run like real devices, each with its own processor as far
as the machine allows: every TCP/IP device is its own vdev process; the USB
devices share one (they must share one emulated bus, one umockdev test bed),
whose one umockdev worker thread carries every USB request of every device.
Beside figure 1 the benchmark prints the floor of the --all run: all the
processor time it used (updater and simulators) over the machine's cores,
or the simulators' busiest thread's processor time, whichever is longer; no
run can be shorter. The floor over the slowest single update says how far
the machine lets 16 devices go at once; the --all run over the floor, near
1, says the run is bound by the simulators or the machine, not the updater.
--one-simulator serves all 16 devices from one vdev process instead.

Everything runs in a private network namespace made for the run (root and
unshare needed): TCP/IP discovery sends multicast.

Usage: bench_update_rack.py [--build-dir build/plain] [--firmware-kib 64] [--rounds 1] [--one-simulator]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "py"))

MARK = "BENCH_UPDATE_RACK_NETNS"
ADDRESS = "10.231.0.1"


def in_namespace(argv):
    """Runs this program again in a new network namespace with a veth pair."""
    import netns
    reason = netns.unavailable()
    if reason:
        print("bench_update_rack: %s" % reason, file=sys.stderr)
        return 2
    env = dict(os.environ, **{MARK: "1"})
    return subprocess.run(netns.command([sys.executable, os.path.abspath(__file__)] + argv), env=env).returncode


class Vdev:
    """vdev.py with the USB test bed and discovery on the namespace's veth."""

    def __init__(self, devices, work):
        config = os.path.join(work, "devices-%d.json" % id(self))
        with open(config, "w") as f:
            json.dump({"devices": devices}, f)
        self.serials = {d["serial"] for d in devices} | {c["serial"] for d in devices for c in d.get("children", [])}
        links = {d["links"][0] for d in devices}
        vdev = os.path.join(SOURCE_DIR, "tools", "virtual-device", "vdev.py")
        args = [sys.executable, vdev, "--config", config, "--control-host", "127.0.0.1", "--pty-dir", work]
        args += ["--usb"] if "usb" in links else []
        args += ["--discovery-interface", ADDRESS] if "tcp" in links else []
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env, self.port = {}, None
        for line in self.proc.stdout:
            event = json.loads(line)
            if event["event"] == "control":
                self.port = event["port"]
            elif event["event"] == "usb":
                self.env = event["env"]
            elif event["event"] == "ready":
                break

    def call(self, cmd, **args):
        import socket
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall((json.dumps(dict(cmd=cmd, **args)) + "\n").encode())
            return json.loads(s.makefile().readline())

    def back(self, serial):
        """Waits until the device runs its application again."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.call("state", serial=serial)["state"]["mode"] == "app":
                return
            time.sleep(0.05)

    def cpu_seconds(self):
        """Processor time the simulator (one Python process) has used so far."""
        return cpu_of("/proc/%d/stat" % self.proc.pid)

    def thread_seconds(self):
        """Processor time of each of the simulator's threads so far, by thread id."""
        times = {}
        for tid in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                times[tid] = cpu_of("/proc/%d/task/%s/stat" % (self.proc.pid, tid))
            except OSError:   # the thread ended meanwhile
                pass
        return times

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def cpu_of(stat_path):
    """User and system processor seconds in a /proc stat file."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Simulators:
    """Several vdev processes; USB devices share one (one emulated bus)."""

    def __init__(self, groups, work):
        self.vdevs = [Vdev(group, work) for group in groups if group]
        self.env = {}
        for vdev in self.vdevs:
            self.env.update(vdev.env)

    def back(self, serial):
        for vdev in self.vdevs:
            if serial in vdev.serials:
                vdev.back(serial)

    def cpu(self):
        """Processor time of each simulator process, and of each thread of theirs."""
        return ([vdev.cpu_seconds() for vdev in self.vdevs],
                {(i, tid): t for i, vdev in enumerate(self.vdevs) for tid, t in vdev.thread_seconds().items()})

    @staticmethod
    def used(before, after):
        """Processor time of each process, and of the busiest thread, from before to after."""
        processes = [a - b for a, b in zip(after[0], before[0])]
        thread = max((t - before[1].get(key, 0.0) for key, t in after[1].items()), default=0.0)
        return processes, thread

    def stop(self):
        for vdev in self.vdevs:
            vdev.stop()


def peak_mib(updater, args, env, store):
    """Wall time, peak resident set (MiB) and processor seconds of one updater run, which must succeed."""
    started = time.monotonic()
    proc = subprocess.Popen([updater, *args, "-i", store, "-u", "127.0.0.1:1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    if proc.returncode != 0:
        raise RuntimeError("updater %s failed:\n%s%s" % (" ".join(args), out.decode(), err.decode()))
    peak_mib.cpu = usage.ru_utime + usage.ru_stime
    return wall, usage.ru_maxrss / 1024.0


def device(serial, link, **extra):
    return dict(dict(serial=serial, model=19, module=6, links=[link]), **extra)


def direct_round(updater, bird, work, one_simulator):
    usb = ["0BE40%03X" % i for i in range(8)]
    tcp = ["0BE41%03X" % i for i in range(8)]
    devices = [device(sn, "usb") for sn in usb] + [device(sn, "tcp") for sn in tcp]
    groups = [devices] if one_simulator else [devices[:8]] + [[d] for d in devices[8:]]
    sims = Simulators(groups, work)
    env = dict(os.environ, **sims.env)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
    try:
        singles = {}
        for sn in usb + tcp:
            store = tempfile.mkdtemp(dir=work)
            singles[sn], _ = peak_mib(updater, ["-U", "-d", sn, "-f", bird], env, store)
            sims.back(sn)
        store = tempfile.mkdtemp(dir=work)
        before = sims.cpu()
        wall, peak = peak_mib(updater, ["-U", "--all", "-f", bird], env, store)
        cpu, thread = sims.used(before, sims.cpu())
    finally:
        sims.stop()
    return singles, usb, tcp, wall, peak, cpu, thread, peak_mib.cpu


def router_round(updater, bird, work, one_simulator):
    routers = {"0BE42000": "usb", "0BE43000": "tcp"}
    children = {r: ["%s%X" % (r[:7], i + 1) for i in range(4)] for r in routers}
    devices = []
    for router, link in routers.items():
        devices.append(device(router, link, module=2, children=[
            dict(serial=sn, model=19, bus_address=8 + 2 * i) for i, sn in enumerate(children[router])]))
    sims = Simulators([devices] if one_simulator else [[d] for d in devices], work)
    env = dict(os.environ, **sims.env)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
    try:
        sums = {}
        for router in routers:
            sums[router] = 0.0
            for sn in children[router]:
                store = tempfile.mkdtemp(dir=work)
                wall, _ = peak_mib(updater, ["-U", "-d", sn, "-r", router, "-f", bird], env, store)
                sums[router] += wall
                sims.back(sn)
        store = tempfile.mkdtemp(dir=work)
        wall, peak = peak_mib(updater, ["-U", "--all", "-r", ",".join(routers), "-f", bird], env, store)
    finally:
        sims.stop()
    return sums, routers, wall, peak


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "plain"))
    parser.add_argument("--firmware-kib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--one-simulator", action="store_true",
                        help="serve every device from one vdev process (as a single test does)")
    opts = parser.parse_args(argv)
    if not os.environ.get(MARK):
        return in_namespace(argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ.setdefault("BINARY_DIR", opts.build_dir)
    import test_update_e2e as e2e
    updater = os.path.join(opts.build_dir, "updater")
    e2e.BIRDTOOL = os.path.join(opts.build_dir, "tools", "birdtool", "birdtool")
    with tempfile.TemporaryDirectory(prefix="bench-rack-") as work:
        bird = e2e.make_bird(os.path.join(work, "fw.bird"), work,
                             image=e2e.firmware_image(opts.firmware_kib * 1024))
        print("Updates of many devices, %d KiB firmware, the virtual device (USB test double and TCP/IP)"
              % opts.firmware_kib)
        for r in range(opts.rounds):
            singles, usb, tcp, wall, peak, cpu, thread, own = direct_round(updater, bird, work, opts.one_simulator)
            slowest = max(singles.values())
            print("round %d, 16 devices attached directly (8 USB, 8 TCP/IP), %s:" % (
                r + 1, "one simulator process" if opts.one_simulator else "USB in one simulator, each TCP/IP device in its own"))
            print("  single updates: slowest %.2f s (USB %.2f .. %.2f s, TCP/IP %.2f .. %.2f s)" % (
                slowest, min(singles[s] for s in usb), max(singles[s] for s in usb),
                min(singles[s] for s in tcp), max(singles[s] for s in tcp)))
            print("  -U --all: %.2f s = %.2f x the slowest single update (goal: at most 1.5)" % (
                wall, wall / slowest))
            # No run is shorter than the processor time of the simulators'
            # busiest thread, nor than all the processor time it needs spread
            # over the machine's cores. A Python process runs its Python one
            # thread at a time, so its whole processor time is nearly a floor too.
            cores = os.cpu_count() or 1
            machine = (sum(cpu) + own) / cores
            floor = max(thread, machine)
            print("  processor time in that run: updater %.2f s, simulators %.2f s "
                  "(busiest process %.2f s, busiest thread %.2f s)" % (own, sum(cpu), max(cpu), thread))
            print("  floor: machine (all processor time / %d cores) %.2f s, busiest simulator thread %.2f s: "
                  "%.2f x the slowest single update; -U --all = %.2f x the floor" % (
                      cores, machine, thread, floor / slowest, wall / floor))
            print("  peak memory of -U --all: %.1f MiB (goal: under 64)" % peak)
            sums, routers, wall, peak = router_round(updater, bird, work, opts.one_simulator)
            longer = max(sums.values())
            print("round %d, 8 devices behind two routers (4 behind a USB router, 4 behind a TCP/IP one):" % (r + 1))
            print("  single updates through the router, summed: %s" % ", ".join(
                "%s (%s) %.2f s" % (router, routers[router].upper(), sums[router]) for router in routers))
            print("  -U --all -r A,B: %.2f s = %.2f x the longer router's sum (goal: at most 1.2)" % (
                wall, wall / longer))
            print("  peak memory of -U --all -r A,B: %.1f MiB (goal: under 64)" % peak)
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
