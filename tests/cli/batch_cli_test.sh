#!/usr/bin/env bash
# Batch runs of mireval-mask process: a folder tree mirrored under --out, and
# a run killed with SIGKILL and started again.
set -u
CLI="$1"
MAKE_PDF="${2:-}"
. "$(dirname "$0")/check.sh"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
BASE="$WORK/base"
LOG="$HOME/.config/Mireval_Masking/audit_log.jsonl"

# process_file records per doc_id in the audit log, as "count doc_id" lines.
records_per_doc() {
  grep -o '"action": "process_file", "doc_id": "[^"]*"' "$LOG" | sed 's/.*"doc_id": //' | sort | uniq -c
}

# --- A data room: two 契約書.txt, a lock file, hidden entries, links out.
IN="$WORK/room"
mkdir -p "$IN/甲" "$IN/乙" "$IN/.cache" "$WORK/outside"
printf '担当：山田太郎\n' > "$IN/甲/契約書.txt"
printf '担当：鈴木一郎\n' > "$IN/乙/契約書.txt"
printf 'lock' > "$IN/甲/~\$契約書.docx"
printf '担当：佐藤\n' > "$IN/.hidden.txt"
printf '担当：佐藤\n' > "$IN/.cache/c.txt"
printf '担当：高橋\n' > "$WORK/outside/secret.txt"
ln -s "$WORK/outside/secret.txt" "$IN/乙/secret.txt"
ln -s "$WORK/outside" "$IN/outside"
"$CLI" process --base "$BASE" --out "$WORK/out" "$IN" >/dev/null 2>"$WORK/err"; rc=$?
check "folder run exits 0" "0" "$rc"
check "first 契約書 in its own folder" "担当：[PERSON_01]" "$(cat "$WORK/out/甲/masked_契約書.txt")"
check "second 契約書 beside it, not over it" "担当：[PERSON_01]" "$(cat "$WORK/out/乙/masked_契約書.txt")"
check "backup copies mirrored too" "担当：鈴木一郎" "$(cat "$WORK/out/乙/backup/契約書.txt")"
check "only the two documents were masked" "2" "$(find "$WORK/out" -name 'masked_*' | wc -l)"
check "the links out are named and left out" "2" "$(grep -c 'link out of the tree' "$WORK/err")"
check "summary counts" "  masked: 2" "$(grep '^  masked: ' "$WORK/err")"
check "manifest: one line per document" "2" "$(wc -l < "$WORK/out/run_manifest.jsonl")"
"$CLI" process --base "$BASE" --out "$WORK/out" "$IN" >/dev/null 2>"$WORK/err"; rc=$?
check "rerun exits 0" "0" "$rc"
check "rerun skips both" "  already masked, skipped: 2" "$(grep 'already masked, skipped' "$WORK/err")"
"$CLI" process --base "$BASE" --out "$WORK/out" --force "$IN" >/dev/null 2>"$WORK/err"
check "--force redoes both" "  masked: 2" "$(grep '^  masked: ' "$WORK/err")"
"$CLI" process --base "$BASE" --out "$WORK/out" --jobs 0 "$IN" >/dev/null 2>&1
check "--jobs 0 is a usage error" "2" "$?"
"$CLI" process --base "$BASE" --out "$WORK/out" --document-threads 2 "$IN" >/dev/null 2>&1
check "--document-threads takes 1 or auto only" "2" "$?"
"$CLI" process --base "$BASE" --out "$WORK/out1" --document-threads 1 "$IN" >/dev/null 2>&1
check "--document-threads 1 masks as the default does" "0 担当：[PERSON_01]" \
  "$? $(cat "$WORK/out1/乙/masked_契約書.txt")"

# --- Killed with SIGKILL half-way, then started again: every document is done
# once and the audit chain verifies with one record per document.
rm -f "$LOG"
KIN="$WORK/many"
for i in $(seq -w 1 20); do
  mkdir -p "$KIN/d$((10#$i % 4))"
  {
    for j in $(seq 1 150); do
      printf '第%d条 担当：山田太郎 電話：03-1234-%04d 住所：東京都千代田区丸の内一丁目%d番%d号\n' "$j" "$j" "$((10#$i))" "$j"
    done
  } > "$KIN/d$((10#$i % 4))/doc$i.txt"
done
n_docs=20
if [ -n "$MAKE_PDF" ]; then
  for i in 1 2 3; do "$MAKE_PDF" "$KIN/pdf$i.pdf" 2>/dev/null; done
  n_docs=23
fi
MANIFEST="$WORK/kout/run_manifest.jsonl"
# The run stops itself after its third committed document (a test hook), so
# the kill always lands mid-run, whatever the machine's load.
MIREVAL_TEST_STOP_AFTER_COMMITS=3 "$CLI" process --base "$BASE" --out "$WORK/kout" --jobs 2 "$KIN" >/dev/null 2>&1 &
pid=$!
# Waits for the stop (state T) or for the process's end, which fails below.
while kill -0 "$pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != "T" ]; do
  sleep 0.05
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
at_kill=$(wc -l < "$MANIFEST")
check "the first run was killed after its third document" "3" "$at_kill"
"$CLI" process --base "$BASE" --out "$WORK/kout" --jobs 2 "$KIN" >/dev/null 2>"$WORK/err"; rc=$?
check "the second run exits 0" "0" "$rc"
check "every document has its masked copy" "$n_docs" "$(find "$WORK/kout" -name 'masked_*' | wc -l)"
check "the killed run's half-written outputs are gone" "0" "$(find "$WORK/kout" -name .staging | wc -l)"
check "one record per document" "$n_docs 1" \
  "$(records_per_doc | wc -l) $(records_per_doc | awk '{print $1}' | sort -u | tr '\n' ' ' | sed 's/ $//')"
out=$("$CLI" verify-audit "$LOG"); rc=$?
check "the audit log verifies" "0" "$rc"
check "every record is chained" "1" "$(echo "$out" | grep -c "\"checked_lines\": $n_docs,")"
skipped=$(grep -o 'already masked, skipped: [0-9]*' "$WORK/err" | grep -o '[0-9]*$')
check "the second run skipped what the first had finished" "yes" "$([ "${skipped:-0}" -ge "$at_kill" ] && echo yes)"
masked_lines=$(grep -c '"outcome":"masked' "$MANIFEST")
check "the manifest lists each document as masked once" "$n_docs" "$masked_lines"

# --- The commands a cluster driver uses.
printf '{"action": "note", "text": "手動の記録"}' | "$CLI" audit-append --log "$WORK/a.jsonl" >/dev/null
printf '{"action": "note"}' | "$CLI" audit-append --log "$WORK/a.jsonl" >/dev/null
out=$("$CLI" verify-audit "$WORK/a.jsonl"); rc=$?
check "audit-append: records chained" "0 1" "$rc $(echo "$out" | grep -c '"checked_lines": 2,')"
check "audit-append: the record as given, then the chain fields" "1" \
  "$(head -1 "$WORK/a.jsonl" | grep -c '^{"action": "note", "text": "手動の記録", "ts": ')"
printf '担当：山田太郎\n' > "$WORK/one.txt"
plan=$("$CLI" batch-plan --base "$BASE" --out "$WORK/cout" "$WORK/one.txt")
check "batch-plan: one document to run" "1" "$(echo "$plan" | grep -c '"action": *"run"')"
result=$(echo "$plan" | "$CLI" process --base "$BASE" --return-audit --plan-stdin)
check "process --return-audit: the record comes back" "1" "$(echo "$result" | grep -c '"audit_record": *{"action": *"process_file"')"
check "process --return-audit: nothing appended" "$n_docs" "$(grep -c process_file "$LOG")"
printf '{"plan": %s, "result": %s}\n{"plan": %s, "result": %s}\n' "$plan" "$result" "$plan" "$result" |
  "$CLI" batch-commit --base "$BASE" --out "$WORK/cout" >/dev/null
check "batch-commit: the same result twice gives one record" "$((n_docs + 1))" "$(grep -c process_file "$LOG")"
printf '{"plan": %s, "result": {"outcome": "masked"}}\n' "$plan" |
  "$CLI" batch-commit --base "$BASE" --out "$WORK/cout" >/dev/null
check "batch-commit: a masked result without its record is a failure" "1" \
  "$(tail -1 "$WORK/cout/run_manifest.jsonl" | grep -c '"outcome": *"failed"')"
"$CLI" verify-audit "$LOG" >/dev/null
check "the audit log still verifies" "0" "$?"

finish
