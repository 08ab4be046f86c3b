#!/usr/bin/env python3
"""Recall and precision of the engine on hand-labelled documents, and its
false findings on texts that hold no personal data.

Documents (bench/eval/docs/*.txt) carry their gold items inline:

    本件の窓口は甲の{{PERSON|running|佐藤花子}}とする。

`{{TYPE|context|text}}`: TYPE is the engine's entity type, context says where
the item stands (label, running, honorific, role, signature, table, notice,
cc, repeat, head). The markup is stripped, the plain text goes through
`mireval-mask mask-text`, and every gold item is compared with the masked
hits (reasons that begin with "keep:" are not masked):

- found: every non-blank character of the item is inside a masked hit, of
  any type (what matters for a leak);
- kept by policy: the item is the first party's own name, which the policy
  keeps readable (hits with reason "keep:first_party", shown to the reviewer
  as a card); such items are counted apart and left out of recall;
- typed: ... inside masked hits of the item's own type;
- a masked hit is correct when it overlaps a gold item; precision per type
  is correct hits / all masked hits of that type.

Clean texts (bench/eval/clean/*.txt and, with --statutes, the laws in
../shared/statutes/) give the false findings per type, per 10,000 and per
50,000 characters: every PERSON hit there is false, and every other hit
except COMPANY findings of public bodies (a short list below) and the
non-personal types (DATE, MONEY, KEYWORD, PARTIES).

    python3 bench/eval/eval_bench.py build/src/cli/mireval-mask
    python3 bench/eval/eval_bench.py CLI --base DIR --statutes ../shared/statutes \\
        --hold-out bench/eval/holdout.txt --misses

Exit 0 always: it measures, it does not judge.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

MARK = re.compile(r"\{\{([A-Z_]+)\|([a-z_]+)\|(.*?)\}\}", re.S)
# Types that are not personal data: findings of these in clean texts are not
# counted as false.
NOT_PERSONAL = {"DATE", "MONEY", "KEYWORD", "PARTIES"}
# Public bodies the statutes name; a COMPANY finding on one of them is not a
# false one.
PUBLIC_BODIES = ("日本銀行", "日本年金機構", "預金保険機構", "日本司法支援センター", "独立行政法人", "地方公共団体")


def parse(marked):
    """(plain text, gold items as (start, end, type, context, text))."""
    out, gold, pos = [], [], 0
    last = 0
    for m in MARK.finditer(marked):
        out.append(marked[last:m.start()])
        pos += m.start() - last
        text = m.group(3)
        gold.append((pos, pos + len(text), m.group(1), m.group(2), text))
        out.append(text)
        pos += len(text)
        last = m.end()
    out.append(marked[last:])
    return "".join(out), gold


def mask_text(cli, base, text):
    p = subprocess.run([cli, "mask-text", "--base", base], input=text.encode("utf-8"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise SystemExit("mask-text failed (%d): %s" % (p.returncode, p.stderr.decode("utf-8", "replace")))
    return json.loads(p.stdout)["report"]["hits"]


def masked(hit):
    return not hit.get("reason", "").startswith("keep:")


def kept_first_party(start, end, hits):
    return any(h.get("reason") == "keep:first_party" and h["start"] <= start and end <= h["end"] for h in hits)


def covered(text, start, end, hits, typ=None):
    marks = bytearray(end - start)
    for h in hits:
        if not masked(h) or (typ and h["entity_type"] != typ):
            continue
        a, b = max(start, h["start"]), min(end, h["end"])
        for i in range(a, b):
            marks[i - start] = 1
    return all(marks[i] or text[start + i].isspace() for i in range(end - start))


def pct(a, b):
    return "%6.1f%%" % (100.0 * a / b) if b else "     - "


def score(cli, base, docs, show_misses):
    by_type = defaultdict(lambda: [0, 0, 0])  # gold, found, typed
    kept = defaultdict(int)                    # first party's names kept by the policy
    by_ctx = defaultdict(lambda: [0, 0])       # gold, found
    prec = defaultdict(lambda: [0, 0])         # masked hits, correct
    misses, false_hits = [], []
    for path in docs:
        with open(path, encoding="utf-8") as f:
            text, gold = parse(f.read())
        hits = mask_text(cli, base, text)
        for (s, e, typ, ctx, item) in gold:
            if not covered(text, s, e, hits) and kept_first_party(s, e, hits):
                kept[typ] += 1
                continue
            found = covered(text, s, e, hits)
            typed = covered(text, s, e, hits, typ)
            by_type[typ][0] += 1
            by_type[typ][1] += found
            by_type[typ][2] += typed
            by_ctx[ctx][0] += 1
            by_ctx[ctx][1] += found
            if not found:
                misses.append((os.path.basename(path), typ, ctx, item))
        for h in hits:
            if not masked(h):
                continue
            ok = any(h["start"] < e and s < h["end"] for (s, e, _, _, _) in gold)
            prec[h["entity_type"]][0] += 1
            prec[h["entity_type"]][1] += ok
            if not ok:
                false_hits.append((os.path.basename(path), h["entity_type"], h["original"]))
    print("%-18s %6s %8s %8s %6s %9s %5s" % ("type", "gold", "recall", "typed", "hits", "precision", "kept"))
    for typ in sorted(set(by_type) | set(prec) | set(kept)):
        g, f, t = by_type[typ]
        n, c = prec[typ]
        print("%-18s %6d %8s %8s %6d %9s %5d" % (typ, g, pct(f, g), pct(t, g), n, pct(c, n), kept[typ]))
    if any(kept.values()):
        print("(kept: gold items that are the first party's own name, kept readable by the policy;"
              " not in gold/recall)")
    print()
    print("%-18s %6s %8s" % ("context", "gold", "recall"))
    for ctx in sorted(by_ctx):
        g, f = by_ctx[ctx]
        print("%-18s %6d %8s" % (ctx, g, pct(f, g)))
    if show_misses:
        print("\nmissed:")
        for m in misses:
            print("  %s %s/%s %s" % m)
        print("masked outside any gold item:")
        for m in false_hits:
            print("  %s %s %s" % m)
    print()


def false_findings(cli, base, paths, label, show_misses):
    chars = 0
    per_type = defaultdict(int)
    examples = defaultdict(list)
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        chars += len(text)
        for h in mask_text(cli, base, text):
            typ = h["entity_type"]
            if not masked(h) or typ in NOT_PERSONAL:
                continue
            if typ == "COMPANY" and any(b in h["original"] for b in PUBLIC_BODIES):
                continue
            per_type[typ] += 1
            if len(examples[typ]) < 5:
                examples[typ].append(h["original"])
    print("false findings on %s: %d files, %d characters" % (label, len(paths), chars))
    for typ in sorted(per_type):
        n = per_type[typ]
        print("  %-16s %6d  (%.2f per 10,000; %.2f per 50,000)%s" % (
            typ, n, n * 1e4 / chars if chars else 0, n * 5e4 / chars if chars else 0,
            ("  e.g. " + " / ".join(examples[typ])) if show_misses else ""))
    pc = per_type["PERSON"] + per_type["COMPANY"]
    print("  PERSON+COMPANY   %6d  (%.2f per 50,000)" % (pc, pc * 5e4 / chars if chars else 0))
    print()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("cli", help="path of mireval-mask")
    ap.add_argument("--base", help="installation folder (policy); default: a new one from the templates")
    ap.add_argument("--docs", default=os.path.join(here, "docs"))
    ap.add_argument("--clean", default=os.path.join(here, "clean"))
    ap.add_argument("--statutes", help="folder of laws without personal data (../shared/statutes)")
    ap.add_argument("--hold-out", help="file listing held-back document names, one per line: scored apart too")
    ap.add_argument("--misses", action="store_true", help="list missed items and false hits")
    args = ap.parse_args()
    base = args.base or tempfile.mkdtemp(prefix="mireval_eval_")
    docs = sorted(glob.glob(os.path.join(args.docs, "*.txt")))
    if not docs:
        raise SystemExit("no documents in %s" % args.docs)
    print("== all %d documents" % len(docs))
    score(args.cli, base, docs, args.misses)
    if args.hold_out:
        with open(args.hold_out, encoding="utf-8") as f:
            held = {l.strip() for l in f if l.strip() and not l.startswith("#")}
        held_docs = [d for d in docs if os.path.basename(d) in held]
        print("== held-back %d documents" % len(held_docs))
        score(args.cli, base, held_docs, args.misses)
    clean = sorted(glob.glob(os.path.join(args.clean, "*.txt")))
    if clean:
        false_findings(args.cli, base, clean, args.clean, args.misses)
    if args.statutes:
        false_findings(args.cli, base, sorted(glob.glob(os.path.join(args.statutes, "*.txt"))),
                       args.statutes, args.misses)
    return 0


if __name__ == "__main__":
    sys.exit(main())
