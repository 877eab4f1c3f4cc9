#!/usr/bin/env bash
# Loading a fleet into a real PostgreSQL server: the test starts a private
# server in a temporary folder (Unix socket only, no TCP), runs two loaders at
# once over the same files (one of them with a second copy of a machine's
# folder, as two collectors would have it), checks the row counts against
# what etabul-dump read, checks that a re-load adds nothing and that a load
# after the files grew adds exactly the new records, then stops the server.
#
# The server refuses to run as root, so as root (CI) it runs as nobody.
#
# Usage: postgres_load_test.sh ETABUL_DUMP FLEET_MAKER
set -euo pipefail
dump=$1 maker=$2

source "$(dirname "$0")/loader_built.sh"
skip_unless_built "$dump" libpq libpq-dev
source "$(dirname "$0")/private_postgres.sh"

work=$(mktemp -d)
trap 'private_postgres_stop "$work"; rm -rf "$work"' EXIT
status=0
private_postgres_start "$work" || status=$?
if [ "$status" = 77 ]; then
  echo "SKIPPED: the PostgreSQL server (initdb, pg_ctl, psql) is not installed (.ci/run installs it)"
  exit 77
fi
[ "$status" = 0 ] || exit 1
conninfo=$PG_CONNINFO
sql() { "$PG_BINDIR/psql" -X -q -t -A -v ON_ERROR_STOP=1 -d "$conninfo" -c "$1"; }

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 ($3)"; else
    echo "FAILED: $1: expected $2, got $3"; failures=$((failures + 1)); fi
}
rows() { sql "SELECT (SELECT count(*) FROM log_records) + (SELECT count(*) FROM error_records)"; }
# Files and records that etabul-dump reads in the fleet's folders.
read_totals() {
  "$dump" --summary "$work"/fleet/machine-*/Orlenn/Log | grep -oE '^[0-9]+ files, [0-9]+ records' |
    tail -1
}

"$maker" "$work/fleet" 4 30 40 hostile
cp -r "$work/fleet/machine-01" "$work/collected-again"
totals=$(read_totals)
files=$(sed -E 's/^([0-9]+) files.*/\1/' <<<"$totals")
records=$(sed -E 's/^[0-9]+ files, ([0-9]+) records.*/\1/' <<<"$totals")
echo "fleet: $totals"

# Two loaders at once, in opposite orders, one with a copy of a folder.
forward=("$work"/fleet/machine-*/Orlenn/Log)
backward=("$work/collected-again/Orlenn/Log")
for ((i = ${#forward[@]} - 1; i >= 0; i--)); do backward+=("${forward[i]}"); done
"$dump" --postgres "$conninfo" "${forward[@]}" >"$work/a.out" 2>"$work/a.err" & a=$!
"$dump" --postgres "$conninfo" "${backward[@]}" >"$work/b.out" 2>"$work/b.err" & b=$!
status=0
wait $a || status=$?
wait $b || status=$((status + $?))
cat "$work/a.out" "$work/a.err" "$work/b.out" "$work/b.err"
check "both loaders succeeded" 0 "$status"
check "files loaded once each" "$files" "$(sql 'SELECT count(*) FROM files')"
check "records loaded once each" "$records" "$(rows)"
check "no record twice" 0 "$(sql 'SELECT count(*) FROM (SELECT file_id, record_offset
  FROM log_records GROUP BY 1, 2 HAVING count(*) > 1) d')"

# The views an analyst queries.
starts=$(sql "SELECT count(*) FROM log_records WHERE id = -1")
check "sessions_per_day counts every session" "$starts" \
  "$(sql 'SELECT sum(sessions) FROM sessions_per_day')"
check "counter_totals adds the counters" \
  "$(sql 'SELECT sum(value) FROM log_records r JOIN files f USING (file_id)
          WHERE r.id BETWEEN 900 AND 903 AND f.kind = '"'statistics'"'')" \
  "$(sql 'SELECT sum(total) FROM counter_totals')"
check "dates are timestamps" "timestamp without time zone" \
  "$(sql "SELECT data_type FROM information_schema.columns
          WHERE table_name = 'log_records' AND column_name = 'date'")"
check "a session start is dated" "2016-01-04" \
  "$(sql 'SELECT min(date)::date FROM log_records WHERE id = -1')"

# Texts arrive as they were logged, markup, quotes, tabs and all.
check "a hostile text arrives unchanged" \
  '<script>alert("x")</script></svg><b>bold</b> '"'quoted'"' & "double"' \
  "$(sql 'SELECT text1 FROM error_records WHERE id = 666')"
check "a text with a tab and a line break arrives unchanged" "$(printf 'tab\there\nnext line')" \
  "$(sql "SELECT text FROM log_records WHERE text LIKE 'tab%' LIMIT 1")"

# A re-load adds nothing.
"$dump" --postgres "$conninfo" "${forward[@]}" >"$work/c.out"
check "a re-load adds no record" "$records" "$(rows)"
check "a re-load says so" 1 "$(grep -c "0 new, 0 grown, 0 replaced, $files unchanged; 0 records added" \
  "$work/c.out")"

# The files grow (another month of sessions); a load adds exactly the new records.
"$maker" "$work/fleet" 4 30 40
grown=$(read_totals)
grown_records=$(sed -E 's/^[0-9]+ files, ([0-9]+) records.*/\1/' <<<"$grown")
"$dump" --postgres "$conninfo" "${forward[@]}" >"$work/d.out"
check "a load of grown files adds what was appended" "$grown_records" "$(rows)"
check "and replaces nothing" 1 "$(grep -c ' grown, 0 replaced' "$work/d.out")"

# The copy collected before the files grew is older: it replaces nothing.
"$dump" --postgres "$conninfo" "$work/collected-again/Orlenn/Log" >"$work/e.out" 2>"$work/e.err"
cat "$work/e.out"
check "an older copy replaces nothing" "$grown_records" "$(rows)"
check "and is said to be kept out" 1 "$(grep -c ' copies kept out; 0 records added' "$work/e.out")"

# A file whose identity code (in its name) is not UTF-8 loads like any other.
mkdir -p "$work/odd"
one=$(ls "$work"/fleet/machine-01/Orlenn/Log/*.log | head -1)
base=$(basename "$one")
rest=${base#*_}
cp "$one" "$work/odd/${base%%_*}_${rest%%_*}"$'\xe9'"_${rest#*_}"
status=0
"$dump" --postgres "$conninfo" "$work/odd" >"$work/f.out" 2>&1 || status=$?
cat "$work/f.out"
check "a name that is not UTF-8 loads" 0 "$status"
check "and is keyed by its identity, escaped" 1 \
  "$(sql "SELECT count(*) FROM files WHERE identity_key LIKE '%\\\\xe9\\_%'")"

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
