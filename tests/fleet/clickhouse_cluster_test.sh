#!/usr/bin/env bash
# Loading into a ClickHouse cluster of two shards: two servers that the test
# starts in temporary folders on ports of their own, each knowing the cluster
# "fleet" of both. The fleet is loaded through the cluster; the Distributed
# tables' counts and the views equal an SQLite load of the same folder, and
# each machine's records are on one shard. With a shard down a load fails
# with a message, and once the shard is back a load adds what is missing.
#
# Usage: clickhouse_cluster_test.sh ETABUL_DUMP FLEET_MAKER
set -euo pipefail
dump=$1 maker=$2

source "$(dirname "$0")/loader_built.sh"
skip_unless_built "$dump" libcurl libcurl4-openssl-dev
# The views are compared with an SQLite load of the same folder.
skip_unless_built "$dump" SQLite libsqlite3-dev
if ! command -v sqlite3 >/dev/null; then
  echo "SKIPPED: the SQLite load to compare with needs the sqlite3 shell"
  exit 77
fi
source "$(dirname "$0")/private_clickhouse.sh"

work=$(mktemp -d)
trap 'private_clickhouse_stop "$work/s1"; private_clickhouse_stop "$work/s2"; rm -rf "$work"' EXIT
ports=($(private_clickhouse_ports 4))
http1=${ports[0]} tcp1=${ports[1]} http2=${ports[2]} tcp2=${ports[3]}
start() {  # start N
  local n=$1 status=0 http tcp
  http=$([ "$n" = 1 ] && echo "$http1" || echo "$http2")
  tcp=$([ "$n" = 1 ] && echo "$tcp1" || echo "$tcp2")
  private_clickhouse_start "$work/s$n" "$http" "$tcp" "$tcp1" "$tcp2" || status=$?
  if [ "$status" = 77 ]; then
    echo "SKIPPED: clickhouse-server or clickhouse-client is not installed (.ci/run installs them)"
    exit 77
  fi
  [ "$status" = 0 ] || exit 1
}
start 1
start 2
load() {
  "$dump" --clickhouse "http://127.0.0.1:$http1/?database=fleet" --clickhouse-cluster fleet \
    --clickhouse-shards "http://127.0.0.1:$http1/,http://127.0.0.1:$http2/" "$work/fleet"
}
ch() { clickhouse-client --host 127.0.0.1 --port "${2:-$tcp1}" --database fleet --query "$1"; }
lite() { sqlite3 -batch -separator $'\t' "$work/fleet.db" "$1"; }

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 ($(head -c 60 <<<"$3" | tr '\t\n' ' '))"; else
    echo "FAILED: $1: expected"; echo "$2" | head -5; echo "got"; echo "$3" | head -5
    failures=$((failures + 1)); fi
}
compare() {  # compare: the cluster against an SQLite load of the same folder
  rm -f "$work/fleet.db"
  "$dump" --sqlite "$work/fleet.db" "$work/fleet" >/dev/null
  check "log records as in SQLite" "$(lite 'SELECT count(*) FROM log_records')" \
    "$(ch 'SELECT count() FROM log_records')"
  check "error records as in SQLite" "$(lite 'SELECT count(*) FROM error_records')" \
    "$(ch 'SELECT count() FROM error_records')"
  check "files as in SQLite" "$(lite 'SELECT count(*) FROM files')" \
    "$(ch 'SELECT uniqExact(identity_key) FROM files')"
  check "sessions_per_day as in SQLite" \
    "$(lite 'SELECT day, app_version, sessions, machines FROM sessions_per_day ORDER BY 1, 2')" \
    "$(ch 'SELECT day, app_version, sessions, machines FROM sessions_per_day
      ORDER BY day, app_version')"
  check "counter_totals as in SQLite" \
    "$(lite 'SELECT id, app_version, total, records, first_date, last_date FROM counter_totals
      ORDER BY 1, 2')" \
    "$(ch "SELECT id, app_version, total, records, formatDateTime(first_date, '%Y-%m-%dT%H:%M:%S'),
      formatDateTime(last_date, '%Y-%m-%dT%H:%M:%S') FROM counter_totals ORDER BY id, app_version")"
  check "errors by id and version as in SQLite" \
    "$(lite "SELECT r.id, f.app_version, count(*) FROM error_records r JOIN files f USING (file_id)
      GROUP BY 1, 2 ORDER BY 1, 2")" \
    "$(ch 'SELECT id, app_version, errors FROM errors_per_version ORDER BY id, app_version')"
}

"$maker" "$work/fleet" 6 30 40 hostile
load >"$work/a.out" 2>&1 || { cat "$work/a.out"; exit 1; }
cat "$work/a.out"
compare
one=$(ch 'SELECT DISTINCT machine FROM log_records_local ORDER BY machine' "$tcp1")
two=$(ch 'SELECT DISTINCT machine FROM log_records_local ORDER BY machine' "$tcp2")
echo "shard 1: $(tr '\n' ' ' <<<"$one")"
echo "shard 2: $(tr '\n' ' ' <<<"$two")"
check "both shards hold machines" 1 "$([ -n "$one" ] && [ -n "$two" ] && echo 1 || echo 0)"
check "no machine on both shards" "" "$(comm -12 <(echo "$one") <(echo "$two"))"
check "a machine's files on its records' shard" "" \
  "$(comm -23 <(ch 'SELECT DISTINCT machine FROM files_local ORDER BY machine' "$tcp2") <(echo "$two"))"

# Shard 2 down: the load fails and says so; back up, a load adds what is missing.
private_clickhouse_stop "$work/s2"
"$maker" "$work/fleet" 6 30 40
status=0
load >"$work/b.out" 2>&1 || status=$?
cat "$work/b.out"
check "a load with a shard down fails" 1 "$([ "$status" != 0 ] && echo 1 || echo 0)"
check "and says why" 1 "$(grep -c 'ClickHouse\|cannot' "$work/b.out" | sed 's/^[1-9][0-9]*$/1/')"
# Without the shards' URLs the loader finds the servers itself (here: both
# at the first's port, so it makes the tables there twice) and fails at
# the first file, whose shard it cannot ask.
status=0
"$dump" --clickhouse "http://127.0.0.1:$http1/?database=fleet" --clickhouse-cluster fleet \
  "$work/fleet" >"$work/b2.out" 2>&1 || status=$?
cat "$work/b2.out"
check "a load that finds a shard down mid-way fails" 1 "$([ "$status" != 0 ] && echo 1 || echo 0)"
check "and names the file" 1 "$(grep -c 'cannot look the file up' "$work/b2.out" | sed 's/^[1-9][0-9]*$/1/')"
start 2
load >"$work/c.out" 2>&1 || { cat "$work/c.out"; failures=$((failures + 1)); }
cat "$work/c.out"
compare
check "nothing twice" "$(ch 'SELECT count() FROM log_records')" \
  "$(ch 'SELECT uniqExact(identity_key, generation, record_offset) FROM log_records')"

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
