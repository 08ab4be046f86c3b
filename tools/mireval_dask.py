#!/usr/bin/python3
"""Masks a batch of documents on a Dask cluster.

The driver lists the documents with `mireval-mask batch-plan` (the same walk,
output mirror, name-clash and resume rules as `mireval-mask process`), sends
one task per document to the Dask scheduler, and commits each result as it
comes back with `mireval-mask batch-commit`: the run manifest line, then the
document's audit record, appended to the one audit chain on this machine.

Each task runs a few documents through one `mireval-mask process
--return-audit --plan-stdin` on a worker; inputs, outputs and the
installation folder must be on a folder every worker sees under the same
path. A task that a lost worker leaves unfinished runs again
on another worker; its outputs have fixed names, so the rerun overwrites
them, and only the one result the scheduler delivers is committed, so a
document never gets a second record. A driver that is stopped is simply
started again with the same arguments: finished documents are skipped.

    python3 tools/mireval_dask.py --out /shared/masked /shared/dataroom
    python3 tools/mireval_dask.py --scheduler tcp://10.0.0.5:8786 \\
        --cli /shared/bin/mireval-mask --base /shared/mireval --out /shared/masked /shared/dataroom
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

EXIT_USAGE = 2
# A task runs several documents with one engine, so that starting the program
# and building the engine is paid once per task; small enough that a lost
# worker costs little and the work spreads over the workers.
MAX_CHUNK = 8
TASKS_PER_WORKER = 4


def mask_documents(cli, base, mode, chunk):
    """Runs on a worker: a few planned documents through one command line run
    (one engine for all of them), their audit records returned instead of
    appended. Returns one result per planned document, in order."""
    import ctypes
    import json as json_
    import signal
    import subprocess as subprocess_

    def die_with_worker():
        # The command's process ends with the worker that started it, so a
        # lost worker leaves nothing behind still writing these documents.
        try:
            ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass

    cmd = [cli, "process", "--jobs", "1", "--return-audit", "--plan-stdin"]
    if base:
        cmd += ["--base", base]
    if mode:
        cmd += ["--mode", mode]
    plan_lines = "".join(json_.dumps(p, ensure_ascii=False) + "\n" for p in chunk)
    proc = subprocess_.run(cmd, input=plan_lines.encode("utf-8"), stdout=subprocess_.PIPE,
                           stderr=subprocess_.PIPE, preexec_fn=die_with_worker, check=False)
    by_input = {}
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.strip():
            result = json_.loads(line)
            by_input[result.get("input")] = result
    errors = [l for l in proc.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
    reason = errors[-1] if errors else "mireval-mask exited with code %d" % proc.returncode
    return [by_input.get(p["input"]) or {"input": p["input"], "outcome": "failed", "message": reason}
            for p in chunk]


def default_cli():
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(os.path.dirname(here), "build", "src", "cli", "mireval-mask")
    if os.access(built, os.X_OK):
        return built
    return shutil.which("mireval-mask") or "mireval-mask"


def common_options(args):
    opts = ["--out", args.out]
    if args.base:
        opts += ["--base", args.base]
    if args.mode:
        opts += ["--mode", args.mode]
    return opts


def parse_args(argv):
    p = argparse.ArgumentParser(description="Mask documents and folders on a Dask cluster.")
    p.add_argument("inputs", nargs="+", metavar="FILE|FOLDER")
    p.add_argument("--out", required=True, help="output root, on a folder every worker sees")
    p.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="workers of the local cluster (default: the number of cores)")
    p.add_argument("--cli", default=default_cli(), help="path of mireval-mask on the workers")
    p.add_argument("--base", help="installation folder (policy and dictionaries) on the workers")
    p.add_argument("--mode", choices=["label", "black"])
    p.add_argument("--force", action="store_true", help="redo documents already masked")
    p.add_argument("--chunk", type=int, default=0,
                   help="documents per task (default: about four tasks per worker, at most %d)" % MAX_CHUNK)
    args = p.parse_args(argv)
    args.out = os.path.abspath(args.out)
    args.inputs = [os.path.abspath(i) for i in args.inputs]
    if args.base:
        args.base = os.path.abspath(args.base)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if args.chunk < 0:
        p.error("--chunk must not be negative")
    return args


def plan_run(args):
    cmd = [args.cli, "batch-plan"] + common_options(args) + (["--force"] if args.force else []) + args.inputs
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=False)
    if proc.returncode != 0:
        raise SystemExit("mireval_dask: batch-plan failed (exit %d)" % proc.returncode)
    return [json.loads(l) for l in proc.stdout.decode("utf-8").splitlines() if l.strip()]


def open_client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None)
    return Client(cluster), cluster


class Committer:
    """One `batch-commit` process fed a line per finished document."""

    def __init__(self, args):
        self.proc = subprocess.Popen([args.cli, "batch-commit"] + common_options(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def commit(self, pairs):
        """Commits (planned, result) pairs in one exchange; returns their
        manifest lines."""
        data = "".join(json.dumps({"plan": p, "result": r}, ensure_ascii=False) + "\n" for p, r in pairs)
        self.proc.stdin.write(data.encode("utf-8"))
        self.proc.stdin.flush()
        lines = []
        for _ in pairs:
            answer = self.proc.stdout.readline()
            if not answer:
                raise SystemExit("mireval_dask: batch-commit stopped (exit %s)" % self.proc.wait())
            lines.append(json.loads(answer))
        return lines

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


def chunk_size(args, client, n_docs):
    if args.chunk:
        return args.chunk
    workers = args.workers
    if args.scheduler:
        workers = max(1, len(client.scheduler_info().get("workers", {})))
    return max(1, min(MAX_CHUNK, -(-n_docs // (workers * TASKS_PER_WORKER))))


def chunks(docs, size):
    """Tasks of `size` documents, dealt out in turn so that each task gets a
    mix of the walk's folders (and of small and large documents)."""
    n_tasks = -(-len(docs) // size)
    return [docs[i::n_tasks] for i in range(n_tasks)]


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    plan = plan_run(args)
    total = len(plan)
    counts = {"masked": 0, "masked_with_warnings": 0, "refused": 0, "failed": 0, "skipped": 0}
    problems = []
    done = 0

    def report(planned, outcome, message):
        nonlocal done
        done += 1
        counts[outcome if outcome in counts else "failed"] += 1
        status = {"masked": "done", "masked_with_warnings": "done with warnings",
                  "skipped": "skipped (already masked)"}.get(outcome, outcome)
        print("[%d/%d] %s ... %s" % (done, total, planned["display"], status), file=sys.stderr, flush=True)
        if outcome in ("refused", "failed"):
            problems.append((planned["display"], message))
            print("mireval-mask: %s: %s" % (planned["input"], message), file=sys.stderr, flush=True)

    committer = Committer(args)
    to_run = []
    for planned in plan:
        if planned["action"] == "skip":
            report(planned, "skipped", "")
        elif planned["action"] == "refuse":
            committer.commit([(planned, {"outcome": "refused", "message": planned["message"]})])
            report(planned, "refused", planned["message"])
        else:
            to_run.append(planned)

    if to_run:
        from distributed import as_completed

        client, cluster = open_client(args)
        try:
            run_id = uuid.uuid4().hex[:12]
            futures = []
            chunk_of = {}
            for i, chunk in enumerate(chunks(to_run, chunk_size(args, client, len(to_run)))):
                fut = client.submit(mask_documents, args.cli, args.base, args.mode, chunk,
                                    key="mireval-%s-%d" % (run_id, i), pure=False)
                futures.append(fut)
                chunk_of[fut.key] = chunk
            for fut in as_completed(futures):
                chunk = chunk_of[fut.key]
                try:
                    results = fut.result()
                except Exception as e:  # the task itself failed, e.g. too many lost workers
                    results = [{"input": p["input"], "outcome": "failed", "message": "task failed: %s" % e}
                               for p in chunk]
                for planned, line in zip(chunk, committer.commit(list(zip(chunk, results)))):
                    report(planned, line.get("outcome", "failed"), line.get("message", ""))
                fut.release()
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    committer.close()

    seconds = time.monotonic() - started
    ran = total - counts["skipped"]
    rate = " (%.2f per second)" % (ran / seconds) if ran and seconds > 0 else ""
    print("summary: %d document(s) in %.1f s%s" % (total, seconds, rate), file=sys.stderr)
    for key, label in (("masked", "masked"), ("masked_with_warnings", "masked with warnings"),
                       ("refused", "refused"), ("failed", "failed"), ("skipped", "already masked, skipped")):
        print("  %s: %d" % (label, counts[key]), file=sys.stderr)
    for name, reason in problems:
        print("  %s: %s" % (name, reason), file=sys.stderr)
    print("outputs: %s\nmanifest: %s" % (args.out, os.path.join(args.out, "run_manifest.jsonl")), file=sys.stderr)
    return 1 if counts["refused"] or counts["failed"] else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except ImportError as e:
        print("mireval_dask: Dask is not available (%s); install python3-distributed" % e, file=sys.stderr)
        sys.exit(EXIT_USAGE)
