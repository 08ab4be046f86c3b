#!/usr/bin/env python3
"""Times Python's `re` running the analyzer's patterns (finditer, one scan each)
over the corpus that `analyzer_bench --dump DIR` wrote, for comparison."""
import json
import re
import sys
import time

d = sys.argv[1] if len(sys.argv) > 1 else "."
text = open(f"{d}/corpus.txt", encoding="utf-8").read()
pats = [re.compile(p["regex"]) for p in json.load(open(f"{d}/patterns.json", encoding="utf-8"))]
t = time.perf_counter()
n = sum(1 for p in pats for _ in p.finditer(text))
dt = time.perf_counter() - t
print(f"python re: {len(pats)} patterns, {n} raw matches, {dt:.3f} s, {len(text) / dt:.0f} chars/s")
