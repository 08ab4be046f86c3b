#!/usr/bin/python3
"""The PDF route against a PyMuPDF script doing the same job, alternated in one
session (the machine may be shared and noisy: compare the ratios of rounds).

  pdf_vs_pymupdf.py PDF_BENCH [pages=100] [rounds=3] [long_pages=600]

PDF_BENCH is the built bench/pdf_bench. Each round runs the route in grey
(`pdf_bench run`: extraction, engine, rendering, painting, writing and the
post-check) and then bench/pymupdf_route.py (rendering at 200 dpi in grey,
the same rectangles, an image-only PDF), each in a fresh process. Wall and CPU
time per page and the peak RSS are printed per run, then the ratios. Last, the
route's peak RSS on a long document against the short one.
Needs Debian's python3-fitz (benchmark only).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    bench = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    long_pages = int(sys.argv[4]) if len(sys.argv) > 4 else 600
    tmp = tempfile.mkdtemp(prefix="pdf_vs_pymupdf_")
    src = os.path.join(tmp, "contract.pdf")
    rects = os.path.join(tmp, "rects.txt")
    subprocess.run([bench, "make", src, str(pages)], check=True, capture_output=True)
    # Warm-up run that also writes the rectangles the PyMuPDF script paints.
    run_json([bench, "run", src, os.path.join(tmp, "ours.pdf"), "gray", rects])
    ours, theirs = [], []
    for r in range(rounds):
        o = run_json([bench, "run", src, os.path.join(tmp, "ours.pdf"), "gray"])
        t = run_json(["/usr/bin/python3", os.path.join(HERE, "pymupdf_route.py"), src,
                      os.path.join(tmp, "theirs.pdf"), rects])
        ours.append(o)
        theirs.append(t)
        print(f"round {r + 1}: ours    wall {o['wall_s']:7.2f} s  cpu {1000 * o['cpu_s'] / pages:6.1f} ms/page"
              f"  peak RSS {o['peak_rss_mb']:6.1f} MB  output {o['output_mb']:.1f} MB")
        print(f"round {r + 1}: PyMuPDF wall {t['wall_s']:7.2f} s  cpu {1000 * t['cpu_s'] / pages:6.1f} ms/page"
              f"  peak RSS {t['peak_rss_mb']:6.1f} MB  output "
              f"{os.path.getsize(os.path.join(tmp, 'theirs.pdf')) / 2**20:.1f} MB")
        print(f"round {r + 1}: ours/PyMuPDF wall {o['wall_s'] / t['wall_s']:.2f}  cpu {o['cpu_s'] / t['cpu_s']:.2f}",
              flush=True)

    long_src = os.path.join(tmp, "contract_long.pdf")
    subprocess.run([bench, "make", long_src, str(long_pages)], check=True, capture_output=True)
    for mode in ("gray", "color"):
        short = run_json([bench, "run", src, os.path.join(tmp, "m.pdf"), mode])
        long = run_json([bench, "run", long_src, os.path.join(tmp, "m.pdf"), mode])
        print(f"peak RSS {mode}: {pages} pages {short['peak_rss_mb']:.1f} MB, {long_pages} pages "
              f"{long['peak_rss_mb']:.1f} MB, ratio {long['peak_rss_mb'] / short['peak_rss_mb']:.2f}"
              f"  (cpu {1000 * short['cpu_s'] / pages:.1f} / {1000 * long['cpu_s'] / long_pages:.1f} ms/page)",
              flush=True)
    subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
