#!/usr/bin/python3
"""Per-document cost against the size of the audit log: the same batch of
tiny documents through `mireval-mask process --jobs 1`, once with an empty
audit log and once with a log that already holds --records records (200,000
by default, shaped like the product's own process_file records and chained
like them), runs alternated (empty, full, empty, full, ...) so that load from
elsewhere on the machine falls on both alike. Each run goes into a new
output folder, so every document is masked and recorded. Printed: seconds
per document of every run, the medians, and their ratio (full / empty).

    /usr/bin/python3 bench/audit_bench.py [--records 200000] [--docs 50] [--rounds 5]
                                          [--cli build/src/cli/mireval-mask]

With --docs 1 each run is a single `process` call, start-up included, as a
user masking one file at a time sees it. With --same-out every run of a
variant goes into the same output folder (with --force), so that each run
starts by looking for the records its run manifest already names.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
LOG_DIR = os.path.join(".config", "Mireval_Masking")


def canonical(record):
    # The records written here hold text, integers and nulls only, whose
    # canonical form this is.
    return json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def write_log(path, records):
    """`records` chained process_file records, as the product lays them out."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    prev = "GENESIS"
    with open(path, "w", encoding="utf-8") as f:
        for i in range(records):
            r = {"action": "process_file", "doc_id": "契約書_%06d.docx" % i, "total_hits": 12 + i % 40,
                 "review_hits": i % 3, "pdf_engine": None, "post_check_passed": None,
                 "post_check_residuals_count": 0, "output_sha256": None, "post_check_severity": None,
                 "post_check_warnings_count": None, "post_check_errors_count": None,
                 "image_only_passed": None, "ts": "2026-%02d-%02dT10:%02d:%02d.%06d+00:00"
                 % (1 + i % 12, 1 + i % 28, i % 60, (i // 60) % 60, i % 999999),
                 "chain_version": 1, "app_version": "1.0.0-d7", "operator": "bench", "hostname": "bench",
                 "prev_hash": prev}
            r["entry_hash"] = hashlib.sha256(canonical(r).encode("utf-8")).hexdigest()
            prev = r["entry_hash"]
            f.write(json.dumps(r, ensure_ascii=False) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--records", type=int, default=200000)
    p.add_argument("--docs", type=int, default=50)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--same-out", action="store_true")
    p.add_argument("--cli", default=os.path.join(SOURCE, "build", "src", "cli", "mireval-mask"))
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="mireval_audit_bench_")
    try:
        base = os.path.join(work, "base")
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        for i in range(args.docs):
            with open(os.path.join(docs, "doc%03d.txt" % i), "w", encoding="utf-8") as f:
                f.write("第%d条 担当：山田太郎（電話：03-1234-%04d）住所：東京都千代田区丸の内一丁目%d番\n" % (i, i, i))
        homes = {"empty": os.path.join(work, "home_empty"), "full": os.path.join(work, "home_full")}
        os.makedirs(os.path.join(homes["empty"], LOG_DIR))
        full_log = os.path.join(homes["full"], LOG_DIR, "audit_log.jsonl")
        write_log(full_log, args.records)
        verify = subprocess.run([args.cli, "verify-audit", full_log], stdout=subprocess.PIPE)
        result = json.loads(verify.stdout)
        if not result["passed"] or result["checked_lines"] != args.records:
            sys.exit("audit_bench: the generated log does not verify: %s" % result["errors"][:3])
        print("log: %d records, %.1f MB" % (args.records, os.path.getsize(full_log) / 1e6))

        def run(which, n):
            env = dict(os.environ, HOME=homes[which])
            out = os.path.join(work, "out_%s_%d" % (which, 0 if args.same_out else n))
            t0 = time.monotonic()
            subprocess.run([args.cli, "process", "--base", base, "--out", out, "--jobs", "1", "--force", docs],
                           env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds = time.monotonic() - t0
            if not args.same_out:
                shutil.rmtree(out)
            return seconds / args.docs

        run("empty", -1)  # bootstraps the base folder; not timed
        per_doc = {"empty": [], "full": []}
        for r in range(args.rounds):
            for which in ("empty", "full"):
                per_doc[which].append(run(which, r))
        for which in ("empty", "full"):
            print("%-5s log: %s s/doc, median %.4f" % (which, " ".join("%.4f" % s for s in per_doc[which]),
                                                      statistics.median(per_doc[which])))
        records_now = sum(1 for _ in open(full_log, encoding="utf-8"))
        print("full log after the runs: %d records" % records_now)
        print("ratio full/empty (medians): %.3f" % (statistics.median(per_doc["full"]) /
                                                   statistics.median(per_doc["empty"])))
        verify = subprocess.run([args.cli, "verify-audit", full_log], stdout=subprocess.PIPE)
        print("verify-audit of the full log: passed=%s" % json.loads(verify.stdout)["passed"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
