#!/usr/bin/env bash
# The KDE Connect transport is a module (libFarlinkKdeConnect.so) that the SDK opens from its
# own folder only when --kdeconnect asks for it. With an installed or unpacked tree's host:
# started live with KDE Connect, in a network namespace of its own (only the loopback
# interface, down: nothing can leave), it opens the module and answers ctl devices; without
# --kdeconnect it never maps the module nor OpenSSL; with the module gone it stops with
# exit 1 and names the file it could not open. Exit 77 when no network namespace can be
# made here. Usage: kdeconnect_module_check.sh BIN_DIR LIB_DIR WORK_DIR
set -euo pipefail
bin=$1 lib=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
module=$lib/libFarlinkKdeConnect.so
[ -f "$module" ] || fail "no $module"
module=$(realpath "$module")
if unshare -n true 2>/dev/null; then net=(unshare -n); elif unshare -rn true 2>/dev/null; then net=(unshare -rn); else
  echo "skipped: no network namespace here"; exit 77
fi
mkdir -p "$work/kde-home"
export HOME=$work/kde-home XDG_CONFIG_HOME=$work/kde-home/config XDG_STATE_HOME=$work/kde-home/state

# Runs the host live in LIVE with the given options, asks ctl devices once it is up, then
# quits it; prints what ctl said, then the host's exit status, then its output.
cat >"$work/kde-run.sh" <<'SH'
host=$1 live=$2; shift 2
"$host" --live "$live" --desktop model --console-level ERROR "$@" >"$live.out" 2>&1 &
pid=$!
up=
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  if "$host" ctl "$live" phones >/dev/null 2>&1; then up=1; break; fi
  sleep 0.05
done
answer=
if [ -n "$up" ]; then
  answer=$("$host" ctl "$live" devices 2>&1 || true)
  maps=$(cat "/proc/$pid/maps" 2>/dev/null || true)
  "$host" ctl "$live" quit >/dev/null 2>&1 || true
fi
wait "$pid" && status=0 || status=$?
printf '%s\n---maps\n%s\n---status %s\n' "$answer" "${maps:-}" "$status"
cat "$live.out"
SH

run() { "${net[@]}" bash "$work/kde-run.sh" "$bin/velmora-host" "$@"; }

out=$(run "$work/kde-live1" --kdeconnect)
grep -qx "devices: 0" <<<"$out" || fail "the host with --kdeconnect did not answer devices: $out"
grep -qF "$module" <<<"$out" || fail "$module is not mapped with --kdeconnect"
grep -qx -- "---status 0" <<<"$out" || fail "the host with --kdeconnect did not end cleanly: $out"

out=$(run "$work/kde-live2")
grep -q "KDE Connect is not on" <<<"$out" || fail "without --kdeconnect, devices: $out"
! grep -q "libFarlinkKdeConnect.so\|libssl\|libcrypto" <<<"$out" || fail "without --kdeconnect the module or OpenSSL is mapped"

mv "$module" "$work/module.so"
out=$(run "$work/kde-live3" --kdeconnect)
mv "$work/module.so" "$module"
grep -qx -- "---status 1" <<<"$out" || fail "without its module the host did not stop with 1: $out"
grep -q "^velmora-host: KDE Connect: cannot load its module $module: " <<<"$out" ||
  fail "the missing module is not named: $out"
echo "KDE Connect module: opened from $lib with --kdeconnect only; its absence named"
