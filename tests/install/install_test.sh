#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, copies the installed tree to another
# place (removing the first), and plays the bundled tour with the installed velmora-host
# from an unrelated folder, with the source and build trees hidden behind empty folders
# (a private mount namespace) so that nothing can be read from them. Then checks what a
# broken installation says. Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 src=$2 version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
cp -a "$work/prefix" "$work/moved"
rm -rf "$work/prefix"
P=$work/moved

for f in bin/velmora-host bin/velmora-phone lib/velmora/libVelmora.so lib/velmora/libTarnPluginsManager.so \
         lib/velmora/libDuiLib.so lib/velmora/libFarlinkKdeConnect.so share/velmora/res/layout/Velmora/VelmoraSMSDlg.xml \
         share/velmora/velmora-host.properties share/velmora/examples/tour.jsonl \
         share/man/man1/velmora-host.1 share/man/man1/velmora-phone.1; do
  [ -e "$P/$f" ] || fail "the installed tree has no $f"
done
[ -z "$(ls "$P/lib/velmora" | grep -v '\.so$')" ] || fail "lib/velmora holds more than libraries"

# Every installed program and library finds its libraries relative to itself only.
for f in "$P"/bin/* "$P"/lib/velmora/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  [ -n "$runpath" ] || fail "$f has no RUNPATH"
  IFS=: read -ra parts <<<"$runpath"
  for part in "${parts[@]}"; do
    [[ "$part" == '$ORIGIN'* ]] || fail "$f has the RUNPATH entry $part"
  done
done

[ "$("$P/bin/velmora-host" --version)" = "velmora-host $version" ] || fail "velmora-host --version"
[ "$("$P/bin/velmora-phone" --version)" = "velmora-phone $version" ] || fail "velmora-phone --version"
[ "$(MANPATH="$P/share/man" man -w velmora-host)" = "$P/share/man/man1/velmora-host.1" ] || fail "man -w velmora-host"
MANPATH="$P/share/man" man -P cat velmora-phone 2>/dev/null | grep -q "phone simulator" || fail "man velmora-phone"

mkdir -p "$work/elsewhere" "$work/empty" "$work/supp"
# A sanitizer pass names its suppression files in the source tree, which is about to be
# hidden: the run reads copies.
cp "$src"/scripts/*.supp "$work/supp/" 2>/dev/null || true
for var in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
  if [ -n "${!var:-}" ]; then
    export "$var=${!var//$src\/scripts\//$work/supp/}"
  fi
done
tour=$P/share/velmora/examples/tour.jsonl
play=("$P/bin/velmora-host" --script "$tour" --report report.json --snapshots snaps)
# Both trees hidden: the build tree first, it may lie inside the source tree.
hide="mount --bind '$work/empty' '$build' && mount --bind '$work/empty' '$src' && [ ! -e '$src/res' ] &&"
if unshare -m true 2>/dev/null; then ns=(unshare -m); elif unshare -rm true 2>/dev/null; then ns=(unshare -rm); else ns=(); fi
if [ ${#ns[@]} -ne 0 ]; then
  (cd "$work/elsewhere" && "${ns[@]}" sh -c "$hide exec \"\$@\"" sh "${play[@]}" 2>stderr) ||
    { tail -n 30 "$work/elsewhere/stderr"; fail "the tour did not play with the trees hidden"; }
else
  echo "note: no mount namespace here; the trees stay visible"
  (cd "$work/elsewhere" && "${play[@]}" 2>stderr) || { tail -n 30 "$work/elsewhere/stderr"; fail "the tour did not play"; }
fi
! grep -q "cannot load layout" "$work/elsewhere/stderr" || fail "a layout was missing: $(grep 'cannot load layout' "$work/elsewhere/stderr" | head -n 1)"
snapshots=$(grep -c '"snapshot"' "$tour")
[ "$(ls "$work/elsewhere/snaps" | grep -c '\.png$')" -eq "$snapshots" ] || fail "not every snapshot was written"
python3 - "$work/elsewhere/report.json" <<'PY' || fail "the report"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["unloaded"] is True, "not unloaded"
assert r["windows"], "no pop-up"
# A pop-up whose layout was not found has no controls.
assert all(w["controls"] for w in r["windows"]), "a pop-up without controls"
PY

# The KDE Connect module, opened from the moved tree only when asked for.
status=0
"$src/tests/install/kdeconnect_module_check.sh" "$P/bin" "$P/lib/velmora" "$work" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || fail "the KDE Connect module"

# A broken installation names what it looked for and fails.
sms=$P/share/velmora/res/layout/Velmora/VelmoraSMSDlg.xml
mv "$sms" "$work/sms.xml"
set +e
(cd "$work/elsewhere" && "$P/bin/velmora-host" --script "$tour" --report r2.json >/dev/null 2>stderr2)
status=$?
set -e
[ $status -eq 1 ] || fail "a missing layout gave exit $status, not 1"
grep -q "velmora-host: error: cannot load layout $sms: no such file" "$work/elsewhere/stderr2" || fail "the missing layout is not named"
rm -rf "$P/share/velmora/res"
set +e
(cd "$work/elsewhere" && "$P/bin/velmora-host" --script "$tour" >/dev/null 2>stderr3)
status=$?
set -e
[ $status -eq 1 ] || fail "a missing layout folder gave exit $status, not 1"
grep -qx "velmora-host: cannot find the pop-up layouts: no folder $P/share/velmora/res/layout/Velmora" "$work/elsewhere/stderr3" ||
  fail "the missing layout folder is not named: $(cat "$work/elsewhere/stderr3")"
echo "installed tree plays the tour from $work/elsewhere"
