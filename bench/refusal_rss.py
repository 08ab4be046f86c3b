#!/usr/bin/env python3
"""Peak resident memory of mireval-mask process on documents it must refuse.

Usage: bench/refusal_rss.py [CLI]   (default: build/src/cli/mireval-mask)
e.g.   python3 bench/refusal_rss.py build/src/cli/mireval-mask

Each case is built in a fresh temporary folder and run as
    /usr/bin/time -v CLI process --base BASE --out OUT FILE
with its own policy folder BASE; one line per case gives the peak RSS
("Maximum resident set size"), the exit code, the number of lines on
standard error and of files left in OUT, and the refusal line itself. A
case passes when it exits 1 with one line on standard error, leaves nothing
in OUT and stays under 300 MB.

The cases: a 1 GB text (a sparse file), a DOCX whose word/document.xml
inflates to 250 MB, two DOCX with 40 central-directory entries sharing one
64 MB part (declaring their real size, and declaring 1 KB each), a DOCX
with 10 million XML elements, a DOCX whose picture inflates from 250 KB to
250 MB (accepted before, at 3.6 GB) and the same declaring 1 KB, a policy with 4 million terms and one with a
30 MB label format.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'tools'))
import zip_bombs  # noqa: E402

LIMIT_MB = 300
DOCUMENT = '担当：山田太郎\n電話：03-1234-5678\n'


def sparse_text(path, size):
    with open(path, 'wb') as f:
        f.write(DOCUMENT.encode())
        f.truncate(size)


def terms_policy(base, count):
    path = os.path.join(base, 'resources', 'masking_policy.yaml')
    with open(path, 'a') as f:
        f.write('\nkeywords:\n  terms:\n')
        for i in range(count):
            f.write(f'    - "用語{i}"\n')


def label_policy(base, mb):
    path = os.path.join(base, 'resources', 'masking_policy.yaml')
    text = open(path).read()
    text = text.replace('PHONE: "[PHONE]"', 'PHONE: "' + 'X' * (mb << 20) + '"')
    with open(path, 'w') as f:
        f.write(text)


CASES = [
    ('1 GB text', 'big.txt', lambda p, b: sparse_text(p, 1 << 30)),
    ('DOCX, 250 MB document.xml', 'big.docx', lambda p, b: zip_bombs.big_xml(p, 250)),
    ('DOCX, overlapping entries', 'overlap.docx', lambda p, b: zip_bombs.overlap(p, 40, 64)),
    ('DOCX, overlapping entries declaring 1 KB', 'overlap_lie.docx',
     lambda p, b: zip_bombs.overlap(p, 40, 64, lie=True)),
    ('DOCX, 10 million XML elements', 'nodes.docx', lambda p, b: zip_bombs.nodes(p, 10_000_000)),
    ('DOCX, a 250 MB picture inflating 1000x', 'media.docx', lambda p, b: zip_bombs.media(p, 250)),
    ('DOCX, the same picture declaring 1 KB', 'media_lie.docx',
     lambda p, b: zip_bombs.media(p, 250, lie=True)),
    ('policy, 4 million terms', 'memo.txt',
     lambda p, b: (open(p, 'w').write(DOCUMENT), terms_policy(b, 4_000_000))),
    ('policy, 30 MB label format', 'memo.txt',
     lambda p, b: (open(p, 'w').write(DOCUMENT), label_policy(b, 30))),
]


def main():
    cli = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build/src/cli/mireval-mask')
    failed = 0
    for what, name, make in CASES:
        work = tempfile.mkdtemp(prefix='refusal_rss_')
        try:
            env = dict(os.environ, HOME=os.path.join(work, 'home'))
            base, out = os.path.join(work, 'base'), os.path.join(work, 'out')
            # A first run makes the policy folder from the shipped templates.
            seed = os.path.join(work, 'seed.txt')
            open(seed, 'w').write(DOCUMENT)
            subprocess.run([cli, 'process', '--base', base, '--out', os.path.join(work, 'seed_out'),
                            seed], env=env, capture_output=True, check=True)
            path = os.path.join(work, name)
            make(path, base)
            run = subprocess.run(['/usr/bin/time', '-v', cli, 'process', '--base', base, '--out', out,
                                  path], env=env, capture_output=True, text=True)
            rss_kb = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', run.stderr).group(1))
            lines = [l for l in run.stderr.splitlines() if not l.startswith('\t')
                     and not l.startswith('Command exited')]
            # The run manifest records the refusal itself; anything else is an output.
            left = sum(len([f for f in files if f != "run_manifest.jsonl"])
                       for _, _, files in os.walk(out)) if os.path.isdir(out) else 0
            ok = run.returncode == 1 and len(lines) == 1 and left == 0 and rss_kb < LIMIT_MB * 1024
            failed += not ok
            print(f'{what:42} {rss_kb / 1024:8.1f} MB  exit {run.returncode}  '
                  f'{len(lines)} line(s)  {left} file(s) left  {"ok" if ok else "FAIL"}')
            for l in lines[:3]:
                print('    ' + l.replace(work, '$WORK')[:300])
        finally:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
