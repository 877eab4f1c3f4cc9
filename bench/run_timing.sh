# Timing for the benchmark scripts: source this file with $work set to a
# scratch folder, then
#   seconds COMMAND...   prints the wall time of one run, appends its peak
#                        RSS (KiB) to $work/rss; its output is dropped
#   ... | stats          prints the median and range of the numbers on stdin
stats() { sort -n | awk '{v[NR]=$1} END {printf "median %.2f s (range %.2f-%.2f s)", v[int((NR+1)/2)], v[1], v[NR]}'; }

seconds() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err"; return 1; }
  cut -d' ' -f2 "$work/time" >>"$work/rss"
  cut -d' ' -f1 "$work/time"
}
