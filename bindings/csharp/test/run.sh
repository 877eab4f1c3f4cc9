#!/usr/bin/env bash
# Compiles ETabul.cs with the check program (Mono's mcs), runs it against a
# built library and reads the files it wrote back with etabul-dump:
#   bindings/csharp/test/run.sh BUILD_DIR
# BUILD_DIR holds libETabul.so and tools/dump/etabul-dump (build/test).
# Mono finds DllImport("ETabul") as libETabul.so on the loader's path, the
# way a host finds the library (LD_LIBRARY_PATH here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mcs -warnaserror -out:"$work/SessionCheck.exe" "$here/../ETabul.cs" "$here/SessionCheck.cs"
mkdir "$work/data" "$work/config"
XDG_DATA_HOME="$work/data" XDG_CONFIG_DIRS="$work/config" LD_LIBRARY_PATH="$build" \
  mono "$work/SessionCheck.exe" "$work/landed.txt"

dump="$build/tools/dump/etabul-dump"
"$dump" --verify "$work/data/Orlenn/Log"
"$dump" --json "$work/data/Orlenn/Log" | python3 "$here/check_records.py" "$work/landed.txt"
