#!/usr/bin/python3
"""The Dask cluster runner moving documents and outputs above
--stream-above-mb in pieces, with a threshold and pieces small enough that
the fixture stays small: a scheduler and two workers on hosts of their own
(network namespaces, or loopback where they cannot be made, as the shipping
test does). In each run one worker is killed while it holds a piece of a
stream: while the document goes to the worker, while its outputs come back,
and while the large outputs of a document that ran whole come back; and
once with a worker started again at the killed one's address, which gets
the stream's remaining pieces without its working folder. Every
document must be masked once with one audit record, the chain must verify,
the streamed document's outputs on the driver must be those of a local run,
and neither the driver nor the surviving worker may keep anything of the
lost stream.

The hold is a worker plugin that stops the worker when the task of the
chosen piece is about to run, until the test lets it go, so the kill always
falls inside the stream whatever the machine's load.

Usage: batch_cluster_stream_test.py MIREVAL_MASK SOURCE_DIR
Exit 77 (skipped) when Dask cannot be imported.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from collections import Counter

# The modules imported from the source tree leave no byte code there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_cluster_test as common  # noqa: E402  (skips with 77 where Dask is missing)
import batch_cluster_ship_test as ship  # noqa: E402

from distributed import Client  # noqa: E402
from distributed.diagnostics.plugin import WorkerPlugin  # noqa: E402

check, wait_for, left, free_port = common.check, common.wait_for, common.left, common.free_port
CLI, DRIVER = common.CLI, common.DRIVER
PORT = 8786
STREAM_ABOVE_MB = "0.1"
PIECE_MB = "0.05"
BIG = "big.txt"
OUTPUT_KEYS = ("masked", "report_html", "payload_json", "csv")

# The pieces to hold, by the keys the runner gives its stream tasks; only the
# first attempt's, so the document's second run goes through. A worker
# started again at the killed one's address gets the stream's remaining
# pieces without its working folder.
KILLS = [
    # what the worker is doing, the piece held, where the lost stream's part lies at the kill, restarted
    ("its document goes to the worker", r"-s\d+-a0-in2$", "worker", False),
    ("its outputs come back", r"-s\d+-a0-out\d+-2$", "driver", False),
    ("the large outputs of a document that ran whole come back", r"-\d+-d\d+-out\d+-2$", "driver", False),
    ("its document goes to a worker started again at the same address", r"-s\d+-a0-in2$", "worker", True),
]


class HoldPiece(WorkerPlugin):
    """Stops the worker when a task whose key matches `pattern` is about to
    run, after saying so in `marker` (the worker's pid and the key), until
    `release` exists."""

    name = "mireval-test-hold-piece"

    def __init__(self, pattern, marker, release):
        self.pattern, self.marker, self.release = pattern, marker, release

    def transition(self, key, start, finish, **kwargs):
        import os
        import re
        import time

        if finish != "executing" or not re.search(self.pattern, str(key)) or os.path.exists(self.release):
            return
        with open(self.marker + ".tmp", "w") as f:
            f.write("%d %s" % (os.getpid(), key))
        os.rename(self.marker + ".tmp", self.marker)
        while not os.path.exists(self.release):
            time.sleep(0.05)


def make_documents(inputs):
    """A document well above the threshold, and six below it whose reports
    and payloads are above it."""
    docs = common.make_documents(inputs, count=6, folders=2, articles=199)
    big = os.path.join(inputs, BIG)
    with open(big, "w", encoding="utf-8") as f:
        for j in range(1, 3000):
            if j % 10 == 0:
                f.write("第%d条 担当：佐藤花子 電話：06-5555-%04d\n" % (j, j))
            else:
                f.write("本契約に定めのない事項については、甲乙誠意をもって協議の上解決する。\n")
    docs.append(big)
    return docs


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


# What differs between any two runs of one document: the times, and the
# audit log the run was recorded in.
VOLATILE_KEYS = {"input_mtime", "processed_at", "audit_log_path", "latest_entry_hash", "chained_segments"}
VOLATILE_HTML = [(re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00"), "TIME"),
                 (re.compile(r"(<th>監査ログの場所</th><td>)[^<]*"), r"\1LOG"),
                 (re.compile(r"(<th>最新記録のハッシュ</th><td>)[^<]*"), r"\1HEAD")]


def without_volatile(value):
    if isinstance(value, dict):
        return {k: without_volatile(v) for k, v in value.items() if k not in VOLATILE_KEYS}
    if isinstance(value, list):
        return [without_volatile(v) for v in value]
    return value


def comparable(path):
    """The file's content with what differs between any two runs blanked."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".json"):
        return without_volatile(json.loads(data))
    if path.endswith(".html"):
        text = data.decode("utf-8")
        for pattern, blank in VOLATILE_HTML:
            text = pattern.sub(blank, text)
        return text
    return data


def check_streamed_taken_back():
    """What the driver does with outputs it fetches piece by piece: renamed
    only when every one came with the size and SHA-256 the worker reported,
    together with the outputs that came with the result; nothing left
    behind when a fetch stops or does not match."""
    sys.path.insert(0, os.path.dirname(DRIVER))
    import mireval_dask

    class Lost(Exception):
        pass

    body = b"[PERSON_01] " * 5000
    good = {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}

    def whole(index, rel, size, f):
        for i in range(0, len(body), 4096):
            f.write(body[i:i + 4096])
        return len(body), hashlib.sha256(body).hexdigest()

    def changed(index, rel, size, f):
        f.write(body[:-1] + b"X")
        return len(body), hashlib.sha256(body[:-1] + b"X").hexdigest()

    def stops(index, rel, size, f):
        f.write(body[:4096])
        raise Lost("the worker left")

    folder = tempfile.mkdtemp(prefix="mireval_stream_take_")
    try:
        out = os.path.join(folder, "out")
        planned = {"input": "/elsewhere/x.txt", "out_dir": out}
        cases = [
            # what, fetch, outcome (or the exception), outputs on the driver
            ("outputs fetched whole", whole, "masked", ["backup/x.txt", "masked_x.txt", "report_x.txt.html"]),
            ("an output that does not match the worker's SHA-256", changed, "failed", []),
            ("a fetch stopped by a lost worker", stops, "Lost", []),
        ]
        for what, fetch, expected, written in cases:
            shutil.rmtree(out, ignore_errors=True)
            result = {"input": planned["input"], "outcome": "masked", "masked": "masked_x.txt",
                      "report_html": "report_x.txt.html", "worker_policy_sha256": "p1",
                      "shipped_outputs": {"masked_x.txt": b"[PERSON_01]\n", "backup/x.txt": b"x\n"},
                      "streamed_outputs": {"report_x.txt.html": dict(good)}}
            try:
                outcome = mireval_dask.write_shipped_outputs(planned, result, "p1", fetch)["outcome"]
            except Lost:
                outcome = "Lost"
            found = files_under(out) if os.path.isdir(out) else []
            check("fetched back: " + what, (expected, written), (outcome, found))
            if expected == "masked":
                check("fetched back: the streamed output is what was fetched", body,
                      open(os.path.join(out, "report_x.txt.html"), "rb").read())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Cluster:
    """A scheduler on host 0 for the whole test; two workers on hosts 1 and 2
    for each run, each with a new empty working folder."""

    def __init__(self, hosts, homes):
        self.hosts, self.homes, self.procs = hosts, homes, []
        port = PORT if hosts.namespaces else free_port()
        self.address = "tcp://%s:%d" % (hosts.address(0), port)
        self._start(0, [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", hosts.address(0),
                        "--port", str(port), "--no-dashboard"])

    def _start(self, i, args):
        p = subprocess.Popen(self.hosts.command(i, args), env=dict(os.environ, HOME=self.homes[i]),
                             cwd=self.homes[i], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def workers(self, run):
        """Starts the run's two workers, each at an address of its own;
        returns them with their working folders."""
        self.folders = [os.path.join(self.homes[i], "dask-%d" % run) for i in (1, 2)]
        self.ports = [free_port() for _ in (1, 2)]
        return [self.worker(n) for n in (0, 1)], self.folders

    def worker(self, n):
        """Starts the run's n-th worker (again, at the same address)."""
        return self._start(n + 1, [sys.executable, "-m", "distributed.cli.dask_worker", self.address, "--host",
                                   self.hosts.address(n + 1), "--worker-port", str(self.ports[n]), "--nthreads",
                                   "1", "--no-nanny", "--no-dashboard", "--death-timeout", "60",
                                   "--local-directory", self.folders[n]])

    @staticmethod
    def stop(p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()

    def close(self):
        for p in self.procs:
            self.stop(p)


def run_with_a_kill(cluster, run, what, pattern, partial_on, restart, docs, inputs, base, work, shared, reference):
    label = "killed while " + what
    out = os.path.join(work, "out%d" % run)
    env = dict(os.environ, HOME=os.path.join(work, "home%d" % run))
    log = os.path.join(env["HOME"], ".config", "Mireval_Masking", "audit_log.jsonl")
    manifest = os.path.join(out, "run_manifest.jsonl")
    marker, release = os.path.join(shared, "held%d" % run), os.path.join(shared, "release%d" % run)
    workers, folders = cluster.workers(run)
    try:
        if not wait_for(lambda: common.has_workers(cluster.address, 2), "two workers", 90):
            check(label + ": scheduler and two workers started", True, False)
            return
        with Client(cluster.address, timeout=10) as client:
            client.register_worker_plugin(HoldPiece(pattern, marker, release))
            driver_args = [sys.executable, DRIVER, "--scheduler", cluster.address, "--cli", CLI, "--base", base,
                           "--out", out, "--stream-above-mb", STREAM_ABOVE_MB, "--stream-chunk-mb", PIECE_MB,
                           inputs]
            driver = subprocess.Popen(driver_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_for(lambda: os.path.exists(marker) or driver.poll() is not None, "the held piece", 180)
            held = open(marker, encoding="utf-8").read().split() if os.path.exists(marker) else ["0", ""]
            pids = [w.pid for w in workers]
            victim = pids.index(int(held[0])) if int(held[0]) in pids else None
            check(label + ": a worker holds the piece at the kill", (True, True),
                  (victim is not None, bool(re.search(pattern, held[1]))))
            victim = victim or 0
            if partial_on == "driver":
                partial = [p for p in files_under(out) if ".tmp_" in p] if os.path.isdir(out) else []
            else:
                full = os.path.getsize(os.path.join(inputs, BIG))
                partial = [p for p in files_under(folders[victim])
                           if p.endswith(os.path.join("in", BIG))
                           and os.path.getsize(os.path.join(folders[victim], p)) < full]
            check(label + ": part of the stream is on the %s at the kill" % partial_on, True, len(partial) > 0)
            check(label + ": not every document is recorded at the kill", True,
                  common.count_lines(manifest) < len(docs))
            cluster.stop(workers[victim])
            if restart:
                workers.append(cluster.worker(victim))
            with open(release, "w", encoding="utf-8"):
                pass
            try:
                _, err = driver.communicate(timeout=left())
            except subprocess.TimeoutExpired:
                driver.kill()
                _, err = driver.communicate()
            check(label + ": the driver exits 0", 0, driver.returncode)
            if driver.returncode != 0:
                print(err.decode("utf-8", "replace"))
            client.unregister_worker_plugin(HoldPiece.name)

        with open(manifest, encoding="utf-8") as f:
            lines = [json.loads(l) for l in f if l.strip()]
        check(label + ": every document masked once", (sorted(docs), {"masked"}),
              (sorted(l["input"] for l in lines), {l["outcome"] for l in lines}))
        with open(log, encoding="utf-8") as f:
            per_doc = Counter(json.loads(l)["doc_id"] for l in f if l.strip())
        check(label + ": one audit record per document", {os.path.basename(d): 1 for d in docs}, dict(per_doc))
        verify = json.loads(subprocess.run([CLI, "verify-audit", log], env=env, stdout=subprocess.PIPE).stdout)
        check(label + ": the audit log verifies", (True, len(docs)), (verify["passed"], verify["checked_lines"]))
        big = next(l for l in lines if os.path.basename(l["input"]) == BIG)
        check(label + ": the streamed document's outputs are in the output folder",
              [os.path.join(out, os.path.basename(reference[k])) for k in OUTPUT_KEYS],
              [big["outputs"][k] for k in OUTPUT_KEYS])
        check(label + ": its outputs are those of a local run",
              [comparable(reference[k]) for k in OUTPUT_KEYS] + [sha256_of(reference["backup"])],
              [comparable(big["outputs"][k]) for k in OUTPUT_KEYS] + [sha256_of(os.path.join(out, "backup", BIG))])
        check(label + ": no temporary left on the driver", [], [p for p in files_under(out) if ".tmp_" in p])
        alive = [folders[1 - victim]] + ([folders[victim]] if restart else [])
        check(label + ": the workers alive keep no working folder", [],
              [d for f in alive for d, _, _ in os.walk(f) if os.path.basename(d).startswith("mireval-")])
        common.check_rerun_does_nothing(driver_args, env, log, len(docs))
    finally:
        for w in workers:
            cluster.stop(w)


def main():
    check_streamed_taken_back()
    work = tempfile.mkdtemp(prefix="mireval_stream_")      # the driver's folders
    shared = tempfile.mkdtemp(prefix="mireval_stream_ctl_")  # installation and the test's own signals
    base = os.path.join(shared, "base")
    inputs = os.path.join(work, "in")
    docs = make_documents(inputs)
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    subprocess.run([CLI, "batch-plan", "--base", base, "--out", os.path.join(shared, "plan"), inputs], env=env,
                   stdout=subprocess.DEVNULL, check=True)
    # The streamed document masked here, whole, as the reference.
    local = subprocess.run([CLI, "process", "--base", base, "--out", os.path.join(work, "local"), "--json",
                            os.path.join(inputs, BIG)], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=True)
    reference = json.loads(local.stdout.decode("utf-8").splitlines()[0])
    reference["backup"] = os.path.join(work, "local", "backup", BIG)
    piece = float(PIECE_MB) * 1024 * 1024
    check("the streamed document and its masked copy come in more than three pieces", (True, True),
          (os.path.getsize(os.path.join(inputs, BIG)) > 3 * piece, os.path.getsize(reference["masked"]) > 3 * piece))

    hosts = ship.Hosts(hide=[work])
    homes = [os.path.join(shared, "host%d" % i) for i in range(3)]
    for h in homes:
        os.makedirs(h)
    cluster = None
    try:
        cluster = Cluster(hosts, homes)
        for run, (what, pattern, partial_on, restart) in enumerate(KILLS):
            run_with_a_kill(cluster, run, what, pattern, partial_on, restart, docs, inputs, base, work, shared,
                            reference)
    finally:
        if cluster is not None:
            cluster.close()
        hosts.teardown()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(shared, ignore_errors=True)


if __name__ == "__main__":
    main()
    print("%d failed" % len(common.failures))
    sys.exit(1 if common.failures else 0)
