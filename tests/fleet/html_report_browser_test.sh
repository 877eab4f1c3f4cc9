#!/usr/bin/env bash
# The HTML report in a real browser: Debian's chromium renders the report of
# a generated fleet headless. Every chart must be there with data points, and
# record texts made to look like markup must show as text. The screenshots
# stay in OUTDIR (a CI artefact).
#
# Usage: html_report_browser_test.sh ETABUL_DUMP FLEET_MAKER OUTDIR
set -euo pipefail
dump=$1 maker=$2 outdir=$3

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIPPED: chromium is not installed (.ci/run installs it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$outdir"

# Renders page $1: the DOM after parsing into $2, a screenshot into $3.
render() {
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars
    --user-data-dir="$(mktemp -d "$work/profile.XXXXXX")")
  # The sandbox needs user namespaces that root in a container lacks.
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  timeout 120 "$browser" "${flags[@]}" --dump-dom "file://$1" >"$2" 2>"$work/browser.log" ||
    { cat "$work/browser.log"; return 1; }
  timeout 120 "$browser" "${flags[@]}" --window-size=1280,3200 --screenshot="$3" "file://$1" \
    >>"$work/browser.log" 2>&1 || { cat "$work/browser.log"; return 1; }
  [ -s "$3" ] || { echo "no screenshot $3"; return 1; }
}

failures=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Charts with data points: the charts of section $2 in DOM file $1 have
# marks, as many as they say (a section may hold a chart per scale).
has_marks() {
  local line marks said
  line=$(grep -o "<section id=\"$2\">.*</section>" "$1" | head -1)
  line=${line%%</section>*}
  marks=$(grep -o 'class="mark"' <<<"$line" | wc -l)
  said=$(grep -o 'data-marks="[0-9]*"' <<<"$line" | awk -F'"' '{ n += $2 } END { print n + 0 }')
  [ "$marks" -gt 0 ] && [ "$marks" = "$said" ]
}

# A fleet of three machines over 40 days, one of them logging hostile texts.
"$maker" "$work/fleet" 3 40 30 hostile
"$dump" --html "$work/fleet.html" "$work"/fleet/machine-*/Orlenn/Log
render "$work/fleet.html" "$work/fleet.dom" "$outdir/fleet-report.png"
cp "$work/fleet.html" "$outdir/fleet-report.html"

for section in sessions lengths events counters snapshots; do
  check "chart $section has data points" has_marks "$work/fleet.dom" "$section"
done
check "five charts or more (snapshots: one per scale)" \
  test "$(grep -o '<svg class="chart"' "$work/fleet.dom" | wc -l)" -ge 5
check "tables of events, counters, errors, snapshot values, versions and machines" \
  test "$(grep -o '<table>' "$work/fleet.dom" | wc -l)" = 6
check "a row per machine" test "$(grep -o '<section id="machines">.*</section>' "$work/fleet.dom" |
  grep -o '<tr><td class="t">' | wc -l)" = 3
check "no script element in the page" bash -c "! grep -qi '<script' '$work/fleet.dom'"
check "no element made from a record text" bash -c "! grep -q '<b>bold</b>' '$work/fleet.dom'"
check "hostile texts shown as text" \
  test "$(grep -o '&lt;script&gt;alert("x")&lt;/script&gt;&lt;/svg&gt;&lt;b&gt;bold' \
    "$work/fleet.dom" | wc -l)" -ge 3
check "every svg closed where it was opened" \
  test "$(grep -o '<svg' "$work/fleet.dom" | wc -l)" = "$(grep -o '</svg>' "$work/fleet.dom" | wc -l)"
check "machines, files and records in the header" grep -q '<b>3</b>machines' "$work/fleet.dom"
check "grouped numbers" grep -Eq '<b>[0-9]{1,3},[0-9]{3}</b>records' "$work/fleet.dom"

# One machine, one day: still every chart, one bar.
"$maker" "$work/day" 1 1 10
"$dump" --html "$work/day.html" "$work"/day/machine-00/Orlenn/Log
render "$work/day.html" "$work/day.dom" "$outdir/one-day-report.png"
for section in sessions lengths events counters snapshots; do
  check "one day: chart $section has data points" has_marks "$work/day.dom" "$section"
done

echo "screenshots: $outdir/fleet-report.png $outdir/one-day-report.png"
if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
