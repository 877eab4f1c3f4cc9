#!/usr/bin/env bash
# etabul-dump --clickhouse on a folder, against clickhouse-client loading the
# same rows as CSV from a file prepared beforehand (INSERT ... FORMAT CSV
# into tables of the same schema), and against --postgres in the same run;
# all servers private, in a temporary folder. Three runs each, a fresh
# database each run; prints the median and the range, and the loader's peak
# memory.
#
# Usage: bench/clickhouse_load.sh BUILD_DIR FOLDER   (FOLDER: the reader
# benchmark's folder, kept with ETABUL_BENCH_READER_FOLDER=FOLDER, is the
# reference folder of 208 MB)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 folder=$2
dump=$build/tools/dump/etabul-dump
[ -x "$dump" ] || { echo "missing $dump: build $build first"; exit 2; }

work=$(mktemp -d)
source "$root/tests/fleet/private_clickhouse.sh"
source "$root/tests/fleet/private_postgres.sh"
trap 'private_clickhouse_stop "$work/ch"; private_postgres_stop "$work/pg"; rm -rf "$work"' EXIT
ports=($(private_clickhouse_ports 2))
private_clickhouse_start "$work/ch" "${ports[0]}" "${ports[1]}" ||
  { echo "no ClickHouse server here"; exit 2; }
url="http://127.0.0.1:${ports[0]}/?database=bench"
ch() { clickhouse-client --host 127.0.0.1 --port "${ports[1]}" "$@"; }
echo "folder: $("$dump" --summary "$folder" | grep -oE '^[0-9]+ files, [0-9]+ records' |
  tail -1), $(du -s --apparent-size --block-size=1M "$folder" | cut -f1) MiB"

source "$root/bench/run_timing.sh"

# The CSV files: the rows of a load, as clickhouse-client would send them.
"$dump" --clickhouse "${url/bench/prepared}" "$folder" >/dev/null
log_columns="identity_key, generation, record_offset, machine, date, date_raw, id, usage_raw,
  load_raw, save_raw, value, context_key, text, text_raw"
error_columns="identity_key, generation, record_offset, machine, date, date_raw, id, kind, text1,
  text2, text3, data_size, data"
ch --query "SELECT $log_columns FROM prepared.log_records FORMAT CSV" >"$work/log.csv"
ch --query "SELECT $error_columns FROM prepared.error_records FORMAT CSV" >"$work/error.csv"
echo "CSV: $(du -s --block-size=1M "$work/log.csv" "$work/error.csv" | cut -f1 | tr '\n' ' ')MiB"
cat >"$work/csv_load.sh" <<CSV
clickhouse-client --host 127.0.0.1 --port ${ports[1]} \\
  --query "INSERT INTO csv.log_records($log_columns) FORMAT CSV" <"$work/log.csv"
clickhouse-client --host 127.0.0.1 --port ${ports[1]} \\
  --query "INSERT INTO csv.error_records($error_columns) FORMAT CSV" <"$work/error.csv"
CSV

: >"$work/rss"
for run in 1 2 3; do
  ch --query "DROP DATABASE IF EXISTS bench"
  seconds "$dump" --clickhouse "$url" "$folder"
done >"$work/ours"
echo "--clickhouse: $(stats <"$work/ours"), peak RSS $(sort -n "$work/rss" | tail -1) KB"
for run in 1 2 3; do
  ch --query "DROP DATABASE IF EXISTS csv"
  ch --query "CREATE DATABASE csv"
  ch --query "CREATE TABLE csv.log_records AS prepared.log_records"
  ch --query "CREATE TABLE csv.error_records AS prepared.error_records"
  seconds bash "$work/csv_load.sh"
done >"$work/csv"
echo "clickhouse-client CSV: $(stats <"$work/csv")"

mkdir "$work/pg"
chmod 755 "$work"
private_postgres_start "$work/pg" || { echo "--postgres: no PostgreSQL server here, skipped"; exit 0; }
psql() { "$PG_BINDIR/psql" -X -q -d "$PG_CONNINFO" "$@"; }
: >"$work/rss"
for run in 1 2 3; do
  psql -c "DROP SCHEMA public CASCADE; CREATE SCHEMA public" 2>/dev/null
  seconds "$dump" --postgres "$PG_CONNINFO" "$folder"
done >"$work/pg.times"
echo "--postgres: $(stats <"$work/pg.times"), peak RSS $(sort -n "$work/rss" | tail -1) KB"
