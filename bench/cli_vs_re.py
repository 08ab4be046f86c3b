#!/usr/bin/python3
"""Whole processes on the generated contract corpus: `mireval-mask analyze`
and `mireval-mask mask-text` against CPython's `re` scanning the same
patterns and printing the span of every match. Runs alternate (re, analyze,
mask-text, re, ...), each round starting one run further on, so that load
from elsewhere on the machine falls on each alike; the figures are the
medians of wall time, the ratios to `re`, and the peak RSS of each process
(from wait4, so no outside tool is needed).

    build/bench/analyzer_bench --dump /tmp/corpus
    /usr/bin/python3 bench/cli_vs_re.py --cli build/src/cli/mireval-mask --corpus /tmp/corpus [--rounds 5]
        [--base DIR]...

A second, differently built corpus (the evaluation documents as plain text,
repeated to 1 MB) is written by bench/eval_corpus.py in the same form. For
one core, run the whole script under `taskset -c 0`.

Each --base (an installation folder, e.g. one whose policy switches the name
finder on and one whose policy switches it off) adds its own analyze and
mask-text runs to the alternation, named after the folder. Each
--also NAME=CLI (another build, e.g. the one before a change) adds the same
runs of that program, named NAME, so that two builds are compared in one
alternated session.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

RE_SPANS = r"""
import json, re, sys
d = sys.argv[1]
text = open(d + "/corpus.txt", encoding="utf-8").read()
pats = [re.compile(p["regex"]) for p in json.load(open(d + "/patterns.json", encoding="utf-8"))]
w = sys.stdout.write
for p in pats:
    for m in p.finditer(text):
        w("%d\t%d\n" % (m.start(), m.end()))
"""


def run(argv, stdin_path):
    """Wall seconds and peak RSS (MB) of one process, output discarded."""
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as out:
        t = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(argv), proc.returncode))
    return wall, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default="build/src/cli/mireval-mask")
    ap.add_argument("--corpus", required=True, help="folder written by analyzer_bench --dump")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--base", action="append", default=[], help="installation folder (repeatable)")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=CLI",
                    help="another mireval-mask to run beside the first (repeatable)")
    args = ap.parse_args()
    corpus = os.path.join(args.corpus, "corpus.txt")
    runs = {
        "re": [sys.executable, "-c", RE_SPANS, args.corpus],
        "analyze": [args.cli, "analyze"],
        "mask-text": [args.cli, "mask-text"],
    }
    clis = [("", args.cli)]
    for also in args.also:
        name, sep, path = also.partition("=")
        if not sep or not name or not path:
            sys.exit("--also takes NAME=CLI, not %r" % also)
        clis.append((" " + name, path))
        runs["analyze " + name] = [path, "analyze"]
        runs["mask-text " + name] = [path, "mask-text"]
    for b in args.base:
        tag = os.path.basename(os.path.normpath(b))
        for name, cli in clis:
            runs["analyze@" + tag + name] = [cli, "analyze", "--base", b]
            runs["mask-text@" + tag + name] = [cli, "mask-text", "--base", b]
    figures = {name: [] for name in runs}
    order = list(runs)
    for r in range(args.rounds):
        # Each round starts one run further on, so that no run always comes
        # right after the same other one (a cold cache, a CPU just woken).
        for name in order[r % len(order):] + order[:r % len(order)]:
            figures[name].append(run(runs[name], corpus))
    print("corpus: %s (%d bytes); %d rounds, medians; load %.2f" %
          (corpus, os.path.getsize(corpus), args.rounds, os.getloadavg()[0]))
    base = statistics.median(w for w, _ in figures["re"])
    for name, got in figures.items():
        wall = statistics.median(w for w, _ in got)
        rss = max(r for _, r in got)
        print("%-30s %7.3f s  %6.1fx faster than re  peak RSS %6.1f MB" % (name, wall, base / wall, rss))


if __name__ == "__main__":
    main()
