#!/usr/bin/env bash
# Loading into a real ClickHouse server that the test starts in a temporary
# folder on ports of its own: a fleet is loaded, re-loaded (nothing added),
# grown and loaded (only the new records); texts that quoting or escaping
# would spoil arrive byte for byte; the password is never in the output, nor
# in the messages of a refused login or a server that is not there; a loader
# killed mid-load, or one whose server went away, leaves what the next load
# completes with exact counts.
#
# Usage: clickhouse_load_test.sh ETABUL_DUMP FLEET_MAKER TEXTS_MAKER
set -euo pipefail
dump=$1 maker=$2 texts_maker=$3

source "$(dirname "$0")/loader_built.sh"
skip_unless_built "$dump" libcurl libcurl4-openssl-dev
source "$(dirname "$0")/private_clickhouse.sh"

work=$(mktemp -d)
trap 'private_clickhouse_stop "$work/server"; rm -rf "$work"' EXIT
ports=($(private_clickhouse_ports 2))
http=${ports[0]} tcp=${ports[1]}
export CH_PASSWORD="Pa55-$RANDOM-word"
status=0
private_clickhouse_start "$work/server" "$http" "$tcp" || status=$?
if [ "$status" = 77 ]; then
  echo "SKIPPED: clickhouse-server or clickhouse-client is not installed (.ci/run installs them)"
  exit 77
fi
[ "$status" = 0 ] || exit 1
url="http://127.0.0.1:$http/?database=fleet"
sql() { clickhouse-client --host 127.0.0.1 --port "$tcp" --database "${2:-fleet}" --query "$1"; }

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 ($3)"; else
    echo "FAILED: $1: expected $2, got $3"; failures=$((failures + 1)); fi
}
rows() {
  sql "SELECT (SELECT count() FROM log_records) + (SELECT count() FROM error_records)" "${1:-fleet}"
}
distinct_rows() {
  sql "SELECT (SELECT uniqExact(identity_key, generation, record_offset) FROM log_records) +
    (SELECT uniqExact(identity_key, generation, record_offset) FROM error_records)" "${1:-fleet}"
}
read_totals() {  # read_totals DIR: "N files, M records"
  "$dump" --summary "$1" | grep -oE '^[0-9]+ files, [0-9]+ records' | tail -1
}
records_of() { sed -E 's/^[0-9]+ files, ([0-9]+) records.*/\1/' <<<"$1"; }
files_of() { sed -E 's/^([0-9]+) files.*/\1/' <<<"$1"; }

# The demo fleet.
"$maker" "$work/fleet" 4 30 40 hostile
totals=$(read_totals "$work/fleet")
records=$(records_of "$totals")
echo "fleet: $totals"
"$dump" --clickhouse "$url" "$work/fleet" >"$work/a.out" 2>&1 || { cat "$work/a.out"; exit 1; }
cat "$work/a.out"
check "files loaded" "$(files_of "$totals")" "$(sql 'SELECT uniqExact(identity_key) FROM files')"
check "records loaded" "$records" "$(rows)"
check "no record twice" "$records" "$(distinct_rows)"
check "sessions_per_day counts every session" \
  "$(sql 'SELECT count() FROM log_records WHERE id = -1')" \
  "$(sql 'SELECT sum(sessions) FROM sessions_per_day')"
check "counter_totals adds the counters" \
  "$(sql "SELECT sum(value) FROM log_records WHERE id BETWEEN 900 AND 903")" \
  "$(sql 'SELECT sum(total) FROM counter_totals')"
check "errors_per_version counts every error" "$(sql 'SELECT count() FROM error_records')" \
  "$(sql 'SELECT sum(errors) FROM errors_per_version')"
check "a session start is dated" "2016-01-04" \
  "$(sql 'SELECT toDate(min(date)) FROM log_records WHERE id = -1')"
check "spans read as the other loaders show them" "1" \
  "$(sql "SELECT count() > 0 FROM log_records WHERE usage = concat(toString(usage_raw), 's')")"

# A re-load adds nothing.
"$dump" --clickhouse "$url" "$work/fleet" >"$work/b.out"
check "a re-load adds no record" "$records" "$(rows)"
check "a re-load says so" 1 \
  "$(grep -c " 0 new, 0 grown, 0 replaced, $(files_of "$totals") unchanged; 0 records added" \
    "$work/b.out")"

# The files grow (another month of sessions): only the new records go in.
cp -r "$work/fleet/machine-01" "$work/collected-earlier"
"$maker" "$work/fleet" 4 30 40
grown=$(records_of "$(read_totals "$work/fleet")")
"$dump" --clickhouse "$url" "$work/fleet" >"$work/c.out"
cat "$work/c.out"
check "a load of grown files adds what was appended" "$grown" "$(rows)"
check "and nothing twice" "$grown" "$(distinct_rows)"
check "and replaces nothing" 1 "$(grep -c ' grown, 0 replaced' "$work/c.out")"

# A copy collected before the files grew is shorter: the longer copy's rows
# and its files row stay, before and after it.
early_files=$(files_of "$(read_totals "$work/collected-earlier")")
"$dump" --clickhouse "$url" "$work/collected-earlier" "$work/fleet" >"$work/e.out" 2>"$work/e.err"
cat "$work/e.out"
check "a shorter copy takes nothing away" "$grown" "$(rows)"
check "and leaves the files rows of the longer" "$grown" \
  "$(sql 'SELECT sum(r) FROM (SELECT argMax(records, updated) AS r FROM files GROUP BY identity_key)')"
check "and is kept out" 1 \
  "$(grep -c " 0 new, 0 grown, 0 replaced, $(files_of "$totals") unchanged, $early_files copies kept out" \
    "$work/e.out")"

# Two loaders at once over the same files: a record sent by both collapses
# into one (FINAL counts as the merge will leave it).
"$dump" --clickhouse "http://127.0.0.1:$http/?database=two" "$work/fleet" >"$work/two-a.out" & a=$!
"$dump" --clickhouse "http://127.0.0.1:$http/?database=two" "$work/collected-earlier" \
  "$work/fleet" >"$work/two-b.out" & b=$!
status=0
wait $a || status=$?
wait $b || status=$((status + $?))
check "two loaders at once succeed" 0 "$status"
check "and leave every record once" "$grown" \
  "$(sql "SELECT (SELECT count() FROM log_records FINAL) + (SELECT count() FROM error_records FINAL)" two)"

# A file started afresh (here: another machine's longer file under its name)
# replaces its rows: the views at once, the table once the server has
# deleted the old ones. (A shorter one would be taken for an older copy.)
victim=$(ls -S "$work"/fleet/machine-00/Orlenn/Log/*.log | tail -1)
cp "$(ls -S "$work"/fleet/machine-01/Orlenn/Log/*.log | head -1)" "$victim"
now=$(records_of "$(read_totals "$work/fleet")")
"$dump" --clickhouse "$url" "$work/fleet" >"$work/r.out"
cat "$work/r.out"
check "a file started afresh is replaced" 1 "$(grep -c ' grown, 1 replaced' "$work/r.out")"
others=$(sql "SELECT count() FROM log_records WHERE id = -1 AND
  identity_key IN (SELECT identity_key FROM files WHERE path != '$victim')")
own=$("$dump" "$victim" | grep -c '(session start)')
check "the views count its new rows only" "$((others + own))" \
  "$(sql 'SELECT sum(sessions) FROM sessions_per_day')"
for ((i = 0; i < 300; i++)); do
  [ "$(sql "SELECT count() FROM system.mutations WHERE database = 'fleet' AND is_done = 0")" = 0 ] &&
    break
  sleep 0.1
done
check "the old rows are deleted" "$now" "$(rows)"

# The same fleet compressed (gzip): 127.0.0.2 is not taken for this machine.
"$dump" --clickhouse "http://127.0.0.2:$http/?database=compressed" "$work/fleet" >"$work/z.out"
cat "$work/z.out"
check "a compressed load gives the same rows" "$now" "$(rows compressed)"
check "and the same views" "$(sql 'SELECT sum(sessions), count() FROM sessions_per_day')" \
  "$(sql 'SELECT sum(sessions), count() FROM sessions_per_day' compressed)"

# Texts byte for byte, through the password-protected user. The library
# keeps a text's bytes that are not UTF-8 as U+FFFD when it logs them; the
# error records' binary data keeps every byte (0xFE, 0xFF).
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
"$texts_maker" "$work/texts"
"$dump" --clickhouse "http://etabul:$CH_PASSWORD@127.0.0.1:$http/?database=texts" "$work/texts" \
  >"$work/t.out" 2>&1 || { cat "$work/t.out"; failures=$((failures + 1)); }
i=800
for text in $'it\'s "quoted" and back\\slashed' $'tab\there\nnext line\r\nand a carriage return' \
  $'not UTF-8: \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd( \xef\xbf\xbd end' $'\'; DROP TABLE files; --' \
  $'\xe2\x82\xac valid UTF-8 \xf0\x9f\x98\x80'; do
  want=$(hex "$text")
  check "log text $i arrives byte for byte" "$want" \
    "$(sql "SELECT lower(hex(text)) FROM log_records WHERE id = $i" texts)"
  check "error texts $i arrive byte for byte" "$want $want $want 0001090afeff" \
    "$(sql "SELECT concat(lower(hex(text1)), ' ', lower(hex(text2)), ' ', lower(hex(text3)), ' ',
      lower(hex(data))) FROM error_records WHERE id = $i" texts)"
  i=$((i + 1))
done
check "the files table survived" 2 "$(sql 'SELECT count() FROM files' texts)"

# The password, from the URL or the environment, is never shown.
CLICKHOUSE_USER=etabul CLICKHOUSE_PASSWORD=$CH_PASSWORD "$dump" --clickhouse \
  "http://127.0.0.1:$http/?database=texts" "$work/texts" >>"$work/t.out" 2>&1 ||
  failures=$((failures + 1))
status=0
"$dump" --clickhouse "http://etabul:wrong-$CH_PASSWORD@127.0.0.1:$http/?database=texts" \
  "$work/texts" >"$work/w.out" 2>&1 || status=$?
cat "$work/w.out"
check "a refused login fails" 1 "$([ "$status" != 0 ] && echo 1 || echo 0)"
status=0
"$dump" --clickhouse "http://etabul:$CH_PASSWORD@127.0.0.1:$((tcp + 3))/?database=texts" \
  "$work/texts" >>"$work/w.out" 2>&1 || status=$?
check "a server that is not there fails" 1 "$([ "$status" != 0 ] && echo 1 || echo 0)"
check "and says so" 1 "$(grep -c 'cannot reach the server' "$work/w.out")"
check "the password is in no output" 0 "$(cat "$work/t.out" "$work/w.out" | grep -c -- "$CH_PASSWORD" || true)"

# A loader killed mid-load: the next load adds exactly what is missing.
"$maker" "$work/big" 12 120 300
big=$(records_of "$(read_totals "$work/big")")
"$dump" --clickhouse "http://127.0.0.1:$http/?database=killed" "$work/big" >/dev/null 2>&1 &
loader=$!
for ((i = 0; i < 600; i++)); do
  n=$(sql "SELECT count() FROM log_records" killed 2>/dev/null || echo 0)
  [ "$n" -gt 0 ] && break
  sleep 0.05
done
kill -9 "$loader" 2>/dev/null || true
wait "$loader" 2>/dev/null || true
partial=$(rows killed)
echo "killed with $partial of $big records in"
check "the killed load was partial" 1 "$([ "$partial" -lt "$big" ] && echo 1 || echo 0)"
"$dump" --clickhouse "http://127.0.0.1:$http/?database=killed" "$work/big" >"$work/k.out"
cat "$work/k.out"
check "the re-load completes the records" "$big" "$(rows killed)"
check "with none twice" "$big" "$(distinct_rows killed)"

# The server goes away mid-load: the loader fails and says so; once the
# server is back, a load adds exactly what is missing.
"$dump" --clickhouse "http://127.0.0.1:$http/?database=dropped" "$work/big" >"$work/d.out" 2>&1 &
loader=$!
for ((i = 0; i < 600; i++)); do
  n=$(sql "SELECT count() FROM log_records" dropped 2>/dev/null || echo 0)
  [ "$n" -gt 0 ] && break
  sleep 0.05
done
kill -9 "$(cat "$work/server/server.process")"
status=0
wait "$loader" || status=$?
cat "$work/d.out"
check "a load whose server went away fails" 1 "$([ "$status" != 0 ] && echo 1 || echo 0)"
check "and says so" 1 "$(grep -c 'cannot\|ClickHouse' "$work/d.out" | sed 's/^[1-9][0-9]*$/1/')"
private_clickhouse_start "$work/server" "$http" "$tcp"
partial=$(rows dropped)
check "the broken load was partial" 1 "$([ "$partial" -lt "$big" ] && echo 1 || echo 0)"
"$dump" --clickhouse "http://127.0.0.1:$http/?database=dropped" "$work/big" >"$work/e.out"
cat "$work/e.out"
check "the re-load after the server came back completes the records" "$big" "$(rows dropped)"
check "with none twice" "$big" "$(distinct_rows dropped)"

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
