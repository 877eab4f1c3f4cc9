# Whether etabul-dump was built with a loader's library: source this file,
# then
#   skip_unless_built DUMP LIBRARY PACKAGE
# exits 77 (the test is skipped) when DUMP's help says "this build has no
# LIBRARY". The help is read whole first: grep -q on a pipe stops reading at
# its first match, and under pipefail the writer's SIGPIPE would count as a
# failed check.
skip_unless_built() {
  local help
  help=$("$1" --help)
  if grep -q "this build has no $2" <<<"$help"; then
    echo "SKIPPED: etabul-dump was built without $2 ($3; .ci/run installs it)"
    exit 77
  fi
}
