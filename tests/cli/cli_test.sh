#!/usr/bin/env bash
# End-to-end checks of mireval-mask through its stable command-line contract.
set -u
CLI="$1"
fail=0
check() {  # name, expected, actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; fail=$((fail + 1))
  else
    echo "ok: $1"
  fi
}
json_field() {  # filter with a tiny awk-free extractor: prints "rule_id:text" pairs
  grep -o "\"$1\": *[^,}]*" | sed "s/\"$1\": *//; s/\"//g" | tr '\n' ' ' | sed 's/ $//'
}

out=$(printf '担当：山田太郎' | "$CLI" analyze)
check "tanto: one finding" "tanto_single_surname" "$(echo "$out" | json_field rule_id)"
check "tanto: span" "3 7" "$(echo "$out" | json_field start) $(echo "$out" | json_field end)"

out=$(printf '代表取締役 山田太郎' | "$CLI" analyze)
check "daihyo: one finding" "person_after_daihyo_torishimariyaku_space" "$(echo "$out" | json_field rule_id)"

out=$(printf '東京都千代田区丸の内一丁目1番1号' | "$CLI" analyze)
check "address: only the strict choume span" "addr_strict_choume" "$(echo "$out" | json_field rule_id)"

out=$(printf '' | "$CLI" analyze)
check "empty input gives []" "[]" "$out"

out=$(printf '担当：山田\xff太郎 \xe3\x81' | "$CLI" analyze); rc=$?
check "invalid UTF-8 exits 0" "0" "$rc"
check "invalid UTF-8 still analysed" "tanto_single_surname" "$(echo "$out" | json_field rule_id)"

"$CLI" frobnicate >/dev/null 2>&1; check "unknown command exits 2" "2" "$?"
"$CLI" analyze --nope </dev/null >/dev/null 2>&1; check "unknown option exits 2" "2" "$?"

total=$(grep -c '^check ' "$0")
echo "$((total - fail)) passed, $fail failed"
[ "$fail" -eq 0 ]
