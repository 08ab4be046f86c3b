#!/usr/bin/python3
"""Byte comparison of the outputs of two builds of `mireval-mask process`:
the masked file, the review payload, the hits CSV and the HTML report of
every input, made by each build in a fresh home and output folder of the
same path (so the audit chain summary and every path shown are the same).
The run's own clock (`processed_at`) is the one value that differs between
two runs; every UTC time stamp is replaced by a fixed one before comparing.

    /usr/bin/python3 bench/outputs_identical.py OLD_CLI NEW_CLI FILE...

e.g. with the text of bench/text_rss_bench.py:
    /usr/bin/python3 bench/text_rss_bench.py --generate /tmp/long.txt --mb 10
    /usr/bin/python3 bench/outputs_identical.py /tmp/old/mireval-mask \\
        build/src/cli/mireval-mask samples/* /tmp/long.txt

Prints one line per output file and exits 1 when any differs.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

STAMP = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00")


def run(cli, files, work):
    """Outputs of `cli` on `files`: name -> bytes."""
    shutil.rmtree(os.path.join(work, "base"), ignore_errors=True)
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    outputs = {}
    for f in files:
        # One document per run, each from an empty audit log into an empty
        # output folder.
        out = os.path.join(work, "out")
        for sub in (out, env["HOME"]):
            shutil.rmtree(sub, ignore_errors=True)
        proc = subprocess.run([cli, "process", "--base", os.path.join(work, "base"), "--out", out, f],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode(errors="replace"))
            raise SystemExit("%s failed on %s" % (cli, f))
        for name in sorted(os.listdir(out)):
            path = os.path.join(out, name)
            if not os.path.isfile(path) or name == "run_manifest.jsonl":
                continue
            with open(path, "rb") as fh:
                outputs[name] = STAMP.sub(b"2000-01-01T00:00:00+00:00", fh.read())
    return outputs


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    old_cli, new_cli, files = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
    work = tempfile.mkdtemp(prefix="mireval_outputs_identical_")
    try:
        old = run(os.path.abspath(old_cli), files, work)
        new = run(os.path.abspath(new_cli), files, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    differ = 0
    for name in sorted(set(old) | set(new)):
        a, b = old.get(name), new.get(name)
        if a is None or b is None:
            print("MISSING  %s (only in %s)" % (name, "new" if a is None else "old"))
            differ += 1
        elif a != b:
            at = next(i for i in range(min(len(a), len(b)) + 1) if i == min(len(a), len(b)) or a[i] != b[i])
            print("DIFFERS  %s at byte %d (%d vs %d bytes)" % (name, at, len(a), len(b)))
            differ += 1
        else:
            print("same     %s (%d bytes)" % (name, len(a)))
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
