#!/usr/bin/env bash
# The project's scripts: each answers --help, refuses an argument it does not know and a
# VELMORA_JOBS that is not a count, all before it installs or builds anything.
# Usage: scripts_test.sh SOURCE_DIR
set -uo pipefail
scripts=$1/scripts
fail() { echo "FAIL: $*" >&2; exit 1; }
for s in setup demo test bench fuzz package; do
  out=$("$scripts/$s" --help 2>&1); rc=$?
  [ $rc -eq 0 ] || fail "$s --help exit $rc"
  [ "$(printf '%s\n' "$out" | wc -l)" -ge 2 ] || fail "$s --help says too little: $out"
  printf '%s\n' "$out" | grep -q '^#' && fail "$s --help shows comment marks: $out"
  out=$("$scripts/$s" --bogus 2>&1); rc=$?
  [ $rc -eq 2 ] || fail "$s --bogus exit $rc"
  [ "$out" = "$s: unknown argument \"--bogus\" (see $s --help)" ] || fail "$s --bogus said: $out"
done
for s in demo test bench fuzz package; do
  out=$(VELMORA_JOBS=many "$scripts/$s" 2>&1); rc=$?
  [ $rc -eq 2 ] || fail "$s with VELMORA_JOBS=many exit $rc"
  printf '%s\n' "$out" | grep -q 'VELMORA_JOBS must be a positive whole number, not "many"' || fail "$s said: $out"
done
out=$(VELMORA_PASSES="plain loud" "$scripts/test" 2>&1); rc=$?
[ $rc -eq 2 ] && printf '%s\n' "$out" | grep -q 'unknown pass "loud"' || fail "test with an unknown pass: $rc $out"
out=$("$scripts/fuzz" 10 20 2>&1); rc=$?
[ $rc -eq 2 ] || fail "fuzz with two durations: exit $rc"
echo "scripts answer --help and refuse what they do not know"
