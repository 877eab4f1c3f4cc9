#!/usr/bin/env bash
# Installs the package into a fresh virtual environment, offline, as the
# package's README says, then checks it against a built library:
#   python/tests/run.sh BUILD_DIR
# BUILD_DIR holds libETabul.so.1 and tools/dump/etabul-dump (build/test).
# The example's session must verify with etabul-dump, then the suite runs
# against the installed package (not the source tree).
set -euo pipefail
package=$(cd "$(dirname "$0")/.." && pwd)
examples=$(cd "$package/../examples/python" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
# Debian's interpreter: its venv sees python3-setuptools, python3-wheel and
# python3-pytest through --system-site-packages.
python=${PYTHON:-/usr/bin/python3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so the in-tree build leaves nothing in the source folder.
cp -r "$package" "$work/package"
rm -rf "$work/package/build" "$work/package"/src/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/package"

export ETABUL_LIBRARY="$build/libETabul.so.1"
export PATH="$build/tools/dump:$PATH"
mkdir "$work/data" "$work/config"
(cd "$work" && XDG_DATA_HOME="$work/data" XDG_CONFIG_DIRS="$work/config" \
  "$work/venv/bin/python" "$examples/session.py")
etabul-dump --verify "$work/data/Orlenn/Log"
# The package is typed throughout, and installed with its py.typed: mypy
# checks its source, then the example against the installed package.
(cd "$work" && mypy --strict --no-incremental "$package/src/etabul" &&
  mypy --strict --no-incremental --python-executable "$work/venv/bin/python" \
    "$examples/session.py")

cd "$work"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$package/tests"
