#!/usr/bin/env bash
# Checks the dynamic symbols of the shared library: the public interface is
# exported in full, and nothing else is (no internal class, digest or helper).
#   check_exports.sh LIBRARY
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
failed=0
fail() {
  echo "check_exports: $*" >&2
  failed=1
}

# Every flat function, under its plain C name.
for fn in Init Exit Flush Reset ResetDB Log LogArgs LogDictionnary LogDateArgs \
  LogDateDictionnary LogDurationsArgs LogDurationsDictionnary IncCounterArgs \
  IncCounterDictionnary IncCounterValueArgs IncCounterValueDictionnary Assert AssertFile \
  AllocSnapshot SetSnapshotValue FreeSnapshot AllocDictionnary SetValue FreeDictionnary GetVersion; do
  grep -qx "TBL_$fn" <<<"$symbols" || fail "missing TBL_$fn"
done

# Every exported class has its members exported.
classes="ETabul ETabulDate ETabulTimeSpan ETabulTimeSpanSet ETabulDictionnary ETabulUnknown
  ETabulSnapshot ETabulSnapCounter ETabulSnapshotThread"
for class in $classes; do
  grep -q "^$class::" <<<"$symbols" || fail "no member of $class"
done

# Hosts derive from and cast to the reference-counted classes: their virtual
# tables and type information must be there.
for class in ETabulUnknown ETabulSnapshot ETabulSnapCounter ETabulSnapshotThread; do
  for what in "vtable for" "typeinfo for" "typeinfo name for"; do
    grep -qx "$what $class" <<<"$symbols" || fail "missing $what $class"
  done
done
for class in ITabulUnknown ITabulSnapCounter; do
  grep -qx "typeinfo for $class" <<<"$symbols" || fail "missing typeinfo for $class"
done

# Nothing internal. Only the names count: a public member may take an
# internal type as a parameter (the snapshot's constructor takes its slot).
names=$(sed 's/(.*//' <<<"$symbols")
internal=$(grep -E 'CTabul|WriteJob|MD5|Md5|Crc32|BuildFileName|etabul::' <<<"$names" || true)
[ -z "$internal" ] || fail "internal symbols exported:"$'\n'"$internal"

# And nothing else beyond the public names: the classes, the flat functions,
# the linker's own markers, weak instantiations of the standard library, and
# what a sanitizer build adds.
public='ITabulUnknown|ITabulSnapCounter|ETabul|ETabulDate|ETabulTimeSpan|ETabulTimeSpanSet|ETabulDictionnary|ETabulUnknown|ETabulSnapshot|ETabulSnapCounter|ETabulSnapshotThread'
allowed="^(TBL_[A-Za-z]+"
allowed+="|((vtable|typeinfo|typeinfo name|VTT) for |construction vtable for .*-in-|(non-)?virtual thunk to )?($public)(::.*)?"
allowed+="|_init|_fini|_edata|_end|__bss_start"
allowed+="|(.* )?(std::|__gnu_cxx::).*"
allowed+="|__(asan|odr_asan|tsan|ubsan|sanitizer|lsan)[_.].*)$"
other=$(grep -Ev "$allowed" <<<"$symbols" || true)
[ -z "$other" ] || fail "unexpected symbols exported:"$'\n'"$other"

if [ $failed -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "check_exports: $(wc -l <<<"$symbols") symbols, all public"
