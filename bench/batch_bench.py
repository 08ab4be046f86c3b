#!/usr/bin/python3
"""Batch throughput: a folder of 40 mixed TXT/DOCX/PDF contracts (1,200
lines, 600 paragraphs, 8 pages) through `mireval-mask process --jobs 1` and
`--jobs 2`, and through the Dask cluster runner with two local workers.
Runs alternate (1, 2, cluster, 1, 2, cluster, ...) so that load from
elsewhere on the machine falls on every variant alike; the figures are
documents per second of each run and the ratios of the medians to --jobs 1.

    /usr/bin/python3 bench/batch_bench.py [--rounds 3] [--cli build/src/cli/mireval-mask]
                                          [--make-pdf build/tests/make_sample_pdf]

The cluster runner is timed twice: against a scheduler and two workers
started beforehand (the runner's own throughput, as with an existing
cluster), and once with its default local cluster, start-up included.

With --demand, one more run of each --jobs variant, untimed, samples how
many of its threads are runnable (running or waiting for a core) every few
milliseconds. The mean is the number of cores the variant would keep busy
on a machine with enough of them, whatever else the machine is doing; on
two cores no parallel variant can be faster than --jobs 1 by more than
min(2, its own mean) over the mean of --jobs 1.
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
N_TXT, N_DOCX, N_PDF = 16, 12, 12
TXT_LINES, DOCX_PARAGRAPHS, PDF_PAGES = 1200, 600, 8

CLAUSE = "第{j}条 担当：山田太郎（電話：03-1234-{j:04d}、メール：yamada{i}@example.co.jp）住所：東京都千代田区丸の内一丁目{i}番{j}号 金額：金{j}00,000円"

DOCX_PARTS = {
    "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
    'wordprocessingml.document.main+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
    'officeDocument" Target="word/document.xml"/></Relationships>',
}


def write_docx(path, paragraphs):
    body = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % p for p in paragraphs)
    doc = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
           "<w:body>%s<w:sectPr/></w:body></w:document>" % body)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in DOCX_PARTS.items():
            z.writestr(name, data)
        z.writestr("word/document.xml", doc)


def make_corpus(folder, make_pdf):
    for i in range(N_TXT):
        d = os.path.join(folder, "txt", "g%d" % (i % 4))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "契約書%02d.txt" % i), "w", encoding="utf-8") as f:
            f.write("\n".join(CLAUSE.format(i=i, j=j) for j in range(1, TXT_LINES + 1)) + "\n")
    for i in range(N_DOCX):
        d = os.path.join(folder, "docx", "g%d" % (i % 3))
        os.makedirs(d, exist_ok=True)
        write_docx(os.path.join(d, "契約書%02d.docx" % i), [CLAUSE.format(i=i, j=j) for j in range(1, DOCX_PARAGRAPHS + 1)])
    d = os.path.join(folder, "pdf")
    os.makedirs(d, exist_ok=True)
    two_pages = os.path.join(folder, "..", "two_pages.pdf")
    subprocess.run([make_pdf, two_pages], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for i in range(N_PDF):
        out = os.path.join(d, "契約書%02d.pdf" % i)
        # Contracts of several pages: the two-page sample joined with itself.
        if shutil.which("pdfunite"):
            subprocess.run(["pdfunite"] + [two_pages] * (PDF_PAGES // 2) + [out], check=True)
        else:
            shutil.copyfile(two_pages, out)


def timed(cmd, env):
    """Wall seconds of one run, and the CPU seconds of the processes it
    waited for (the cluster's workers are not among them)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), proc.stderr.decode("utf-8", "replace")[-2000:]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return seconds, cpu


def runnable_threads(session):
    """Threads of the processes of `session` that are running or waiting
    for a core."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                if int(f.read().rsplit(")", 1)[1].split()[3]) != session:
                    continue
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
                    n += f.read().rsplit(")", 1)[1].split()[0] == "R"
        except (OSError, IndexError, ValueError):
            pass
    return n


def demand(cmd, env, interval=0.01):
    """Mean number of runnable threads of `cmd` over its run."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    samples = []
    while proc.poll() is None:
        samples.append(runnable_threads(proc.pid))
        time.sleep(interval)
    return statistics.mean(samples) if samples else 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += list(range(int(lo), int(hi or lo) + 1))
    return cpus


def per_core(args, env, base, corpus, work, n_docs):
    """Documents per second per core of --jobs N pinned to N cores, against
    --jobs 1 --document-threads 1 pinned to one; the variants alternate
    round by round, the figures are the medians."""
    cpus = cpu_list(args.per_core)
    variants = [("one core", cpus[:1], ["--jobs", "1", "--document-threads", "1"])]
    variants += [("jobs %d" % n, cpus[:n], ["--jobs", str(n)]) for n in map(int, args.sizes.split(",")) if n <= len(cpus)]
    rates = {name: [] for name, _, _ in variants}
    busy = {name: [] for name, _, _ in variants}
    for r in range(args.rounds):
        for name, pinned, opts in variants:
            out = os.path.join(work, "pc_%d" % r)
            seconds, cpu = timed(["taskset", "-c", ",".join(map(str, pinned)), args.cli, "process", "--base", base,
                                "--out", out, "--force"] + opts + [corpus], env)
            shutil.rmtree(out, ignore_errors=True)
            rates[name].append(n_docs / seconds / len(pinned))
            busy[name].append(cpu / seconds)
    one = statistics.median(rates["one core"])
    for name, pinned, _ in variants:
        m = statistics.median(rates[name])
        print("%-9s on %d core(s): %s docs/s per core, median %.2f, x%.2f of one core; "
              "%.2f cores busy" % (name, len(pinned), " ".join("%.2f" % x for x in rates[name]), m, m / one,
                                   statistics.median(busy[name])))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cli", default=os.path.join(SOURCE, "build", "src", "cli", "mireval-mask"))
    p.add_argument("--make-pdf", default=os.path.join(SOURCE, "build", "tests", "make_sample_pdf"))
    p.add_argument("--no-cluster", action="store_true")
    p.add_argument("--demand", action="store_true",
                   help="also sample the runnable threads of one untimed run of each --jobs variant")
    p.add_argument("--per-core", metavar="CPUS",
                   help="instead: throughput per busy core of --jobs N on N of these cores (e.g. 7-14) "
                        "against --jobs 1 --document-threads 1 on the first, for N = 1, 2, 4, 8")
    p.add_argument("--copies", type=int, default=1,
                   help="with --per-core: the corpus this many times over (in subfolders), so that "
                        "start-up and the last documents weigh less")
    p.add_argument("--sizes", default="1,2,4,8", help="with --per-core: the values of N")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="mireval_batch_bench_")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    base = os.path.join(work, "base")
    corpus = os.path.join(work, "corpus")
    make_corpus(corpus, args.make_pdf)
    n_docs = N_TXT + N_DOCX + N_PDF
    if args.copies > 1:
        one = corpus + "_one"
        os.rename(corpus, one)
        for c in range(args.copies):
            shutil.copytree(one, os.path.join(corpus, "c%d" % c))
        shutil.rmtree(one)
        n_docs *= args.copies
    driver = os.path.join(SOURCE, "tools", "mireval_dask.py")
    # Bootstrap the installation folder once, outside the timings.
    timed([args.cli, "batch-plan", "--base", base, "--out", os.path.join(work, "warm"), corpus], env)
    if args.per_core:
        per_core(args, env, base, corpus, work, n_docs)
        shutil.rmtree(work, ignore_errors=True)
        return

    procs = []
    variants = {
        "jobs1": lambda r: [args.cli, "process", "--base", base, "--out", os.path.join(work, "o1"),
                            "--force", "--jobs", "1", corpus],
        "jobs2": lambda r: [args.cli, "process", "--base", base, "--out", os.path.join(work, "o2"),
                            "--force", "--jobs", "2", corpus],
    }
    if not args.no_cluster:
        port = free_port()
        address = "tcp://127.0.0.1:%d" % port
        py = sys.executable
        procs.append(subprocess.Popen([py, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                       "--port", str(port), "--no-dashboard"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Workers started as the README shows for the runner: without Dask's sampling profiler.
        worker_env = dict(env, DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED="False")
        for _ in range(2):
            procs.append(subprocess.Popen([py, "-m", "distributed.cli.dask_worker", address, "--host",
                                           "127.0.0.1", "--nthreads", "1", "--no-dashboard"], env=worker_env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from distributed import Client
        with Client(address, timeout=60) as c:
            c.wait_for_workers(2, timeout=120)
        variants["cluster"] = lambda r: [py, driver, "--scheduler", address, "--cli", args.cli, "--base", base,
                                         "--out", os.path.join(work, "oc"), "--force", corpus]

    rates = {k: [] for k in variants}
    try:
        for r in range(args.rounds):
            for name, cmd in variants.items():
                s, cpu = timed(cmd(r), env)
                rates[name].append(n_docs / s)
                print("round %d %-8s %6.2f s  %5.2f docs/s  (cpu of waited processes %.2f s)  load %.1f"
                      % (r + 1, name, s, n_docs / s, cpu, os.getloadavg()[0]), flush=True)
        if not args.no_cluster:
            s, _ = timed([sys.executable, driver, "--workers", "2", "--cli", args.cli, "--base", base,
                       "--out", os.path.join(work, "ol"), "--force", corpus], env)
            print("local cluster, start-up included: %6.2f s  %5.2f docs/s" % (s, n_docs / s))
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    base_rate = statistics.median(rates["jobs1"])
    print("%d documents (%d TXT of %d lines, %d DOCX of %d paragraphs, %d PDF of %d pages), %d rounds"
          % (n_docs, N_TXT, TXT_LINES, N_DOCX, DOCX_PARAGRAPHS, N_PDF, PDF_PAGES, args.rounds))
    for name, values in rates.items():
        m = statistics.median(values)
        print("%-8s median %5.2f docs/s  x%.2f of --jobs 1" % (name, m, m / base_rate))
    if args.demand:
        means = {name: demand(variants[name](0), env) for name in ("jobs1", "jobs2")}
        for name, mean in means.items():
            print("%-8s mean runnable threads %.2f" % (name, mean))
        print("on two cores, at most x%.2f of --jobs 1" % (min(2.0, means["jobs2"]) / means["jobs1"]))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
