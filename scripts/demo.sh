#!/usr/bin/env bash
# Runs the analyzer over the bundled sample contract(s) and prints what it found.
set -euo pipefail
BUILD_DIR="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CLI="$ROOT/$BUILD_DIR/src/cli/mireval-mask"
for f in "$ROOT"/samples/*.txt; do
  echo "== $(basename "$f")"
  "$CLI" analyze --table < "$f"
done
