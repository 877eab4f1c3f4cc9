#!/usr/bin/env bash
# etabul-dump on a fleet the size of the reference folder (about 5 million
# records, 10 machines over 400 days): the time and peak memory of --html, and
# the time of a --postgres load into a private server (a fresh database each
# run). Three runs each; prints the median and the range.
#
# Usage: bench/fleet_report_load.sh [BUILD_DIR [FOLDER]]   (BUILD_DIR: default
# build/release, with etabul-dump and etabul_fleet_maker: cmake --workflow
# --preset release). With FOLDER, that folder is measured instead of a
# generated fleet (the reader benchmark's folder, kept with
# ETABUL_BENCH_READER_FOLDER=FOLDER, is the reference folder of 208 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
dump=$build/tools/dump/etabul-dump
maker=$build/tests/fleet/etabul_fleet_maker
for program in "$dump" "$maker"; do
  [ -x "$program" ] || { echo "missing $program: build $build first"; exit 2; }
done

work=$(mktemp -d)
source "$root/tests/fleet/private_postgres.sh"
trap 'private_postgres_stop "$work/pg"; rm -rf "$work"' EXIT

if [ -n "${2:-}" ]; then
  folders=("$2")
else
  "$maker" "$work/fleet" 10 400 800
  folders=("$work/fleet")
fi
echo "folder: $("$dump" --summary "${folders[@]}" | grep -oE '^[0-9]+ files, [0-9]+ records' |
  tail -1), $(du -s --apparent-size --block-size=1M "${folders[@]}" | cut -f1) MiB"

source "$root/bench/run_timing.sh"

: >"$work/rss"
for run in 1 2 3; do seconds "$dump" --html "$work/report.html" "${folders[@]}"; done >"$work/html"
echo "--html: $(stats <"$work/html"), peak RSS $(sort -n "$work/rss" | tail -1) KB"

mkdir "$work/pg"
chmod 755 "$work"  # the server's user reaches its folder through it
private_postgres_start "$work/pg" || { echo "--postgres: no PostgreSQL server here, skipped"; exit 0; }
psql() { "$PG_BINDIR/psql" -X -q -d "$PG_CONNINFO" "$@"; }
: >"$work/rss"
for run in 1 2 3; do
  psql -c "DROP SCHEMA public CASCADE; CREATE SCHEMA public" 2>/dev/null
  seconds "$dump" --postgres "$PG_CONNINFO" "${folders[@]}"
done >"$work/pg.times"
echo "--postgres (first load): $(stats <"$work/pg.times"), peak RSS $(sort -n "$work/rss" | tail -1) KB"
: >"$work/rss"
for run in 1 2 3; do seconds "$dump" --postgres "$PG_CONNINFO" "${folders[@]}"; done >"$work/pg.again"
echo "--postgres (re-load, nothing new): $(stats <"$work/pg.again")"
