#!/usr/bin/python3
"""Peak memory of `mireval-mask process` on long text documents.

Generates a long Japanese contract text of N MB (the bundled sample contract
repeated with its names, companies, phones, mail addresses, postal addresses,
amounts, dates and identifiers varied on every copy, so findings are as dense
as in a real contract), runs `process` on it and prints the peak resident
memory of the whole process tree and the bytes of peak memory per input byte,
with the sizes of the outputs.

    /usr/bin/python3 bench/text_rss_bench.py [--cli build/src/cli/mireval-mask]
                                             [--sizes 1,10,30] [--rounds 1]
                                             [--keep DIR] [--against OTHER_CLI]

With --against, every round runs the other build and then this one on each
size (A B A B ...), and a last line gives, per size, the median peak of each
and their ratio.

The peak is the larger of the kernel's high-water mark of the process and its
waited-for children (wait4's ru_maxrss) and the sum of the resident sets of
every process of its process group, sampled every 10 ms.

With --generate FILE --mb N it only writes the text (UTF-8) and exits; the
same N always gives the same bytes.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from pdf_tree_rss import group_members, rss_and_hwm  # noqa: E402

SURNAMES = ["山田", "鈴木", "佐藤", "田中", "高橋", "伊藤", "渡辺", "中村", "小林", "加藤",
            "吉田", "山本", "松本", "井上", "木村", "林", "清水", "山崎", "森", "池田"]
GIVEN = ["太郎", "一郎", "花子", "次郎", "三郎", "四郎", "五郎", "美咲", "健一", "直子",
         "誠", "裕子", "翔太", "陽菜", "大輔", "恵美", "拓也", "明美", "和也", "由美"]
FIRMS = ["架空商事", "架空物産", "仮想技研", "見本工業", "試験製作所", "模擬電機", "例示建設",
         "想定運輸", "仮名化学", "標本食品"]
PREFECTURES = [("東京都", "千代田区丸の内"), ("大阪府", "大阪市北区梅田"), ("神奈川県", "横浜市西区みなとみらい"),
               ("愛知県", "名古屋市中村区名駅"), ("福岡県", "福岡市博多区博多駅前"), ("北海道", "札幌市中央区北一条西")]
KANJI_NUM = ["一", "二", "三", "四", "五", "六", "七", "八", "九"]
BANKS = ["架空銀行", "仮想信用金庫", "見本銀行"]
BRANCHES = ["丸の内支店", "梅田支店", "本店営業部", "駅前支店"]


def read_sample():
    with open(os.path.join(SOURCE, "samples", "業務委託契約書_sample.txt"), encoding="utf-8") as f:
        return f.read()


def digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def contract(sample, rng, k):
    """One copy of the sample contract with every value replaced."""
    names = rng.sample([s + g for s in SURNAMES for g in GIVEN], 9)
    firm_a, firm_b = rng.sample(FIRMS, 2)
    pa, pb = rng.sample(PREFECTURES, 2)
    year = 2020 + rng.randrange(8)
    repl = [
        ("株式会社架空商事", "株式会社" + firm_a),
        ("架空物産株式会社", firm_b + "株式会社"),
        ("山田太郎", names[0]), ("鈴木一郎", names[1]), ("佐藤花子", names[2]),
        ("田中次郎", names[3]), ("高橋三郎", names[4]), ("伊藤四郎", names[5]),
        ("渡辺五郎", names[6]),
        ("2025年4月1日", "%d年%d月%d日" % (year, rng.randrange(1, 13), rng.randrange(1, 29))),
        ("2026年3月31日", "%d年%d月%d日" % (year + 1, rng.randrange(1, 13), rng.randrange(1, 29))),
        ("2026年4月1日", "%d年%d月%d日" % (year + 1, rng.randrange(1, 13), rng.randrange(1, 29))),
        ("2025年5月31日", "%d年%d月%d日" % (year, rng.randrange(1, 13), rng.randrange(1, 29))),
        ("550,000円", "{:,}円".format(rng.randrange(10, 5000) * 1000)),
        ("架空銀行", rng.choice(BANKS)), ("丸の内支店", rng.choice(BRANCHES)),
        ("1234567", digits(rng, 7)), ("7654321", digits(rng, 7)),
        ("03-1234-5678", "0%s-%s-%s" % (digits(rng, 1), digits(rng, 4), digits(rng, 4))),
        ("03-1234-5679", "0%s-%s-%s" % (digits(rng, 2), digits(rng, 3), digits(rng, 4))),
        ("taro.yamada@kakuu-shoji.example.jp", "user%d.%s@firm%d.example.jp" % (k, digits(rng, 3), k % 97)),
        ("www.kakuu-shoji.example.jp", "www.firm%d.example.jp" % (k % 997)),
        ("KS-2025-0412", "KS-%d-%s" % (year, digits(rng, 4))),
        ("1234567890123", digits(rng, 13)),
        ("T9876543210987", "T" + digits(rng, 13)),
        ("PRJ-778", "PRJ-%s" % digits(rng, 3)),
        ("令和7年3月15日", "令和%d年%d月%d日" % (rng.randrange(1, 8), rng.randrange(1, 13), rng.randrange(1, 29))),
        ("東京都千代田区丸の内一丁目1番1号", "%s%s%s丁目%d番%d号" % (pa[0], pa[1], rng.choice(KANJI_NUM),
                                                      rng.randrange(1, 30), rng.randrange(1, 30))),
        ("〒100-0005", "〒%s-%s" % (digits(rng, 3), digits(rng, 4))),
        ("大阪府大阪市北区梅田2-4-9", "%s%s%d-%d-%d" % (pb[0], pb[1], rng.randrange(1, 9),
                                                 rng.randrange(1, 30), rng.randrange(1, 30))),
    ]
    text = sample
    for old, new in repl:
        text = text.replace(old, new)
    return "【第%d号】\n" % k + text + "\n"


def generate(path, mb):
    sample = read_sample()
    rng = random.Random(20270102 + mb)
    target = int(mb * 1024 * 1024)
    size = 0
    k = 1
    with open(path, "w", encoding="utf-8", newline="") as f:
        while size < target:
            piece = contract(sample, rng, k)
            f.write(piece)
            size += len(piece.encode("utf-8"))
            k += 1
    return size


def measure(cmd, env):
    """Runs `cmd`; returns (exit code, wall seconds, peak tree bytes)."""
    proc = subprocess.Popen(cmd, env=env, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            total = 0
            for pid in group_members(proc.pid):
                rss, hwm = rss_and_hwm(pid)
                total += rss
                peak[0] = max(peak[0], hwm)
            peak[0] = max(peak[0], total)
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    t0 = time.monotonic()
    sampler.start()
    stderr = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    done.set()
    sampler.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(stderr.decode(errors="replace"))
    return proc.returncode, wall, max(peak[0], usage.ru_maxrss * 1024)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cli", default=os.path.join(SOURCE, "build", "src", "cli", "mireval-mask"))
    p.add_argument("--sizes", default="1,10,30", help="input sizes in MB")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--keep", help="keep the inputs and outputs in this folder")
    p.add_argument("--generate", help="only write the text of --mb MB to this file")
    p.add_argument("--mb", type=float, default=1)
    p.add_argument("--against", help="another build's mireval-mask, run alternately with --cli")
    args = p.parse_args()
    if args.generate:
        print(generate(args.generate, args.mb))
        return

    work = args.keep or tempfile.mkdtemp(prefix="mireval_text_rss_")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    base = os.path.join(work, "base")
    sizes = [float(s) for s in args.sizes.split(",")]
    inputs = {}
    for mb in sizes:
        path = os.path.join(work, "contract_%gMB.txt" % mb)
        if not os.path.exists(path):
            generate(path, mb)
        inputs[mb] = path
    builds = [("other", args.against), ("this", args.cli)] if args.against else [("this", args.cli)]
    # Bootstrap the installation folder outside the measured runs.
    warm = os.path.join(work, "warm.txt")
    shutil.copy(os.path.join(SOURCE, "samples", "業務委託契約書_sample.txt"), warm)
    for _, cli in builds:
        shutil.rmtree(os.path.join(work, "o_warm"), ignore_errors=True)
        measure([cli, "process", "--base", base, "--out", os.path.join(work, "o_warm"), warm], env)

    peaks = {}
    for r in range(args.rounds):
        for mb in sizes:
            for name, cli in builds:
                src = inputs[mb]
                out = os.path.join(work, "o_%g" % mb)
                shutil.rmtree(out, ignore_errors=True)
                rc, wall, peak = measure([cli, "process", "--base", base, "--out", out, src], env)
                in_bytes = os.path.getsize(src)
                outputs = {n: os.path.getsize(os.path.join(out, n))
                           for n in sorted(os.listdir(out)) if os.path.isfile(os.path.join(out, n))}
                row = {"round": r + 1, "build": name, "input_mb": mb, "input_bytes": in_bytes, "exit": rc,
                       "wall_s": round(wall, 2), "peak_rss_mb": round(peak / 2**20, 1),
                       "bytes_per_input_byte": round(peak / in_bytes, 2),
                       "payload_mb": round(sum(v for k, v in outputs.items() if k.startswith("review_payload_")) / 2**20, 1),
                       "report_mb": round(sum(v for k, v in outputs.items() if k.startswith("report_")) / 2**20, 1)}
                peaks.setdefault((mb, name), []).append(peak)
                print(json.dumps(row, ensure_ascii=False), flush=True)
    if args.against:
        summary = {}
        for mb in sizes:
            other = statistics.median(peaks[(mb, "other")])
            this = statistics.median(peaks[(mb, "this")])
            summary["%gMB" % mb] = {"other_mb": round(other / 2**20, 1), "this_mb": round(this / 2**20, 1),
                                    "this_over_other": round(this / other, 3)}
        print(json.dumps({"median_peaks": summary}), flush=True)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
