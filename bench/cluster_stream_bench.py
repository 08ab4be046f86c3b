#!/usr/bin/python3
"""Peak memory of the Dask cluster runner sending one large text document to
a worker and taking its outputs back, with streaming (the document and
every output above --stream-above-mb move in pieces) and without (the
document and each output as one object in one task). A scheduler and two
workers on 127.0.0.1, started anew for every run so that each worker's
peak is that run's; runs alternate (streamed, whole, streamed, whole, ...).

Printed for every run: the driver's peak resident set (its own, from
wait4), each worker process's and the scheduler's (VmHWM from
/proc/PID/status when the run has ended; the masking process a worker starts is not in it, and is the
same either way), the wall time, and the medians of each variant.

    /usr/bin/python3 bench/cluster_stream_bench.py [--mb 64] [--rounds 2] [--cli build/src/cli/mireval-mask]

--mb is the document's size. The product takes text files up to the
policy's limits.text_max_mb, 64 MB unless the policy says otherwise; for a
larger document the bench raises that limit in its own installation folder.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEFAULT_TEXT_MAX_MB = 64

PROSE = [
    "本契約は、甲と乙との間の業務委託に関する基本的な事項を定めるものとする。",
    "乙は、善良なる管理者の注意をもって委託業務を遂行しなければならない。",
    "甲及び乙は、本契約の履行に関し知り得た相手方の秘密を第三者に開示してはならない。",
    "本契約に定めのない事項については、甲乙誠意をもって協議の上解決する。",
    "前項の規定にかかわらず、甲の書面による承諾を得た場合はこの限りでない。",
]
CLAUSE = "第{j}条 担当：山田太郎（電話：03-1234-{k:04d}）住所：東京都千代田区丸の内一丁目{a}番{b}号\n"


def write_document(path, size):
    """Contract prose of at most `size` bytes, whole lines, a clause with a
    name, a telephone number and an address every twentieth line."""
    written, j = 0, 0
    with open(path, "wb") as f:
        while True:
            line = (CLAUSE.format(j=j, k=j % 10000, a=j % 9 + 1, b=j % 20 + 1) if j % 20 == 0
                    else PROSE[j % len(PROSE)] + "\n").encode("utf-8")
            if written + len(line) > size:
                return written
            f.write(line)
            written += len(line)
            j += 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_hwm_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def has_workers(address, n):
    try:
        from distributed import Client
        with Client(address, timeout=5) as c:
            return len(c.scheduler_info()["workers"]) == n
    except Exception:
        return False


def one_run(args, work, base, doc, variant, run):
    """One driver run against a new scheduler and two new workers; returns
    the driver's and the workers' peaks in MB and the wall time."""
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    py = sys.executable
    procs = []
    env = dict(os.environ, HOME=os.path.join(work, "home"))

    def start(cmd):
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        procs.append(p)
        return p

    out = os.path.join(work, "out-%s-%d" % (variant, run))
    try:
        scheduler = start([py, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
                           str(port), "--no-dashboard"])
        workers = [start([py, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1", "--nthreads",
                          "1", "--no-nanny", "--no-dashboard", "--local-directory",
                          os.path.join(work, "worker-%s-%d-%d" % (variant, run, i))])
                   for i in range(2)]
        deadline = time.monotonic() + 120
        while not has_workers(address, 2):
            if time.monotonic() > deadline:
                raise SystemExit("cluster_stream_bench: the workers did not start")
            time.sleep(0.2)
        # Large enough for the document and all its outputs either way.
        cmd = [py, os.path.join(SOURCE, "tools", "mireval_dask.py"), "--scheduler", address, "--cli", args.cli,
               "--base", base, "--out", out, "--max-document-mb", str(args.mb * 16), doc]
        if variant == "whole":
            cmd[-1:-1] = ["--stream-above-mb", str(args.mb * 16)]
        started = time.monotonic()
        driver = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = driver.stderr.read()
        _, status, usage = os.wait4(driver.pid, 0)
        driver.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - started
        if driver.returncode != 0:
            raise SystemExit("cluster_stream_bench: the %s run failed:\n%s" % (variant, err.decode("utf-8",
                                                                                                  "replace")))
        with open(os.path.join(out, "run_manifest.jsonl"), encoding="utf-8") as f:
            line = json.loads(f.readline())
        outputs = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(out) for n in ns
                      if n != "run_manifest.jsonl")
        if line["outcome"] != "masked":
            raise SystemExit("cluster_stream_bench: the document was not masked: %s" % line["message"])
        return {"driver": usage.ru_maxrss / 1024.0, "workers": [vm_hwm_mb(w.pid) for w in workers],
                "scheduler": vm_hwm_mb(scheduler.pid),
                "seconds": seconds, "outputs_mb": outputs / 1024.0 / 1024.0}
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(out, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mb", type=int, default=DEFAULT_TEXT_MAX_MB, help="document size in MB (default: 64)")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--cli", default=os.path.join(SOURCE, "build", "src", "cli", "mireval-mask"))
    args = p.parse_args()
    args.cli = os.path.abspath(args.cli)
    try:
        import distributed
    except ImportError as e:
        raise SystemExit("cluster_stream_bench: Dask is not available (%s); install python3-distributed" % e)

    work = tempfile.mkdtemp(prefix="mireval_cluster_stream_bench_")
    try:
        inputs = os.path.join(work, "in")
        os.makedirs(inputs)
        doc = os.path.join(inputs, "large.txt")
        size = write_document(doc, args.mb * 1024 * 1024)
        base = os.path.join(work, "base")
        subprocess.run([args.cli, "batch-plan", "--base", base, "--out", os.path.join(work, "plan"), inputs],
                       env=dict(os.environ, HOME=os.path.join(work, "home")), stdout=subprocess.DEVNULL,
                       check=True)
        if args.mb > DEFAULT_TEXT_MAX_MB:
            policy = os.path.join(base, "resources", "masking_policy.yaml")
            with open(policy, encoding="utf-8") as f:
                if any(l.startswith("limits:") for l in f):
                    raise SystemExit("cluster_stream_bench: the policy has a limits section of its own")
            with open(policy, "a", encoding="utf-8") as f:
                f.write("\nlimits:\n  text_max_mb: %d\n" % (args.mb + 1))
        print("document: %.1f MB of text; Dask %s; 2 workers with 1 thread each on 127.0.0.1"
              % (size / 1024.0 / 1024.0, distributed.__version__))
        print("%-9s %5s %10s %11s %11s %13s %8s %11s" % ("variant", "round", "driver MB", "worker1 MB",
                                                          "worker2 MB", "scheduler MB", "seconds", "outputs MB"))
        figures = {"streamed": [], "whole": []}
        for r in range(args.rounds):
            for variant in ("streamed", "whole"):
                f = one_run(args, work, base, doc, variant, r)
                figures[variant].append(f)
                print("%-9s %5d %10.0f %11.0f %11.0f %13.0f %8.1f %11.0f" % (
                    variant, r + 1, f["driver"], f["workers"][0], f["workers"][1], f["scheduler"], f["seconds"],
                    f["outputs_mb"]), flush=True)
        print("medians (the worker that masked is the larger of the two):")
        for variant, runs in figures.items():
            print("  %-9s driver %6.0f MB, busy worker %6.0f MB, idle worker %6.0f MB, scheduler %6.0f MB, "
                  "%5.1f s" % (
                      variant, statistics.median(f["driver"] for f in runs),
                      statistics.median(max(f["workers"]) for f in runs),
                      statistics.median(min(f["workers"]) for f in runs),
                      statistics.median(f["scheduler"] for f in runs),
                      statistics.median(f["seconds"] for f in runs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
