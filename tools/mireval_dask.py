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
--base folder) must be on every worker.

A document above --stream-above-mb, and any output above it, is not held
whole anywhere: it moves in pieces of --stream-chunk-mb, each piece a task
pinned to the one worker that holds the document's working folder, at most
STREAM_WINDOW pieces in flight each way. The worker writes the pieces it
gets straight into its working file; the driver writes the pieces it gets
straight into a temporary beside each output and renames the outputs only
once all of them are there with the size and SHA-256 the worker reported.
A stream whose worker leaves the cluster is dropped whole, its
temporaries removed, and the document runs again from its first piece on
another worker, at most distributed.scheduler.allowed-failures times. The
keys of a stream's tasks say what they carry: `<stream>-in<k>` the k-th
piece of the document, `<stream>-mask`, `<stream>-out<j>-<k>` the k-th
piece of its j-th streamed output, and `<stream>-close`, where a stream is
`mireval-<run>-s<n>-a<attempt>` (`<task>-d<i>-a<attempt>` for a document
that ran whole and is run again), or `<task>-d<i>` for the large outputs
of the i-th document of a task that ran whole. With --shared-folders, inputs,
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
import asyncio
import collections
import hashlib
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import CancelledError, ThreadPoolExecutor

EXIT_USAGE = 2
# The output paths of a result of `process --return-audit`.
OUTPUT_KEYS = ("masked", "report_html", "payload_json", "csv")
# Tasks in flight per worker thread when documents are sent: enough to keep
# every thread busy while results travel, few enough that the driver holds
# only a handful of documents at a time.
IN_FLIGHT_PER_THREAD = 2
# The name under which a worker keeps its masking processes between tasks.
SERVERS_ATTRIBUTE = "_mireval_mask_servers"
# The name under which a worker keeps the working folders of its streams.
STREAMS_ATTRIBUTE = "_mireval_streams"
# Pieces of one stream in flight at once, each way: the next piece travels
# while the last one is written, and neither end holds more than this many.
STREAM_WINDOW = 2
# A stream's pieces run before the documents queued on its worker, so a
# stream does not hold its pieces in the scheduler while whole documents pass.
STREAM_PRIORITY = 10
# Said by a stream task that finds no stream, or not the one the driver sent
# (a worker started again at the same address): the document runs again.
STREAM_LOST = "mireval-stream-lost"
# How often the driver asks the scheduler whether the worker a stream waits
# for is still there: a task pinned to a worker that left waits for ever.
WORKER_CHECK_SECONDS = 1.0
# The block in which files are read to be hashed.
HASH_BLOCK = 1024 * 1024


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
    """Runs on each worker when a run ends: its masking processes finish, and
    the working folders its streams left (a driver that gave a stream up)
    are removed."""
    import shutil

    servers = _worker_servers(dask_worker)
    for ident, server in list(servers.items()):
        if server["run"] == run_id:
            del servers[ident]
            _close_server(server)
    state = _worker_streams(dask_worker)
    with state["lock"]:
        gone = [k for k, entry in state["open"].items() if entry["run"] == run_id]
        folders = [state["open"].pop(k)["dir"] for k in gone]
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
    return True


def _worker_streams(worker):
    """The streams of this worker process: their working folders by stream,
    and the lock their tasks take to open and close them (a worker with
    several threads runs pieces of one stream at the same time)."""
    import threading

    return worker.__dict__.setdefault(STREAMS_ATTRIBUTE, {"lock": threading.Lock(), "open": {}})


def _stream_folder(stream, run_id, create):
    """The working folder of `stream` on this worker; made by the first piece
    that arrives when `create`, else a stream that is not here is lost."""
    import os
    import tempfile
    from distributed import get_worker

    worker = get_worker()
    state = _worker_streams(worker)
    with state["lock"]:
        entry = state["open"].get(stream)
        if entry is None:
            if not create:
                raise RuntimeError("%s: %s is not on %s" % (STREAM_LOST, stream, worker.address))
            local = getattr(worker, "local_directory", None) or tempfile.gettempdir()
            entry = state["open"][stream] = {"run": run_id,
                                             "dir": tempfile.mkdtemp(prefix="mireval-", dir=local)}
            os.makedirs(os.path.join(entry["dir"], "in"))
    return entry["dir"]


def _file_sha256(path):
    import hashlib

    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(HASH_BLOCK), b""):
            h.update(block)
    return h.hexdigest()


def stream_receive(stream, run_id, name, offset, data):
    """Runs on the worker of `stream`: one piece of its document, written at
    its place in the working file (the pieces may come in any order)."""
    import os

    folder = _stream_folder(stream, run_id, create=True)
    fd = os.open(os.path.join(folder, "in", name), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        view = memoryview(data)
        while view:
            n = os.pwrite(fd, view, offset)
            view, offset = view[n:], offset + n
    finally:
        os.close(fd)
    return len(data)


def stream_mask(stream, planned, size, sha256, cli, base, mode, run_id, busy_hosts, max_bytes, inline_bytes):
    """Runs on the worker of `stream` once all its pieces are there: the
    document is checked against the size and SHA-256 the driver sent and
    masked in the stream's folder. The outputs stay there; the small ones
    come back with the result, the others are listed with their size and
    SHA-256 for the driver to fetch piece by piece."""
    import os
    import shutil

    folder = _stream_folder(stream, run_id, create=False)
    path = os.path.join(folder, "in", os.path.basename(planned["input"]))
    if not os.path.isfile(path) or os.path.getsize(path) != size or _file_sha256(path) != sha256:
        raise RuntimeError("%s: %s did not arrive whole" % (STREAM_LOST, stream))
    out = os.path.join(folder, "out")
    here = dict(planned, input=path, out_dir=out)
    result = mask_documents([here], cli, base, mode, run_id, busy_hosts)[0]
    # The masked copy and the backup are in the outputs now.
    shutil.rmtree(os.path.join(folder, "in"), ignore_errors=True)
    return _outputs_of(result, planned, out, base, max_bytes, inline_bytes)


def stream_send(stream, run_id, rel, offset, length):
    """Runs on the worker of `stream`: `length` bytes of its output `rel`
    from `offset`."""
    import os

    out = os.path.join(_stream_folder(stream, run_id, create=False), "out")
    path = os.path.normpath(os.path.join(out, rel))
    if not path.startswith(os.path.join(out, "")):
        raise RuntimeError("%s: %r is not an output of %s" % (STREAM_LOST, rel, stream))
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def stream_close(stream, dask_worker=None):
    """Runs on the worker of `stream`: its working folder is removed."""
    import shutil
    from distributed import get_worker

    state = _worker_streams(dask_worker or get_worker())
    with state["lock"]:
        entry = state["open"].pop(stream, None)
    if entry is not None:
        shutil.rmtree(entry["dir"], ignore_errors=True)
    return True


def _outputs_of(result, planned, out, base, max_bytes, inline_bytes):
    """The result of a document masked on a worker into `out`, made ready to
    go back: its input the driver's, its output paths relative to `out`,
    the outputs up to `inline_bytes` each in `shipped_outputs`, the larger
    ones listed in `streamed_outputs` with their size and SHA-256, and the
    worker's policy. Outputs above `max_bytes` together fail the document."""
    import os

    result["input"] = planned["input"]
    if result.get("outcome") in ("masked", "masked_with_warnings"):
        files, streamed, size = {}, {}, 0
        for path in sorted(os.path.join(d, n) for d, _, names in os.walk(out) for n in names):
            n = os.path.getsize(path)
            size += n
            if size > max_bytes:
                break
            rel = os.path.relpath(path, out)
            if n > inline_bytes:
                streamed[rel] = {"size": n, "sha256": _file_sha256(path)}
            else:
                with open(path, "rb") as f:
                    files[rel] = f.read()
        if size > max_bytes:
            result = {"input": planned["input"], "outcome": "failed",
                      "message": "its outputs are larger than --max-document-mb (%d bytes and more)" % size}
        else:
            for key in OUTPUT_KEYS:
                if result.get(key):
                    result[key] = os.path.relpath(result[key], out)
            result["shipped_outputs"] = files
            if streamed:
                result["streamed_outputs"] = streamed
    result["worker_policy_sha256"] = policy_sha256(base)
    return result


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


def mask_shipped(chunk, cli, base, mode, run_id, busy_hosts, max_bytes, inline_bytes=None, stream_prefix=None):
    """Runs on a worker: each document of `chunk` comes as (planned, bytes);
    it is written into a folder of this worker's own, masked there, and its
    outputs come back with the result, by their paths relative to the
    document's output folder. The folder is removed after, unless outputs
    above `inline_bytes` stay in it as the stream `<stream_prefix>-d<i>`
    for the driver to fetch piece by piece (the result names the stream and
    this worker)."""
    import os
    import shutil
    import tempfile
    from distributed import get_worker

    worker = get_worker()
    local = getattr(worker, "local_directory", None) or tempfile.gettempdir()
    if inline_bytes is None:
        inline_bytes = max_bytes
    results = []
    for i, (planned, data) in enumerate(chunk):
        work = tempfile.mkdtemp(prefix="mireval-", dir=local)
        try:
            out = os.path.join(work, "out")
            here = dict(planned, input=os.path.join(work, "in", os.path.basename(planned["input"])),
                        out_dir=out)
            os.makedirs(os.path.dirname(here["input"]))
            with open(here["input"], "wb") as f:
                f.write(data)
            result = mask_documents([here], cli, base, mode, run_id, busy_hosts)[0]
            result = _outputs_of(result, planned, out, base, max_bytes, inline_bytes)
            if result.get("streamed_outputs"):
                stream = "%s-d%d" % (stream_prefix, i)
                shutil.rmtree(os.path.join(work, "in"), ignore_errors=True)
                state = _worker_streams(worker)
                with state["lock"]:
                    state["open"][stream] = {"run": run_id, "dir": work}
                work = None
                result["stream"] = stream
                result["worker"] = worker.address
            results.append(result)
        finally:
            if work is not None:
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


def _temp_beside(target):
    """A new temporary file beside `target`, open for writing, and its path.
    Made exclusively, so a link standing at that name is never followed."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temp = "%s.tmp_%s" % (target, uuid.uuid4().hex[:8])
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    return os.fdopen(fd, "wb"), temp


def write_shipped_outputs(planned, result, policy, fetch=None):
    """On the driver: the outputs a worker sent back, written where the plan
    put them, and the result's output paths pointed at them. Each output is
    written to a temporary beside it; the outputs listed in
    `streamed_outputs` are written by `fetch(index, rel, size, file)`, which
    returns the size and SHA-256 of what it wrote, and must match what the
    worker reported. Only when every output is there are they renamed, so a
    document's outputs appear together or not at all; whatever `fetch`
    raises leaves no temporary behind and goes to the caller. A worker whose
    installation has another policy than the driver's masked by other rules
    than the run records: its document fails."""
    files = result.pop("shipped_outputs", None)
    streamed = result.pop("streamed_outputs", None) or {}
    theirs = result.pop("worker_policy_sha256", None)
    if (files is not None or streamed) and theirs != policy:
        return {"input": planned["input"], "outcome": "failed",
                "message": "the worker's policy (%s) is not the driver's (%s): install the same --base on "
                           "every worker" % ((theirs or "none")[:12], (policy or "none")[:12])}
    # What a failed or refused document left on the worker stays there.
    if (files is None and not streamed) or result.get("outcome") not in ("masked", "masked_with_warnings"):
        return result
    files = files or {}
    out = planned["out_dir"]
    targets = {}
    for rel in list(files) + list(streamed):
        target = os.path.normpath(os.path.join(out, rel))
        if os.path.isabs(rel) or not target.startswith(os.path.join(out, "")):
            return {"input": planned["input"], "outcome": "failed",
                    "message": "a worker sent an output outside the document's folder: %r" % rel}
        targets[rel] = target
    if streamed and fetch is None:
        raise ValueError("outputs to fetch without a way to fetch them")
    temps = []
    try:
        for rel, data in files.items():
            f, temp = _temp_beside(targets[rel])
            temps.append((temp, targets[rel]))
            with f:
                f.write(data)
        for index, (rel, reported) in enumerate(sorted(streamed.items())):
            f, temp = _temp_beside(targets[rel])
            temps.append((temp, targets[rel]))
            with f:
                got = fetch(index, rel, reported["size"], f)
            if got != (reported["size"], reported["sha256"]):
                return {"input": planned["input"], "outcome": "failed",
                        "message": "the output %s came back as %d bytes with SHA-256 %s, not the %d bytes "
                                   "with %s the worker reported" % (rel, got[0], got[1][:12], reported["size"],
                                                                   reported["sha256"][:12])}
        while temps:
            os.replace(*temps[-1])
            temps.pop()
    finally:
        for temp, _ in temps:
            try:
                os.unlink(temp)
            except OSError:
                pass
    for key in OUTPUT_KEYS:
        if result.get(key):
            result[key] = os.path.join(out, result[key])
    return result


class WorkerLost(Exception):
    """The worker a stream is pinned to left the cluster, or no longer holds
    the stream: the stream is dropped and its document runs again."""


class Streams:
    """Documents and outputs above --stream-above-mb, moved in pieces of
    --stream-chunk-mb through tasks pinned to the one worker that keeps the
    stream's working folder, at most STREAM_WINDOW pieces in flight each
    way, so neither the driver nor a worker holds more of a document than
    that. Called from the driver's stream threads; each call is one
    document, and returns its result with its outputs written."""

    def __init__(self, client, args, run_id, busy_hosts, policy):
        import dask

        self.client = client
        self.args = args
        self.run_id = run_id
        self.busy_hosts = busy_hosts
        self.policy = policy
        self.piece = max(1, int(args.stream_chunk_mb * 1024 * 1024))
        self.inline_bytes = int(args.stream_above_mb * 1024 * 1024)
        self.max_bytes = int(args.max_document_mb * 1024 * 1024)
        # As often as the scheduler runs a task again whose workers died.
        self.attempts = max(1, int(dask.config.get("distributed.scheduler.allowed-failures", 3) or 3))
        self.lock = threading.Lock()
        self.active = collections.Counter()  # worker address -> streams pinned to it
        self.turn = itertools.count()

    def _pick_worker(self):
        """The worker with the fewest of this run's streams, in turn."""
        while True:
            workers = sorted(self.client.scheduler_info().get("workers", {}))
            if workers:
                break
            self.client.wait_for_workers(1)
        with self.lock:
            turn = next(self.turn)
            address = min(workers, key=lambda w: (self.active[w], (workers.index(w) - turn) % len(workers)))
            self.active[address] += 1
        return address

    def _leave_worker(self, address):
        with self.lock:
            self.active[address] -= 1

    def _submit(self, sent, address, key, fn, *args):
        fut = self.client.submit(fn, *args, key=key, workers=[address], allow_other_workers=False, pure=False,
                                 priority=STREAM_PRIORITY)
        sent.append(fut)
        return fut

    def _wait(self, fut, address):
        """The result of a stream task, or WorkerLost once its worker is gone."""
        while True:
            try:
                return fut.result(timeout=WORKER_CHECK_SECONDS)
            except (TimeoutError, asyncio.TimeoutError):
                if address not in self.client.scheduler_info().get("workers", {}):
                    raise WorkerLost("the worker %s left the cluster" % address)
            except CancelledError:
                raise WorkerLost("the task %s was cancelled" % fut.key)
            except Exception as e:
                if STREAM_LOST in str(e):
                    raise WorkerLost(str(e))
                raise

    def _send(self, sent, address, stream, path):
        """The document at `path`, piece by piece into the stream's working
        file; returns its size and SHA-256 as read."""
        h, pending, offset = hashlib.sha256(), collections.deque(), 0
        name = os.path.basename(path)
        with open(path, "rb") as f:
            for k in itertools.count():
                data = f.read(self.piece)
                if not data:
                    break
                h.update(data)
                if len(pending) == STREAM_WINDOW:
                    fut = pending.popleft()
                    self._wait(fut, address)
                    fut.release()
                pending.append(self._submit(sent, address, "%s-in%d" % (stream, k), stream_receive, stream,
                                            self.run_id, name, offset, data))
                offset += len(data)
                del data
        while pending:
            fut = pending.popleft()
            self._wait(fut, address)
            fut.release()
        return offset, h.hexdigest()

    def _fetcher(self, sent, address, stream):
        """Writes the stream's output `rel` of `size` bytes into `f`, piece
        by piece; returns the size and SHA-256 of what came."""
        def fetch(index, rel, size, f):
            h, pending, offset, got = hashlib.sha256(), collections.deque(), 0, 0
            pieces = itertools.count()
            while offset < size or pending:
                while offset < size and len(pending) < STREAM_WINDOW:
                    n = min(self.piece, size - offset)
                    key = "%s-out%d-%d" % (stream, index, next(pieces))
                    pending.append(self._submit(sent, address, key, stream_send, stream, self.run_id, rel,
                                                offset, n))
                    offset += n
                fut = pending.popleft()
                data = self._wait(fut, address)
                fut.release()
                f.write(data)
                h.update(data)
                got += len(data)
                del data
            return got, h.hexdigest()
        return fetch

    def _close(self, sent, address, stream):
        """The stream's working folder goes; tasks still waiting for a worker
        that left are cancelled, so none lingers in the scheduler."""
        try:
            self._wait(self._submit(sent, address, stream + "-close", stream_close, stream), address)
        except Exception:
            pass  # a worker that left took its folder with it; the end of the run sweeps the rest
        self.client.cancel([f for f in sent if not f.done()])
        sent.clear()

    def _failed(self, planned, message):
        return {"input": planned["input"], "outcome": "failed", "message": message}

    def run(self, planned, key):
        """The document `planned`, sent, masked and taken back through a
        stream `<key>-a<attempt>`, run again from the start on another
        worker when its worker is lost."""
        args = self.args
        for attempt in range(self.attempts):
            stream = "%s-a%d" % (key, attempt)
            address = self._pick_worker()
            sent = []
            try:
                size, sha = self._send(sent, address, stream, planned["input"])
                result = self._wait(self._submit(sent, address, stream + "-mask", stream_mask, stream, planned,
                                                 size, sha, args.cli, args.base, args.mode, self.run_id,
                                                 self.busy_hosts, self.max_bytes, self.inline_bytes), address)
                return write_shipped_outputs(planned, result, self.policy, self._fetcher(sent, address, stream))
            except WorkerLost as e:
                lost = str(e)
            except OSError as e:
                return self._failed(planned, "cannot be sent: %s" % e)
            except Exception as e:
                return self._failed(planned, "task failed: %s" % e)
            finally:
                self._close(sent, address, stream)
                self._leave_worker(address)
        return self._failed(planned, "its stream was lost %d times, the last: %s" % (self.attempts, lost))

    def take_back(self, planned, result, key):
        """The outputs of a document that ran whole but left outputs too
        large to come with its result; a worker lost before they are all
        here runs the document again, as a stream."""
        address, stream = result.pop("worker"), result.pop("stream")
        with self.lock:
            self.active[address] += 1
        sent = []
        try:
            return write_shipped_outputs(planned, result, self.policy, self._fetcher(sent, address, stream))
        except WorkerLost:
            pass
        except Exception as e:
            return self._failed(planned, "task failed: %s" % e)
        finally:
            self._close(sent, address, stream)
            self._leave_worker(address)
        return self.run(planned, key)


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
                   help="documents sent and not yet answered, at most (default: 1024; one is always sent; "
                        "a streamed document counts as the pieces it has in flight)")
    p.add_argument("--max-document-mb", type=float, default=256,
                   help="largest document sent to a worker, and largest set of outputs taken back "
                        "(default: 256)")
    p.add_argument("--stream-above-mb", type=float, default=4,
                   help="documents and outputs larger than this move in pieces, never held whole "
                        "(default: 4)")
    p.add_argument("--stream-chunk-mb", type=float, default=4,
                   help="size of the pieces a large document or output moves in (default: 4)")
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
    if args.stream_above_mb < 0 or args.stream_chunk_mb * 1024 * 1024 < 1:
        p.error("--stream-above-mb must be 0 or more and --stream-chunk-mb at least one byte")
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
    import warnings

    import dask
    from distributed import Client, LocalCluster

    # Dask warns once of any task argument above 1 MB; a document or piece
    # sent here is bounded by --max-document-mb and --stream-chunk-mb.
    warnings.filterwarnings("ignore", message="Large object of size")
    # On every submit Dask reads the source of the calling function from its
    # file, to show it on the dashboard; with a task per document or piece
    # that was a tenth of the driver's time. Every module is skipped, so it
    # sends "<Code not available>" instead.
    dask.config.set({"distributed.diagnostics.computations.ignore-modules": [".*"]})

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
        client, cluster = open_client(args)
        pool = None
        try:
            run_id = uuid.uuid4().hex[:12]
            hosts = shared_hosts(client)
            tasks = chunks(to_run, args.chunk)
            keys = ["mireval-%s-%d" % (run_id, i) for i in range(len(tasks))]
            policy = policy_sha256(args.base)
            # Every task and stream that finishes says so here, from the
            # thread where it finished; the commits are made in this one.
            finished = queue.Queue()
            chunk_of = {}  # key -> the planned documents of that task or stream
            in_flight = {}  # key -> bytes of documents sent with it and not yet answered

            def when_done(kind, key):
                return lambda fut: finished.put((kind, key, fut))

            if args.shared_folders:
                # One call for all the tasks: Dask notes the calling code once per call.
                futures = client.map(mask_documents, tasks, key=keys, pure=False, cli=args.cli, base=args.base,
                                     mode=args.mode, run_id=run_id, busy_hosts=hosts)
                for key, fut, chunk in zip(keys, futures, tasks):
                    chunk_of[key], in_flight[key] = chunk, 0
                    fut.add_done_callback(when_done("task", key))
                pending, threads = [], 0
            else:
                threads = sum(int(w.get("nthreads", 1) or 1)
                              for w in client.scheduler_info().get("workers", {}).values())
                pending = list(zip(keys, tasks))
            pending.reverse()  # taken from the end, in plan order
            slots = max(1, threads) * IN_FLIGHT_PER_THREAD
            max_bytes = int(args.max_document_mb * 1024 * 1024)
            stream_above = int(args.stream_above_mb * 1024 * 1024)
            in_flight_budget = int(args.in_flight_mb * 1024 * 1024)
            # What a stream holds on the driver at most: its pieces in flight.
            stream_bytes = STREAM_WINDOW * max(1, int(args.stream_chunk_mb * 1024 * 1024))
            streams = Streams(client, args, run_id, hosts, policy)
            pool = ThreadPoolExecutor(max_workers=slots, thread_name_prefix="mireval-stream")
            serial = itertools.count()

            def size_of(path):
                return os.path.getsize(path) if os.path.isfile(path) else -1

            def cost(size):
                return min(size, stream_bytes) if size > stream_above else max(0, size)

            def start_stream(key, planned, job, *job_args):
                chunk_of[key], in_flight[key] = [planned], stream_bytes
                pool.submit(job, planned, *job_args).add_done_callback(when_done("stream", key))

            def send_more():
                """Sends tasks while fewer than IN_FLIGHT_PER_THREAD per worker
                thread, and fewer than --in-flight-mb of documents, are out
                (one at least, whatever its size). A document above
                --stream-above-mb goes as a stream of its own; the documents
                too large to send fail here, with the reason."""
                while pending and len(in_flight) < slots:
                    key, chunk = pending[-1]
                    size = sum(cost(size_of(p["input"])) for p in chunk)
                    if in_flight and sum(in_flight.values()) + size > in_flight_budget:
                        return
                    pending.pop()
                    shipped, refused = [], []
                    for planned in chunk:
                        size = size_of(planned["input"])
                        if size > stream_above and size <= max_bytes:
                            skey = "mireval-%s-s%d" % (run_id, next(serial))
                            start_stream(skey, planned, streams.run, skey)
                        elif 0 <= size <= max_bytes:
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
                                            max_bytes=max_bytes, inline_bytes=stream_above, stream_prefix=key)
                        chunk_of[key] = [p for p, _ in shipped]
                        in_flight[key] = sum(len(d) for _, d in shipped)
                        del shipped
                        fut.add_done_callback(when_done("task", key))

            send_more()
            while in_flight:
                kind, key, fut = finished.get()
                chunk = chunk_of.pop(key)
                in_flight.pop(key)
                try:
                    results = fut.result() if kind == "task" else [fut.result()]
                except Exception as e:  # the task itself failed, e.g. too many lost workers
                    results = [{"input": p["input"], "outcome": "failed", "message": "task failed: %s" % e}
                               for p in chunk]
                if kind == "task":
                    fut.release()
                answered = []
                for i, (planned, result) in enumerate(zip(chunk, results)):
                    if kind == "stream":
                        answered.append((planned, result))  # its outputs are written
                    elif result.get("stream"):
                        tkey = "%s-d%d" % (key, i)
                        start_stream(tkey, planned, streams.take_back, result, tkey)
                    else:
                        answered.append((planned, write_shipped_outputs(planned, result, policy)))
                if answered:
                    for planned, line in zip([p for p, _ in answered], committer.commit(answered)):
                        report(planned, line.get("outcome", "failed"), line.get("message", ""))
                send_more()
        finally:
            if pool is not None:
                pool.shutdown(wait=False, cancel_futures=True)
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
