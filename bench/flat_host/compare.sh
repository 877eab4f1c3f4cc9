#!/usr/bin/env bash
# The same C host against the Linux library and against the 32-bit and the
# 64-bit ETabul.dll under Wine, in one run: ROUNDS rounds (default 3), each
# logging EVENTS events (default 2,000,000) on each side in turn. Prints
# every round, then the median and range of each figure, each DLL's ratios
# to Linux and the 64-bit DLL's to the 32-bit one. Every record must reach
# the file (checked with etabul-dump), else it fails.
# A benchmark, not a test: the figures are reported, never judged.
#   bench/flat_host/compare.sh [ROUNDS] [EVENTS]
# Builds: build/bench (Linux, the bench preset) and the flat host beside each
# release DLL in build/mingw-release and build/mingw64-release (the
# mingw-bench and mingw64-bench workflows, which share those folders with
# the release presets, so each DLL is built once).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3}
events=${2:-2000000}

cmake --preset bench >/dev/null
cmake --build build/bench --target etabul_flat_host ETabul etabul-dump >/dev/null
cmake --workflow --preset mingw-bench >/dev/null
cmake --workflow --preset mingw64-bench >/dev/null

dump=$PWD/build/bench/tools/dump/etabul-dump
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config/Orlenn/Common"
echo "MaxLogSize=4294967295" >"$scratch/config/Orlenn/Common/Settings.conf"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
code=bench$$

# run_side NAME COMMAND...: one run; appends "NAME rate p50 p99" to results.
results=$scratch/results
run_side() {
  local name=$1
  shift
  local out
  out=$("$@" | tr -d '\r')  # Wine's console ends lines with CR LF
  local folder
  folder=$(sed -n 's/^folder //p' <<<"$out")
  case $name in dll*) folder=$(winepath -u "$folder" 2>/dev/null) ;; esac
  local file
  file=$(ls "$folder"/4242_"$code"_*.log)
  local summary
  summary=$("$dump" --summary "$file")
  rm -f "$file"
  local written
  written=$(awk '$1 == "7" { print $2 }' <<<"$summary")
  if [ "$written" != "$events" ]; then
    echo "$name: $written of $events records in the file" >&2
    return 1
  fi
  local rate p50 p99
  rate=$(sed -n 's/^events_per_second //p' <<<"$out")
  p50=$(sed -n 's/^p50_ns //p' <<<"$out")
  p99=$(sed -n 's/^p99_ns //p' <<<"$out")
  printf '%-6s %10s events/s  p50 %6s ns  p99 %7s ns  records %s\n' "$name" "$rate" "$p50" "$p99" \
    "$written"
  echo "$name $rate $p50 $p99" >>"$results"
}

wineboot -i >/dev/null 2>&1 || true
for round in $(seq "$rounds"); do
  echo "--- round $round"
  run_side linux env XDG_DATA_HOME="$scratch/data" XDG_CONFIG_DIRS="$scratch/config" \
    build/bench/bench/etabul_flat_host "$PWD/build/bench/libETabul.so" "$events" "$code"
  (cd build/mingw-release/bin &&
    run_side dll32 wine etabul_flat_host.exe ETabul.dll "$events" "$code")
  (cd build/mingw64-release/bin &&
    run_side dll64 /usr/lib/wine/wine64 etabul_flat_host.exe ETabul.dll "$events" "$code")
done

echo "--- $rounds rounds of $events events: median [min, max]"
awk -v rounds="$rounds" '
  function sort(a, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) {
      t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
    }
  }
  { n[$1]++; rate[$1, n[$1]] = $2; p50[$1, n[$1]] = $3; p99[$1, n[$1]] = $4 }
  function figure(side, what, k,   v, i) {
    for (i = 1; i <= n[side]; ++i) v[i] = (what == "rate" ? rate[side, i] : what == "p50" ? \
      p50[side, i] : p99[side, i])
    sort(v, n[side])
    med[side, what] = v[int((n[side] + 1) / 2)]
    return sprintf("%s [%s, %s]", v[int((n[side] + 1) / 2)], v[1], v[n[side]])
  }
  END {
    for (s = 1; s <= 3; ++s) {
      side = s == 1 ? "linux" : s == 2 ? "dll32" : "dll64"
      printf "%-6s end to end %s events/s, caller p50 %s ns, p99 %s ns\n", side,
        figure(side, "rate"), figure(side, "p50"), figure(side, "p99")
    }
    for (s = 2; s <= 3; ++s) {
      side = s == 2 ? "dll32" : "dll64"
      printf "%s/linux: end to end %.2f (target >= 0.25), caller p99 %.1fx (target <= 10x)\n",
        side, med[side, "rate"] / med["linux", "rate"], med[side, "p99"] / med["linux", "p99"]
    }
    printf "dll64/dll32: end to end %.2f (target >= 1), caller p50 %.2fx, p99 %.2fx\n",
      med["dll64", "rate"] / med["dll32", "rate"], med["dll64", "p50"] / med["dll32", "p50"],
      med["dll64", "p99"] / med["dll32", "p99"]
  }' "$results"
