#!/usr/bin/python3
"""mireval-mask process on hostile DOCX packages: entries sharing one
compressed part (an overlapping-entry ZIP bomb), with their real sizes and
declaring one kilobyte each, one entry inflating past the size it
declares, and one inflating a thousand times over. Each is refused with one line naming the cause, exit 1, and no
output written; a sound package beside them is masked.

Usage: zip_bomb_test.py MIREVAL_MASK SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

CLI, SOURCE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
import zip_bombs  # noqa: E402
from checks import check, failures  # noqa: E402


def outputs(out):
    """Every file under `out` but the run manifest, which records refusals."""
    return sorted(os.path.relpath(os.path.join(d, f), out) for d, _, files in os.walk(out)
                  for f in files if f != "run_manifest.jsonl")


work = tempfile.mkdtemp(prefix="zip_bomb_test_")
try:
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    base = os.path.join(work, "base")
    # (what, how the package is made, what the refusal line ends with; None: masked)
    cases = [
        ("overlapping entries", lambda p: zip_bombs.overlap(p, 8, 1),
         "is not a sound ZIP archive: its entries word/part0.xml and word/part1.xml overlap "
         "(one compressed part under several names, a ZIP bomb)"),
        ("overlapping entries declaring 1 KB", lambda p: zip_bombs.overlap(p, 8, 1, lie=True),
         "is not a sound ZIP archive: its entries word/part0.xml and word/part1.xml overlap "
         "(one compressed part under several names, a ZIP bomb)"),
        ("an entry inflating past its size", lambda p: zip_bombs.overlap(p, 1, 1, lie=True),
         "is not a sound ZIP archive: its part word/part0.xml inflates to more than the 1024 "
         "bytes it declares"),
        ("a picture inflating past its size", lambda p: zip_bombs.media(p, 8, lie=True),
         "is not a sound ZIP archive: its part word/media/image1.png inflates to more than the "
         "1024 bytes it declares"),
        ("one part inflating 1000 times over", lambda p: zip_bombs.overlap(p, 1, 8),
         "is refused as a ZIP bomb: its part word/part0.xml inflates more than 100 times over"),
        ("a sound package", lambda p: zip_bombs.overlap(p, 1, 0), None),
    ]
    for what, make, says in cases:
        path = os.path.join(work, "bomb.docx")
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        make(path)
        run = subprocess.run([CLI, "process", "--base", base, "--out", out, path], env=env,
                             capture_output=True, text=True)
        if says is None:
            check(what + ": exit 0", 0, run.returncode)
            masked = open(os.path.join(out, "masked_bomb.docx"), "rb").read()
            check(what + ": masked", True, masked.startswith(b"PK"))
            continue
        check(what + ": exit 1", 1, run.returncode)
        lines = run.stderr.splitlines()
        check(what + ": one line", 1, len(lines))
        check(what + ": the cause", True,
              bool(lines) and lines[0].startswith("mireval-mask: %s: the DOCX package %s" % (path, says)))
        check(what + ": nothing written", [], outputs(out))
finally:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
