# Shared by the scripts in this folder (sourced, not run).

# The parallelism of builds and test runs: VELMORA_JOBS, else the processor count, at most
# 8 on a shared machine. Exits on a value that is not a positive whole number.
velmora_jobs() {
  local jobs=${VELMORA_JOBS:-}
  if [ -z "$jobs" ]; then
    jobs=$(nproc)
    [ "$jobs" -gt 8 ] && jobs=8
  elif ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): VELMORA_JOBS must be a positive whole number, not \"$jobs\"" >&2
    exit 2
  fi
  echo "$jobs"
}

# Prints the comment block at the top of the calling script (after the #! line), without
# the leading "# ", as its --help.
velmora_help() {
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$0"
}

# An argument the script does not take: named on stderr with a pointer to --help, exit 2.
velmora_reject() {
  echo "$(basename "$0"): unknown argument \"$1\" (see $(basename "$0") --help)" >&2
  exit 2
}

# velmora_progress LABEL LOG COMMAND...: runs COMMAND with its whole output in LOG and shows
# its progress on one line per tenth: the build tool's "[ 42%]" lines, ctest's "12/300 Test"
# lines. Answers COMMAND's status.
velmora_progress() {
  local label=$1 log=$2
  shift 2
  "$@" 2>&1 | tee "$log" | awk -v label="$label" '
    function show(p, what) {
      step = int(p / 10) * 10
      if (step > last) { last = step; printf "  %s: %3d%%%s\n", label, step, what; fflush() }
    }
    BEGIN { last = -1 }
    match($0, /^\[ *[0-9]+%\]/) { p = substr($0, 2, RLENGTH - 3) + 0; show(p, "  " substr($0, RLENGTH + 2)) ; next }
    match($0, /^ *[0-9]+\/[0-9]+ Test/) { split($1, n, "/"); if (n[2] > 0) show(100 * n[1] / n[2], "  (" $1 " tests)") }'
  return "${PIPESTATUS[0]}"
}
