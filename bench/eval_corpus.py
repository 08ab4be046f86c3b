#!/usr/bin/python3
"""A second corpus for bench/cli_vs_re.py, built differently from the
generated one: the hand-written evaluation documents (bench/eval/docs/*.txt),
their inline gold markup stripped to plain text as bench/eval/eval_bench.py
reads them, joined in name order and repeated until the text reaches the
requested size in UTF-8 bytes. analyzer_bench then writes the corpus and the
analyzer's pattern list into DIR, as its --dump does for the generated one.

    cmake --build build --target analyzer_bench
    /usr/bin/python3 bench/eval_corpus.py --bench build/bench/analyzer_bench --out /tmp/eval_corpus
    /usr/bin/python3 bench/cli_vs_re.py --cli build/src/cli/mireval-mask --corpus /tmp/eval_corpus

The repetition ends on a whole document, so the last copy is never cut in the
middle of a name.
"""

import argparse
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "eval"))
from eval_bench import parse  # noqa: E402  (the markup is read in one place)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", default="build/bench/analyzer_bench", help="path of analyzer_bench")
    ap.add_argument("--docs", default=os.path.join(HERE, "eval", "docs"))
    ap.add_argument("--bytes", type=int, default=1_000_000, help="least size of the corpus in UTF-8 bytes")
    ap.add_argument("--out", required=True, help="folder for corpus.txt and patterns.json")
    args = ap.parse_args()
    docs = sorted(glob.glob(os.path.join(args.docs, "*.txt")))
    if not docs:
        sys.exit("no documents in %s" % args.docs)
    plain = []
    for path in docs:
        with open(path, encoding="utf-8") as f:
            text, _ = parse(f.read())
        plain.append(text if text.endswith("\n") else text + "\n")
    parts, size = [], 0
    while size < args.bytes:
        for text in plain:
            parts.append(text)
            size += len(text.encode("utf-8"))
            if size >= args.bytes:
                break
    os.makedirs(args.out, exist_ok=True)
    source = os.path.join(args.out, "plain.txt")
    with open(source, "w", encoding="utf-8", newline="") as f:
        f.write("".join(parts))
    subprocess.run([args.bench, "--text", source, "--dump", args.out], check=True, stdout=subprocess.DEVNULL)
    os.remove(source)
    corpus = os.path.join(args.out, "corpus.txt")
    print("wrote %s (%d bytes, %d documents, %d copies of the set started) and %s" %
          (corpus, os.path.getsize(corpus), len(parts), (len(parts) + len(plain) - 1) // len(plain),
           os.path.join(args.out, "patterns.json")))


if __name__ == "__main__":
    main()
