#!/usr/bin/env bash
# Processes the bundled sample documents into masked copies, HTML reports,
# review payloads, hits CSVs and audit records, and says where they are.
set -euo pipefail
BUILD_DIR="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLI="$ROOT/$BUILD_DIR/src/cli/mireval-mask"
OUT="$ROOT/$BUILD_DIR/demo-output"
BASE="$ROOT/$BUILD_DIR/demo-install"
# The demo keeps to a home folder of its own, so that its audit records and
# start-up note never join the user's real audit log.
export HOME="$ROOT/$BUILD_DIR/demo-home"
mkdir -p "$OUT" "$HOME"
echo "== findings of the analyzer in the first sample"
first="$ROOT/samples/業務委託契約書_sample.txt"
"$CLI" analyze --table < "$first"
echo
echo "== processing the samples (installation folder: $BASE)"
# --force: a demo run masks the samples again even when an earlier run did.
"$CLI" process --base "$BASE" --out "$OUT" --json --force "$ROOT"/samples/*
echo
echo "== outputs in $OUT"
ls -1 "$OUT"
echo
for pdf in "$OUT"/masked_*.pdf; do
  [ -f "$pdf" ] || continue
  echo "== post-check of $(basename "$pdf")"
  "$CLI" inspect-pdf "$pdf" | grep -E '"(passed|severity_level|page_count|image_only_passed)"'
  echo
done
echo "== audit log of the demo ($HOME/.config/Mireval_Masking/audit_log.jsonl)"
"$CLI" verify-audit
