#!/usr/bin/env bash
# mireval-mask process on hostile names and a full output disk: terminal
# lines cannot be faked, a refused file gets one line, and a run that fills
# its disk leaves whole documents or none, which a run with room completes.
set -u
CLI="$1"
. "$(dirname "$0")/check.sh"

WORK=$(mktemp -d)
SMALL="$WORK/small"
cleanup() {
  mountpoint -q "$SMALL" 2>/dev/null && umount "$SMALL"
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home"
BASE="$WORK/base"
LOG="$HOME/.config/Mireval_Masking/audit_log.jsonl"

# --- Names that would move the cursor or fake a progress line are escaped.
mkdir -p "$WORK/in"
fake=$'a\r[2 of 2] fake.txt ... done\x1b[31m.txt'
printf '担当：山田太郎\n' > "$WORK/in/$fake"
printf '担当：鈴木一郎\n' > "$WORK/in/b.txt"
"$CLI" process --base "$BASE" --out "$WORK/out" "$WORK/in/$fake" "$WORK/in/b.txt" >/dev/null 2>"$WORK/err"; rc=$?
check "escaped names: exit 0" "0" "$rc"
check "no raw carriage return on stderr" "0" "$(grep -c $'\r' "$WORK/err")"
check "no raw escape on stderr" "0" "$(grep -c $'\x1b' "$WORK/err")"
check "the name shown escaped" "1" "$(grep -cF '[1/2] a\r[2 of 2] fake.txt ... done\x1b[31m.txt ... done' "$WORK/err")"

# --- A refused file: one line, the file named once, the real cause.
printf 'PK\003\004 sheet' > "$WORK/in/表.xlsx"
"$CLI" process --base "$BASE" --out "$WORK/out" "$WORK/in/表.xlsx" >/dev/null 2>"$WORK/err"; rc=$?
check "refused: exit 1" "1" "$rc"
check "refused: one line" "1" "$(wc -l < "$WORK/err")"
check "refused: the line" \
  "mireval-mask: $WORK/in/表.xlsx: the .xlsx format is not read by this tool; save the document as DOCX, PDF or plain text first" \
  "$(cat "$WORK/err")"
printf '担当：山田太郎\n' > "$WORK/in/utf16.txt"
iconv -f UTF-8 -t UTF-16LE "$WORK/in/utf16.txt" > "$WORK/in/utf16le.txt"
"$CLI" process --base "$BASE" --out "$WORK/out" "$WORK/in/utf16le.txt" >/dev/null 2>&1
check "UTF-16 without BOM is masked" "担当：[PERSON_01]" "$(cat "$WORK/out/masked_utf16le.txt")"

# --- A full output disk, then a run with room.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the full-disk test mounts a small tmpfs, which needs root"
  finish || exit 1
  exit 77
fi
mkdir -p "$SMALL"
if ! mount -t tmpfs -o size=1m tmpfs "$SMALL" 2>"$WORK/mount.err"; then
  echo "SKIP: cannot mount a tmpfs here: $(cat "$WORK/mount.err")"
  finish || exit 1
  exit 77
fi
mkdir -p "$WORK/docs"
line='担当：山田太郎　電話：03-1234-5678　メール：taro@example.jp　住所：東京都千代田区丸の内一丁目1番1号'
for i in $(seq -w 1 24); do
  for _ in $(seq 1 60); do echo "$line"; done > "$WORK/docs/doc$i.txt"
done
"$CLI" process --base "$BASE" --out "$SMALL/out" "$WORK/docs" >/dev/null 2>"$WORK/err"; rc=$?
check "full disk: the run fails" "1" "$rc"
check "full disk: the cause is shown" "1" "$(grep -m1 -c 'No space left on device' "$WORK/err")"
masked=$(find "$SMALL/out" -name 'masked_*' | wc -l)
echo "  masked before the disk filled: $masked of 24"
# Every masked document is whole: its report, payload, CSV and backup are there.
whole=0
for m in "$SMALL"/out/masked_*; do
  [ -e "$m" ] || continue
  n=$(basename "$m"); n=${n#masked_}
  [ -s "$SMALL/out/report_$n.html" ] && [ -s "$SMALL/out/review_payload_$n.json" ] &&
    [ -s "$SMALL/out/hits_$n.csv" ] && [ -s "$SMALL/out/backup/$n" ] && whole=$((whole + 1))
done
check "full disk: every masked document is whole" "$masked" "$whole"
check "full disk: no backup without its document" "$masked" "$(ls "$SMALL/out/backup" | wc -l)"
check "full disk: no staging or temporary debris" "0" "$(find "$SMALL/out" -name '.mireval_staging' -o -name '.stage_*' -o -name '.tmp_*' | wc -l)"
if [ -e "$SMALL/out/run_manifest.jsonl" ]; then
  check "full disk: no cut manifest line" "0" \
    "$(python3 -c 'import json,sys
bad=0
for l in open(sys.argv[1], encoding="utf-8"):
    try: json.loads(l)
    except Exception: bad+=1
print(bad)' "$SMALL/out/run_manifest.jsonl")"
fi

mount -o remount,size=64m "$SMALL"
"$CLI" process --base "$BASE" --out "$SMALL/out" "$WORK/docs" >/dev/null 2>"$WORK/err"; rc=$?
check "with room: the run passes" "0" "$rc"
check "with room: every document masked" "24" "$(find "$SMALL/out" -name 'masked_doc*' | wc -l)"
records=$(grep -o '"action": "process_file", "doc_id": "doc[0-9]*.txt"' "$LOG")
check "with room: 24 records" "24" "$(echo "$records" | grep -c doc)"
check "with room: each document recorded once" "24" "$(echo "$records" | sort | uniq -c | awk '$1 == 1' | wc -l)"
"$CLI" verify-audit --strict "$LOG" >/dev/null 2>&1
check "with room: verify-audit --strict passes" "0" "$?"

finish
