#!/usr/bin/python3
"""The Dask cluster runner with --shared-folders against a scheduler and two
workers started here on loopback; one worker is killed mid-run. Every
document must end up masked once, with exactly one audit record each, and
the chain must verify.

Usage: batch_cluster_test.py MIREVAL_MASK SOURCE_DIR
Exit 77 (skipped) when Dask cannot be imported.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter

SKIP = 77
DEADLINE_SECONDS = 240  # the whole test; every wait below is bounded by it

try:
    import distributed  # noqa: F401
except ImportError as e:
    print("SKIPPED: python3-distributed cannot be imported (%s)" % e)
    sys.exit(SKIP)

CLI, SOURCE = sys.argv[1], sys.argv[2]
DRIVER = os.path.join(SOURCE, "tools", "mireval_dask.py")
started = time.monotonic()
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
from checks import check, failures  # noqa: E402,F401  (the other cluster tests use both through this module)


def left():
    return max(1.0, DEADLINE_SECONDS - (time.monotonic() - started))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout):
    end = time.monotonic() + min(timeout, left())
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    print("timed out waiting for %s" % what)
    return False


def has_workers(address, n):
    """Whether the scheduler at `address` answers and has `n` workers."""
    try:
        from distributed import Client
        with Client(address, timeout=5) as c:
            return len(c.scheduler_info()["workers"]) == n
    except Exception:
        return False


def count_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return sum(1 for l in f if l.strip())
    except OSError:
        return 0


# Stands for mireval-mask, but the masking process it starts dies on any
# document whose file name has "crash" in it.
DYING_CLI = """#!%(python)s
import json, os, subprocess, sys
cli = %(cli)r
if sys.argv[1:2] != ["process"]:
    os.execv(cli, [cli] + sys.argv[1:])
real = subprocess.Popen([cli] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
for line in sys.stdin:
    name = os.path.basename(json.loads(line)["input"])
    if "crash" in name:
        print("dying-mask: gave up on " + name, file=sys.stderr, flush=True)
        real.kill()
        sys.exit(3)
    real.stdin.write(line.encode("utf-8"))
    real.stdin.flush()
    sys.stdout.buffer.write(real.stdout.readline())
    sys.stdout.flush()
"""


# Stands for mireval-mask in the main run: it holds the document named HELD
# until the test lets it go, so the test always kills a worker that is busy
# with a task of the run, whatever the machine's load. The first holder says
# so in a marker file, with the pid of the worker that started it.
HOLDING_CLI = """#!%(python)s
import json, os, subprocess, sys, time
cli, held, marker, release = %(cli)r, %(held)r, %(marker)r, %(release)r
if sys.argv[1:2] != ["process"]:
    os.execv(cli, [cli] + sys.argv[1:])
real = subprocess.Popen([cli] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
for line in sys.stdin:
    if os.path.basename(json.loads(line)["input"]) == held and not os.path.exists(release):
        with open(marker + ".tmp", "w") as f:
            f.write(str(os.getppid()))
        os.rename(marker + ".tmp", marker)
        while not os.path.exists(release):
            time.sleep(0.05)
    real.stdin.write(line.encode("utf-8"))
    real.stdin.flush()
    sys.stdout.buffer.write(real.stdout.readline())
    sys.stdout.flush()
"""
HELD = "doc08.txt"


def make_documents(inputs, count=16, folders=3, articles=399):
    """`count` contracts of `articles` articles in `folders` folders, each
    naming 山田太郎."""
    docs = []
    for i in range(1, count + 1):
        folder = os.path.join(inputs, "d%d" % (i % folders))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "doc%02d.txt" % i)
        with open(path, "w", encoding="utf-8") as f:
            for j in range(1, articles + 1):
                f.write("第%d条 担当：山田太郎 電話：03-1234-%04d 住所：東京都千代田区丸の内一丁目%d番%d号\n" % (j, j, i, j))
        docs.append(path)
    return docs


def write_holding_cli(path, marker, release):
    with open(path, "w", encoding="utf-8") as f:
        f.write(HOLDING_CLI % {"python": sys.executable, "cli": CLI, "held": HELD, "marker": marker,
                               "release": release})
    os.chmod(path, 0o755)


def kill_the_holder(driver, workers, marker, release, manifest, n_docs):
    """Waits until a masking process holds HELD, kills the worker that started
    it, lets HELD through (its task runs again on the other worker) and
    waits for the driver. Returns the index of the killed worker."""
    wait_for(lambda: os.path.exists(marker) or driver.poll() is not None, "the held document", 180)
    victim = None
    if os.path.exists(marker):
        with open(marker, encoding="utf-8") as f:
            holder = int(f.read())
        pids = [w.pid for w in workers]
        victim = pids.index(holder) if holder in pids else None
    at_kill = count_lines(manifest)
    held_done = any(os.path.basename(json.loads(l)["input"]) == HELD
                    for l in open(manifest, encoding="utf-8") if l.strip()) if os.path.exists(manifest) else False
    check("a worker holds a task at the kill", True, victim is not None)
    victim = victim or 0
    os.killpg(workers[victim].pid, signal.SIGKILL)
    workers[victim].wait()
    with open(release, "w", encoding="utf-8"):
        pass
    check("a worker was killed mid-run", (False, True), (held_done, at_kill < n_docs))
    try:
        _, err = driver.communicate(timeout=left())
    except subprocess.TimeoutExpired:
        driver.kill()
        _, err = driver.communicate()
    check("the driver exits 0", 0, driver.returncode)
    if driver.returncode != 0:
        print(err.decode("utf-8", "replace"))
    return victim


def check_masked_once(docs, out, manifest, log, env):
    """Every document masked once, its masked copy in `out`, one audit
    record each, and a chain that verifies. Returns the manifest lines."""
    with open(manifest, encoding="utf-8") as f:
        lines = [json.loads(l) for l in f if l.strip()]
    check("one manifest line per document", sorted(docs), sorted(l["input"] for l in lines))
    check("every document masked", {"masked"}, {l["outcome"] for l in lines})
    masked = [os.path.join(out, "d%d" % (i % 3), "masked_doc%02d.txt" % i) for i in range(1, 17)]
    check("every masked copy written, without the name", [True] * len(docs),
          [os.path.exists(m) and "山田太郎" not in open(m, encoding="utf-8").read() for m in masked])
    with open(log, encoding="utf-8") as f:
        records = [json.loads(l) for l in f if l.strip()]
    per_doc = Counter(r["doc_id"] for r in records if r.get("action") == "process_file")
    check("exactly one audit record per document",
          {os.path.basename(d): 1 for d in docs}, dict(per_doc))
    verify = subprocess.run([CLI, "verify-audit", log], env=env, stdout=subprocess.PIPE)
    result = json.loads(verify.stdout)
    check("the audit log verifies", (True, len(docs)), (result["passed"], result["checked_lines"]))
    return lines


def check_rerun_does_nothing(driver_args, env, log, n_docs):
    again = subprocess.run(driver_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=left())
    check("a rerun exits 0", 0, again.returncode)
    check("a rerun skips every document", True,
          ("already masked, skipped: %d" % n_docs) in again.stderr.decode("utf-8"))
    check("a rerun appends no record", n_docs, count_lines(log))


def main():
    work = tempfile.mkdtemp(prefix="mireval_cluster_")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    base = os.path.join(work, "base")
    out = os.path.join(work, "out")
    inputs = os.path.join(work, "in")
    log = os.path.join(work, "home", ".config", "Mireval_Masking", "audit_log.jsonl")
    docs = make_documents(inputs)

    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    procs = []

    def start(args):
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        procs.append(p)
        return p

    try:
        start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
               "--port", str(port), "--no-dashboard"])
        worker_ports = [free_port(), free_port()]
        workers = [start([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                          "--worker-port", str(wp), "--nthreads", "1", "--no-nanny", "--no-dashboard",
                          "--death-timeout", "60"])
                   for wp in worker_ports]

        if not wait_for(lambda: has_workers(address, 2), "two workers", 90):
            check("scheduler and two workers started", True, False)
            return

        manifest = os.path.join(out, "run_manifest.jsonl")
        marker = os.path.join(work, "held")
        release = os.path.join(work, "release")
        holding = os.path.join(work, "holding-mask")
        write_holding_cli(holding, marker, release)
        driver_args = [sys.executable, DRIVER, "--scheduler", address, "--cli", holding, "--base", base,
                       "--out", out, "--shared-folders", inputs]
        driver = subprocess.Popen(driver_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The worker to kill is the one whose masking process holds HELD.
        kill_the_holder(driver, workers, marker, release, manifest, len(docs))
        check_masked_once(docs, out, manifest, log, env)

        # The same command again: nothing to do, nothing appended.
        check_rerun_does_nothing(driver_args, env, log, len(docs))

        # A masking process that dies on a document: that document fails with
        # the process's last words, and the next one of the same task gets a
        # new process.
        crash_in = os.path.join(work, "crash_in")
        os.makedirs(crash_in)
        for name in ("a.txt", "b_crash.txt", "c.txt"):
            with open(os.path.join(crash_in, name), "w", encoding="utf-8") as f:
                f.write("担当：山田太郎\n")
        wrapper = os.path.join(work, "dying-mask")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(DYING_CLI % {"python": sys.executable, "cli": CLI})
        os.chmod(wrapper, 0o755)
        crash_out = os.path.join(work, "crash_out")
        crashed = subprocess.run([sys.executable, DRIVER, "--scheduler", address, "--cli", wrapper, "--base", base,
                                  "--out", crash_out, "--chunk", "3", crash_in],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=left())
        check("a failed document makes the driver exit 1", 1, crashed.returncode)
        with open(os.path.join(crash_out, "run_manifest.jsonl"), encoding="utf-8") as f:
            outcomes = {os.path.basename(l["input"]): (l["outcome"], l["message"])
                        for l in map(json.loads, f) if l}
        check("the dying document failed with the reason, the others were masked",
              {"a.txt": ("masked", ""), "b_crash.txt": ("failed", "dying-mask: gave up on b_crash.txt"),
               "c.txt": ("masked", "")}, outcomes)
        check("the masked ones have their records", len(docs) + 2, count_lines(log))
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)
