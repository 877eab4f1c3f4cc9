#!/usr/bin/env bash
# --merge over more files than the process may keep open: a fleet folder
# copied into 400 machines' folders (3,200 files) is merged under
# `ulimit -n 64`; every record is shown, in date order, and the run verifies.
#
# Usage: merge_open_files_test.sh ETABUL_DUMP FLEET_MAKER
set -euo pipefail
dump=$1 maker=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$maker" "$work/fleet" 1 10 5 >/dev/null
for i in $(seq 1 400); do cp -r "$work/fleet/machine-00" "$work/copies-$i"; done
mkdir "$work/all"
mv "$work"/copies-* "$work/all/"
expected=$("$dump" --summary "$work/all" | tail -1)
echo "expected: $expected"
status=0
(ulimit -n 64 && "$dump" --merge "$work/all" >"$work/merged.txt" 2>"$work/merged.err") || status=$?
head -3 "$work/merged.err"
failures=0
if [ "$status" != 0 ]; then echo "FAILED: exit status $status"; failures=1; fi
got=$(tail -1 "$work/merged.txt")
if [ "$got" != "$expected" ]; then echo "FAILED: got '$got'"; failures=1; fi
# The record lines start with their dates: in order.
grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T' "$work/merged.txt" | grep -v 'session end' | cut -c1-19 \
  >"$work/dates.txt"
if ! sort -c "$work/dates.txt"; then echo "FAILED: not in date order"; failures=1; fi
[ "$failures" = 0 ] && echo "ok: $got"
exit "$failures"
