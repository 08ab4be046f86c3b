#!/usr/bin/env python3
"""Peak resident memory of a whole process tree: runs a command in a process
group of its own and samples the resident set of every process in the group
(the CLI, its PDF worker and the worker's forked renderer) every 10 ms; prints
the largest sum and the largest single process, in MB, as one JSON line.

Usage: bench/pdf_tree_rss.py COMMAND [ARG]...
e.g.   bench/pdf_tree_rss.py build/src/cli/mireval-mask process --out /tmp/o doc.pdf

Sampling can miss a peak that lasts less than the interval; the largest
single process is also checked against the kernel's own high-water marks
(VmHWM) as they are read.
"""
import json
import os
import subprocess
import sys
import time

PAGE = os.sysconf("SC_PAGE_SIZE")


def group_members(pgid):
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == pgid:
                out.append(pid)
        except (OSError, IndexError, ValueError):
            pass
    return out


def rss_and_hwm(pid):
    rss = hwm = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1]) * 1024
    except OSError:
        pass
    return rss, hwm


def main():
    proc = subprocess.Popen(sys.argv[1:], start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pgid = proc.pid
    peak_sum = peak_one = 0
    by_process = {}
    t0 = time.monotonic()
    while proc.poll() is None:
        total = 0
        for pid in group_members(pgid):
            rss, hwm = rss_and_hwm(pid)
            total += rss
            peak_one = max(peak_one, hwm, rss)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                name = os.path.basename(argv[0]).decode() + (" " + argv[1].decode() if len(argv) > 1 else "")
            except OSError:
                name = pid
            key = f"{name} [{pid}]"
            by_process[key] = max(by_process.get(key, 0), hwm, rss)
        peak_sum = max(peak_sum, total)
        time.sleep(0.01)
    wall = time.monotonic() - t0
    print(json.dumps({"exit": proc.returncode, "wall_s": round(wall, 2),
                      "peak_tree_mb": round(peak_sum / 2**20, 1),
                      "peak_largest_mb": round(peak_one / 2**20, 1),
                      "peak_by_process_mb": {k: round(v / 2**20, 1) for k, v in by_process.items()}},
                     ensure_ascii=False))


if __name__ == "__main__":
    main()
