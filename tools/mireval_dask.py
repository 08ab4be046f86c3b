#!/usr/bin/python3
"""Masks a batch of documents on a Dask cluster.

The driver lists the documents with `mireval-mask batch-plan` (the same walk,
output mirror, name-clash and resume rules as `mireval-mask process`), sends
one task per document to the Dask scheduler, and commits each result as it
comes back with `mireval-mask batch-commit`: the run manifest line, then the
document's audit record, appended to the one audit chain on this machine.

Each worker thread keeps one `mireval-mask process --return-audit
--plan-stdin` for the whole run and hands it its documents one by one, so
starting the program and building the engine is paid once per thread, as
with `process --jobs N`, while one document per task keeps the workers busy
to the end. Where a host runs more than one document at a time (several
workers or threads), each document is held to one thread and one PDF
renderer (`--document-threads 1`).

By default the workers need no access to the driver's folders, as on a
Kubernetes or batch-scheduler cluster: each task carries its document's
bytes, the worker masks it in a folder of its own and sends every output
back, and the driver writes them where `batch-plan` placed them. At most a
few tasks per worker thread, and at most --in-flight-mb of documents, are
in flight, so the driver holds only those in memory, and a document above
--max-document-mb fails with the reason instead of being sent. Only the installation (the program and the
--base folder) must be on every worker. With --shared-folders, inputs,
outputs and the installation folder are on a folder every worker sees
under the same path, and nothing is sent but the plan. A task
that a lost worker leaves unfinished runs again on another worker; its
outputs have fixed names (or, sent back, are written by the driver only
for the result it takes), so the rerun overwrites them, and only the one
result the scheduler delivers is committed, so a document never gets a
second record. A driver that is stopped is simply started again with the
same arguments: finished documents are skipped.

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
# The output paths of a result of `process --return-audit`.
OUTPUT_KEYS = ("masked", "report_html", "payload_json", "csv")
# Tasks in flight per worker thread when documents are sent: enough to keep
# every thread busy while results travel, few enough that the driver holds
# only a handful of documents at a time.
IN_FLIGHT_PER_THREAD = 2
# The name under which a worker keeps its masking processes between tasks.
SERVERS_ATTRIBUTE = "_mireval_mask_servers"


def _worker_servers(worker):
    """The masking processes of this worker process, by thread: kept on the
    Dask worker object, which lives as long as the worker."""
    servers = getattr(worker, SERVERS_ATTRIBUTE, None)
    if servers is None:
        servers = {}
        setattr(worker, SERVERS_ATTRIBUTE, servers)
    return servers


def _close_server(server):
    import threading

    proc = server["proc"]
    try:
        proc.stdin.close()
    except OSError:
        pass
    # It ends at the end of its input; reaped aside so nobody waits for it.
    threading.Thread(target=proc.wait, daemon=True).start()
    server["stderr"].close()


def close_run_servers(run_id, dask_worker=None):
    """Runs on each worker when a run ends: its masking processes finish."""
    servers = _worker_servers(dask_worker)
    for ident, server in list(servers.items()):
        if server["run"] == run_id:
            del servers[ident]
            _close_server(server)
    return True


def mask_documents(chunk, cli, base, mode, run_id, busy_hosts):
    """Runs on a worker: planned documents through this thread's masking
    process for the run (started on its first document), their audit records
    returned instead of appended. Returns one result per planned document,
    in order."""
    import ctypes
    import json as json_
    import os
    import signal
    import subprocess as subprocess_
    import tempfile
    import threading
    from distributed import get_worker

    def die_with_worker():
        # The process ends with the worker thread that started it, so a lost
        # worker leaves nothing behind still writing these documents.
        try:
            ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass

    worker = get_worker()

    def start():
        host = worker.address.rsplit(":", 1)[0]
        cmd = [cli, "process", "--jobs", "1", "--return-audit", "--plan-stdin"]
        # Other documents run on this host at the same time: each keeps to one core.
        if host in busy_hosts or getattr(worker, "nthreads", 1) > 1:
            cmd += ["--document-threads", "1"]
        if base:
            cmd += ["--base", base]
        if mode:
            cmd += ["--mode", mode]
        # Dask sets this for its own Python workers; the masking process keeps
        # the C library's heap policy, as when it is run by hand.
        env = dict(os.environ)
        env.pop("MALLOC_TRIM_THRESHOLD_", None)
        err = tempfile.TemporaryFile()
        proc = subprocess_.Popen(cmd, stdin=subprocess_.PIPE, stdout=subprocess_.PIPE, stderr=err,
                                 env=env, preexec_fn=die_with_worker)
        return {"run": run_id, "proc": proc, "stderr": err}

    def reason_of(server):
        code = server["proc"].poll()
        try:
            err = server["stderr"]
            err.seek(0)
            lines = [l for l in err.read().decode("utf-8", "replace").splitlines() if l.strip()]
        except ValueError:  # closed by the end of the run
            lines = []
        return lines[-1] if lines else "mireval-mask exited with code %s" % code

    servers = _worker_servers(worker)
    ident = threading.get_ident()
    results = []
    for planned in chunk:
        server = servers.get(ident)
        if server is not None and (server["run"] != run_id or server["proc"].poll() is not None):
            servers.pop(ident, None)
            _close_server(server)
            server = None
        if server is None:
            server = servers[ident] = start()
        proc = server["proc"]
        answer = b""
        try:
            proc.stdin.write((json_.dumps(planned, ensure_ascii=False) + "\n").encode("utf-8"))
            proc.stdin.flush()
            answer = proc.stdout.readline()
        except (OSError, ValueError):  # gone, or closed by the end of the run
            pass
        try:
            result = json_.loads(answer) if answer.strip() else None
        except ValueError:
            result = None
        if not isinstance(result, dict) or result.get("input") != planned["input"]:
            # The process ended without an answer: this document failed, the
            # next one gets a new process.
            proc.kill()
            proc.wait()
            result = {"input": planned["input"], "outcome": "failed", "message": reason_of(server)}
            if servers.get(ident) is server:
                del servers[ident]
            _close_server(server)
        results.append(result)
    return results


def mask_shipped(chunk, cli, base, mode, run_id, busy_hosts, max_bytes):
    """Runs on a worker: each document of `chunk` comes as (planned, bytes);
    it is written into a folder of this worker's own, masked there, and
    every file of its outputs comes back with the result, by its path
    relative to the document's output folder. The folder is removed after."""
    import os
    import shutil
    import tempfile
    from distributed import get_worker

    local = getattr(get_worker(), "local_directory", None) or tempfile.gettempdir()
    policy = policy_sha256(base)
    results = []
    for planned, data in chunk:
        work = tempfile.mkdtemp(prefix="mireval-", dir=local)
        try:
            out = os.path.join(work, "out")
            here = dict(planned, input=os.path.join(work, "in", os.path.basename(planned["input"])),
                        out_dir=out)
            os.makedirs(os.path.dirname(here["input"]))
            with open(here["input"], "wb") as f:
                f.write(data)
            result = mask_documents([here], cli, base, mode, run_id, busy_hosts)[0]
            result["input"] = planned["input"]
            files, size = {}, 0
            for folder, _, names in os.walk(out):
                for n in names:
                    path = os.path.join(folder, n)
                    size += os.path.getsize(path)
                    if size > max_bytes:
                        break
                    with open(path, "rb") as f:
                        files[os.path.relpath(path, out)] = f.read()
            if size > max_bytes:
                result = {"input": planned["input"], "outcome": "failed",
                          "message": "its outputs are larger than --max-document-mb (%d bytes and more)" % size}
            else:
                for key in OUTPUT_KEYS:
                    if result.get(key):
                        result[key] = os.path.relpath(result[key], out)
                result["shipped_outputs"] = files
            result["worker_policy_sha256"] = policy
            results.append(result)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return results


def policy_sha256(base):
    """SHA-256 of the policy file of the installation folder `base`, or None
    without one."""
    import hashlib
    import os

    if not base:
        return None
    try:
        with open(os.path.join(base, "resources", "masking_policy.yaml"), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def write_shipped_outputs(planned, result, policy):
    """On the driver: the outputs a worker sent back, written where the plan
    put them (each to a temporary beside it, then renamed), and the
    result's output paths pointed at them. A worker whose installation has
    another policy than the driver's masked by other rules than the run
    records: its document fails."""
    files = result.pop("shipped_outputs", None)
    theirs = result.pop("worker_policy_sha256", None)
    if files is not None and theirs != policy:
        return {"input": planned["input"], "outcome": "failed",
                "message": "the worker's policy (%s) is not the driver's (%s): install the same --base on "
                           "every worker" % ((theirs or "none")[:12], (policy or "none")[:12])}
    # What a failed or refused document left on the worker stays there.
    if files is None or result.get("outcome") not in ("masked", "masked_with_warnings"):
        return result
    out = planned["out_dir"]
    for rel, data in files.items():
        target = os.path.normpath(os.path.join(out, rel))
        if os.path.isabs(rel) or not target.startswith(os.path.join(out, "")):
            return {"input": planned["input"], "outcome": "failed",
                    "message": "a worker sent an output outside the document's folder: %r" % rel}
        os.makedirs(os.path.dirname(target), exist_ok=True)
        temp = "%s.tmp_%s" % (target, uuid.uuid4().hex[:8])
        with open(temp, "wb") as f:
            f.write(data)
        os.replace(temp, target)
    for key in OUTPUT_KEYS:
        if result.get(key):
            result[key] = os.path.join(out, result[key])
    return result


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
    p.add_argument("--out", required=True,
                   help="output root (with --shared-folders, on a folder every worker sees)")
    p.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="workers of the local cluster (default: the number of cores)")
    p.add_argument("--cli", default=default_cli(), help="path of mireval-mask on the workers")
    p.add_argument("--base", help="installation folder (policy and dictionaries) on the workers")
    p.add_argument("--mode", choices=["label", "black"])
    p.add_argument("--force", action="store_true", help="redo documents already masked")
    p.add_argument("--chunk", type=int, default=1,
                   help="documents per task (default: 1; a worker keeps its process between tasks)")
    p.add_argument("--shared-folders", action="store_true",
                   help="inputs and outputs are on folders every worker sees under the same path; "
                        "nothing is sent but the plan")
    p.add_argument("--in-flight-mb", type=float, default=1024,
                   help="documents sent and not yet answered, at most (default: 1024; one is always sent)")
    p.add_argument("--max-document-mb", type=float, default=256,
                   help="largest document sent to a worker, and largest set of outputs taken back "
                        "(default: 256)")
    args = p.parse_args(argv)
    args.out = os.path.abspath(args.out)
    args.inputs = [os.path.abspath(i) for i in args.inputs]
    if args.base:
        args.base = os.path.abspath(args.base)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if args.chunk < 1:
        p.error("--chunk must be at least 1")
    if args.max_document_mb <= 0 or args.in_flight_mb <= 0:
        p.error("--max-document-mb and --in-flight-mb must be more than 0")
    return args


def start_plan(args):
    cmd = [args.cli, "batch-plan"] + common_options(args) + (["--force"] if args.force else []) + args.inputs
    return subprocess.Popen(cmd, stdout=subprocess.PIPE)


def finish_plan(proc):
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit("mireval_dask: batch-plan failed (exit %d)" % proc.returncode)
    return [json.loads(l) for l in out.decode("utf-8").splitlines() if l.strip()]


def open_client(args):
    import dask
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    # A task only waits for its masking process: Dask's sampling profiler has
    # nothing to show there and would take its share of the cores every 10 ms.
    dask.config.set({"distributed.worker.profile.enabled": False})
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


def chunks(docs, size):
    """Tasks of `size` documents, in plan order."""
    return [docs[i:i + size] for i in range(0, len(docs), size)]


def shared_hosts(client):
    """Hosts where the cluster runs more than one document at a time (several
    workers, or a worker with several threads)."""
    slots = {}
    for address, info in client.scheduler_info().get("workers", {}).items():
        host = address.rsplit(":", 1)[0]
        slots[host] = slots.get(host, 0) + int(info.get("nthreads", 1) or 1)
    return sorted(h for h, n in slots.items() if n > 1)


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    # The plan is made while Dask is being loaded.
    planning = start_plan(args)
    try:
        import distributed  # noqa: F401
    except ImportError:
        pass  # said when it is needed: a run with nothing to do goes without
    plan = finish_plan(planning)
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
            hosts = shared_hosts(client)
            tasks = chunks(to_run, args.chunk)
            keys = ["mireval-%s-%d" % (run_id, i) for i in range(len(tasks))]
            if args.shared_folders:
                # One call for all the tasks: Dask notes the calling code once per call.
                futures = client.map(mask_documents, tasks, key=keys, pure=False, cli=args.cli, base=args.base,
                                     mode=args.mode, run_id=run_id, busy_hosts=hosts)
                pending, threads = [], 0
            else:
                threads = sum(int(w.get("nthreads", 1) or 1)
                              for w in client.scheduler_info().get("workers", {}).values())
                pending = list(zip(keys, tasks))
                futures = []
            pending.reverse()  # taken from the end, in plan order
            in_flight = {}  # key -> bytes sent with it
            chunk_of = {fut.key: chunk for fut, chunk in zip(futures, tasks)}
            max_bytes = int(args.max_document_mb * 1024 * 1024)
            in_flight_budget = int(args.in_flight_mb * 1024 * 1024)
            policy = policy_sha256(args.base)
            ready = as_completed(futures)

            def size_of(path):
                return os.path.getsize(path) if os.path.isfile(path) else -1

            def send_more():
                """Sends tasks while fewer than IN_FLIGHT_PER_THREAD per worker
                thread, and fewer than --in-flight-mb of documents, are out
                (one at least, whatever its size). The documents too large
                to send fail here, with the reason."""
                while pending and len(in_flight) < max(1, threads) * IN_FLIGHT_PER_THREAD:
                    key, chunk = pending[-1]
                    size = sum(max(0, size_of(p["input"])) for p in chunk)
                    if in_flight and sum(in_flight.values()) + size > in_flight_budget:
                        return
                    pending.pop()
                    shipped, refused = [], []
                    for planned in chunk:
                        size = size_of(planned["input"])
                        if 0 <= size <= max_bytes:
                            with open(planned["input"], "rb") as f:
                                shipped.append((planned, f.read()))
                        else:
                            message = ("larger than --max-document-mb (%d bytes)" % size if size > max_bytes
                                       else "no such file")
                            refused.append((planned, {"input": planned["input"], "outcome": "failed",
                                                      "message": message}))
                    if refused:
                        for planned, line in zip([p for p, _ in refused], committer.commit(refused)):
                            report(planned, line.get("outcome", "failed"), line.get("message", ""))
                    if shipped:
                        fut = client.submit(mask_shipped, shipped, key=key, pure=False, cli=args.cli,
                                            base=args.base, mode=args.mode, run_id=run_id, busy_hosts=hosts,
                                            max_bytes=max_bytes)
                        chunk_of[fut.key] = [p for p, _ in shipped]
                        in_flight[fut.key] = sum(len(d) for _, d in shipped)
                        ready.add(fut)

            send_more()
            for fut in ready:
                chunk = chunk_of.pop(fut.key)
                in_flight.pop(fut.key, None)
                try:
                    results = fut.result()
                except Exception as e:  # the task itself failed, e.g. too many lost workers
                    results = [{"input": p["input"], "outcome": "failed", "message": "task failed: %s" % e}
                               for p in chunk]
                fut.release()
                results = [write_shipped_outputs(p, r, policy) for p, r in zip(chunk, results)]
                for planned, line in zip(chunk, committer.commit(list(zip(chunk, results)))):
                    report(planned, line.get("outcome", "failed"), line.get("message", ""))
                send_more()
        finally:
            try:
                client.run(close_run_servers, run_id)
            except Exception:
                pass  # a worker that is gone took its processes with it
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
