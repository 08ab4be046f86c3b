#!/usr/bin/python3
"""The Dask cluster runner without a shared disk: a scheduler and two workers,
each in a network namespace of its own with its own empty working folder and
without sight of the driver's folders (a tmpfs is mounted over them in the
workers' mount namespaces). Where namespaces cannot be made (not root, no
`ip`), the same on loopback with working folders the driver never shares.
One worker is killed while it holds a document. Every document must be
masked once, its outputs on the driver, one audit record each, and the chain
must verify.

Usage: batch_cluster_ship_test.py MIREVAL_MASK SOURCE_DIR
Exit 77 (skipped) when Dask cannot be imported.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

# The modules imported from the source tree leave no byte code there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_cluster_test as common  # noqa: E402  (skips with 77 where Dask is missing)

check, wait_for, left, free_port = common.check, common.wait_for, common.left, common.free_port
CLI, DRIVER, HELD = common.CLI, common.DRIVER, common.HELD
PORT = 8786


def run(*args):
    """Whether the command ran and succeeded (a missing program did not)."""
    try:
        return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode == 0
    except FileNotFoundError:
        return False


class Hosts:
    """The scheduler's and the workers' hosts: network namespaces on a bridge
    of their own, or loopback."""

    def __init__(self, hide):
        self.hide = hide  # folders the workers must not see
        self.tag = "%05d" % (os.getpid() % 100000)
        self.spaces = []
        self.bridge = "mvb" + self.tag
        self.namespaces = os.geteuid() == 0 and shutil.which("ip") and self._make()
        if not self.namespaces:
            self.teardown()
            print("note: network namespaces cannot be made here; scheduler and workers on loopback")

    def _make(self):
        subnet = "10.%d.%d" % (100 + os.getpid() % 100, (os.getpid() // 100) % 250)
        self.driver_ip = subnet + ".1"
        if not (run("ip", "link", "add", self.bridge, "type", "bridge") and
                run("ip", "addr", "add", self.driver_ip + "/24", "dev", self.bridge) and
                run("ip", "link", "set", self.bridge, "up")):
            return False
        self.ips = []
        for i in range(3):
            ns, veth = "mireval-%s-%d" % (self.tag, i), "mv%s%d" % (self.tag, i)
            self.spaces.append(ns)
            ip = "%s.%d" % (subnet, 10 + i)
            if not (run("ip", "netns", "add", ns) and
                    run("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns) and
                    run("ip", "link", "set", veth, "master", self.bridge, "up") and
                    run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0") and
                    run("ip", "-n", ns, "link", "set", "eth0", "up") and
                    run("ip", "-n", ns, "link", "set", "lo", "up")):
                return False
            self.ips.append(ip)
        # The bridge may be filtered (a firewall's FORWARD policy): then fall back.
        with socket.socket() as s:
            s.bind((self.driver_ip, 0))
            s.listen(1)
            probe = "import socket; socket.create_connection((%r, %d), timeout=10)" % s.getsockname()
            return run("ip", "netns", "exec", self.spaces[1], sys.executable, "-c", probe)

    def command(self, i, args):
        """`args` run on host i (0 the scheduler's, 1 and 2 the workers')."""
        if not self.namespaces:
            return args
        hide = " && ".join("mount -t tmpfs none '%s'" % h for h in self.hide) if i else "true"
        return ["ip", "netns", "exec", self.spaces[i], "unshare", "--mount", "--", "sh", "-c",
                "%s && exec \"$@\"" % hide, "sh"] + args

    def address(self, i):
        return self.ips[i] if self.namespaces else "127.0.0.1"

    def teardown(self):
        for ns in self.spaces:
            run("ip", "netns", "delete", ns)
        run("ip", "link", "delete", self.bridge)


def check_results_taken_back():
    """What the driver does with a result a worker sent: outputs written only
    inside the document's folder, only for a masked document, and only from
    a worker with the driver's policy."""
    sys.path.insert(0, os.path.dirname(DRIVER))
    import mireval_dask

    folder = tempfile.mkdtemp(prefix="mireval_ship_take_")
    try:
        out = os.path.join(folder, "out")
        planned = {"input": "/elsewhere/x.txt", "out_dir": out}
        good = {"masked_x.txt": b"[PERSON_01]\n", "backup/x.txt": b"x\n"}
        cases = [
            ("a masked document", "masked", good, "p1", "masked", ["backup/x.txt", "masked_x.txt"]),
            ("a worker with another policy", "masked", good, "p2", "failed", []),
            ("an output outside the folder", "masked", {"../escaped.txt": b"x"}, "p1", "failed", []),
            ("a failed document", "failed", good, "p1", "failed", []),
        ]
        for what, outcome, files, policy, expected, written in cases:
            shutil.rmtree(out, ignore_errors=True)
            result = {"input": planned["input"], "outcome": outcome, "masked": "masked_x.txt",
                      "shipped_outputs": dict(files), "worker_policy_sha256": policy}
            taken = mireval_dask.write_shipped_outputs(planned, result, "p1")
            found = sorted(os.path.relpath(os.path.join(d, n), out) for d, _, ns in os.walk(out) for n in ns)
            check("taken back: " + what, (expected, written, False),
                  (taken["outcome"], found, os.path.exists(os.path.join(folder, "escaped.txt"))))
            if expected == "masked":
                check("taken back: the output paths are the driver's", os.path.join(out, "masked_x.txt"),
                      taken["masked"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    check_results_taken_back()
    work = tempfile.mkdtemp(prefix="mireval_ship_")      # the driver's folders
    shared = tempfile.mkdtemp(prefix="mireval_ship_ctl_")  # installation and the test's own signals
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    base = os.path.join(shared, "base")
    out = os.path.join(work, "out")
    inputs = os.path.join(work, "in")
    log = os.path.join(work, "home", ".config", "Mireval_Masking", "audit_log.jsonl")
    docs = common.make_documents(inputs)
    # The installation folder is made before the workers start, as an installer would.
    subprocess.run([CLI, "batch-plan", "--base", base, "--out", os.path.join(shared, "plan"), inputs], env=env,
                   stdout=subprocess.DEVNULL, check=True)

    hosts = Hosts(hide=[work])
    procs = []

    def start(i, args, home):
        wenv = dict(os.environ, HOME=home)
        p = subprocess.Popen(hosts.command(i, args), env=wenv, cwd=home, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(p)
        return p

    try:
        port = PORT if hosts.namespaces else free_port()
        address = "tcp://%s:%d" % (hosts.address(0), port)
        homes = [os.path.join(shared, "host%d" % i) for i in range(3)]
        for h in homes:
            os.makedirs(h)
        start(0, [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", hosts.address(0),
                  "--port", str(port), "--no-dashboard"], homes[0])
        workers = [start(i, [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                             hosts.address(i), "--nthreads", "1", "--no-nanny", "--no-dashboard",
                             "--death-timeout", "60", "--local-directory", os.path.join(homes[i], "dask")],
                         homes[i])
                   for i in (1, 2)]

        if not wait_for(lambda: common.has_workers(address, 2), "two workers", 90):
            check("scheduler and two workers started", True, False)
            return
        if hosts.namespaces:
            from distributed import Client
            with Client(address, timeout=10) as c:
                seen = c.run(os.path.exists, inputs)
            check("the workers cannot see the driver's folders", [False, False], sorted(seen.values()))

        manifest = os.path.join(out, "run_manifest.jsonl")
        marker = os.path.join(shared, "held")
        release = os.path.join(shared, "release")
        holding = os.path.join(shared, "holding-mask")
        common.write_holding_cli(holding, marker, release)
        driver_args = [sys.executable, DRIVER, "--scheduler", address, "--cli", holding, "--base", base,
                       "--out", out, inputs]
        driver = subprocess.Popen(driver_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        victim = common.kill_the_holder(driver, workers, marker, release, manifest, len(docs))
        lines = common.check_masked_once(docs, out, manifest, log, env)
        outputs = [l["outputs"][k] for l in lines for k in ("masked", "report_html", "payload_json", "csv")]
        check("every output on the driver, in the output folder", [True] * len(outputs),
              [p.startswith(out + os.sep) and os.path.isfile(p) for p in outputs])
        leftovers = [n for _, _, names in os.walk(os.path.join(homes[2 - victim], "dask")) for n in names
                     if n.startswith("masked_") or n.startswith("doc")]
        check("the surviving worker keeps no document", [], leftovers)
        common.check_rerun_does_nothing(driver_args, env, log, len(docs))

        # Size bounds: a document above --max-document-mb is not sent and
        # fails with the reason; with room for less than one document in
        # flight, they are sent one at a time, and all are still masked.
        sized = os.path.join(work, "sized")
        os.makedirs(sized)
        for name, lines_ in (("big.txt", 2000), ("small1.txt", 1), ("small2.txt", 1)):
            with open(os.path.join(sized, name), "w", encoding="utf-8") as f:
                f.write("担当：山田太郎\n" * lines_)
        bounded = subprocess.run([sys.executable, DRIVER, "--scheduler", address, "--cli", CLI, "--base", base,
                                  "--out", os.path.join(work, "sized_out"), "--max-document-mb", "0.01",
                                  "--in-flight-mb", "0.00001", sized],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=left())
        with open(os.path.join(work, "sized_out", "run_manifest.jsonl"), encoding="utf-8") as f:
            outcomes = {os.path.basename(l["input"]): (l["outcome"], l["message"].split(" (")[0])
                        for l in map(json.loads, f) if l}
        check("a document too large to send fails with the reason, the others are masked",
              (1, {"big.txt": ("failed", "larger than --max-document-mb"), "small1.txt": ("masked", ""),
                   "small2.txt": ("masked", "")}), (bounded.returncode, outcomes))
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        hosts.teardown()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(shared, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failed" % len(common.failures))
    sys.exit(1 if common.failures else 0)
