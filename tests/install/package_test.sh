#!/usr/bin/env bash
# The Debian package: built from the build tree with CPack (as scripts/package does), with
# no lintian error; unpacked into an empty root (dpkg-deb -x), where it plays the bundled
# tour with the source and build trees hidden; then installed into a throw-away dpkg root
# (dpkg --root) that holds only the packages it depends on, as this system has them, so
# that its dependencies must be met as stated, and purged from there, leaving nothing.
# Exit 77 (skipped) only when a Debian tool it needs is not there (scripts/setup installs
# them). Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 src=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps dpkg-query lintian; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool here (scripts/setup installs it)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The build tree is already built: CPack's own build step only checks that.
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { tail -n 40 "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$work/out/velmora_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"

lintian "$deb" >"$work/lintian.log" 2>&1 || true
! grep -q '^E: ' "$work/lintian.log" || fail "lintian errors: $(grep '^E: ' "$work/lintian.log")"

# The package says what it needs, found from the shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 liblog4cplus libpango libinih1 libssl3 libx11-6; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends has no $needed: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "control"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
for conf in /etc/xdg/autostart/velmora.desktop /etc/ufw/applications.d/velmora; do
  grep -qx "$conf" "$work/conffiles" || fail "$conf is not a conffile"
done

# Unpacked into an empty root: everything is where it belongs, and the tour plays.
R=$work/root
dpkg-deb -x "$deb" "$R"
for f in usr/bin/velmora-host usr/bin/velmora-phone usr/lib/velmora/libVelmora.so usr/lib/velmora/libDuiLib.so \
         usr/lib/velmora/libFarlinkKdeConnect.so \
         usr/share/velmora/res/layout/Velmora/VelmoraSMSDlg.xml usr/share/velmora/velmora-host.properties \
         usr/share/velmora/examples/tour.jsonl usr/share/man/man1/velmora-host.1.gz usr/share/man/man1/velmora-phone.1.gz \
         usr/lib/systemd/user/velmora.service etc/xdg/autostart/velmora.desktop \
         usr/lib/firewalld/services/velmora.xml etc/ufw/applications.d/velmora \
         usr/share/doc/velmora/copyright usr/share/doc/velmora/changelog.gz; do
  [ -e "$R/$f" ] || fail "the package has no /$f"
done
grep -qx "ExecStart=/usr/bin/velmora-host --live" "$R/usr/lib/systemd/user/velmora.service" || fail "the unit's ExecStart"
grep -q "exec /usr/bin/velmora-host --live" "$R/etc/xdg/autostart/velmora.desktop" || fail "the autostart entry's Exec"
[ "$(find "$R/usr/lib/velmora" -type f -perm /111 | wc -l)" -eq 0 ] || fail "executable libraries"
! file "$R/usr/bin/velmora-host" | grep -q "not stripped" || fail "velmora-host is not stripped"

mkdir -p "$work/elsewhere" "$work/empty"
hide="mount --bind '$work/empty' '$build' && mount --bind '$work/empty' '$src' && [ ! -e '$src/res' ] &&"
play=("$R/usr/bin/velmora-host" --script "$R/usr/share/velmora/examples/tour.jsonl" --report report.json --snapshots snaps)
if unshare -m true 2>/dev/null; then ns=(unshare -m); elif unshare -rm true 2>/dev/null; then ns=(unshare -rm); else ns=(); fi
if [ ${#ns[@]} -ne 0 ]; then
  (cd "$work/elsewhere" && "${ns[@]}" sh -c "$hide exec \"\$@\"" sh "${play[@]}" 2>stderr) ||
    { tail -n 30 "$work/elsewhere/stderr"; fail "the unpacked package did not play the tour"; }
else
  echo "note: no mount namespace here; the trees stay visible"
  (cd "$work/elsewhere" && "${play[@]}" 2>stderr) || { tail -n 30 "$work/elsewhere/stderr"; fail "the tour did not play"; }
fi
snapshots=$(grep -c '"snapshot"' "$R/usr/share/velmora/examples/tour.jsonl")
[ "$(ls "$work/elsewhere/snaps" | grep -c '\.png$')" -eq "$snapshots" ] || fail "not every snapshot was written"
python3 - "$work/elsewhere/report.json" <<'PY' || fail "the report"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["unloaded"] is True, "not unloaded"
assert r["windows"] and all(w["controls"] for w in r["windows"]), "a pop-up without its layout"
PY
[ "$(MANPATH="$R/usr/share/man" man -w velmora-host)" = "$R/usr/share/man/man1/velmora-host.1.gz" ] || fail "man -w"

# The unpacked package's host opens its KDE Connect module from /usr/lib/velmora there.
status=0
"$src/tests/install/kdeconnect_module_check.sh" "$R/usr/bin" "$R/usr/lib/velmora" "$work" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || fail "the KDE Connect module"

# A throw-away dpkg root that knows only the packages velmora depends on, as installed
# here: dpkg itself checks the dependencies, with no --force-depends.
D=$work/dpkgroot
admin=$D/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
: >"$admin/status"
for pkg in $(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' | grep -v '^$' | sort -u); do
  if dpkg-query -s "$pkg" >/dev/null 2>&1; then
    dpkg-query -s "$pkg" | grep -v '^Conffiles:\|^ /' >>"$admin/status"
    echo >>"$admin/status"
    name=$(dpkg-query -W -f '${binary:Package}' "$pkg")
    : >"$admin/info/$name.list"
    : >"$admin/info/$name.md5sums"
  fi
done
# The maintainer scripts CPack writes run ldconfig; here they must not touch this system's.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ldconfig"
chmod +x "$work/bin/ldconfig"
force=(--force-script-chrootless)
[ "$(id -u)" -eq 0 ] || force+=(--force-not-root)
dpkgr() { PATH="$work/bin:$PATH" dpkg --root="$D" "${force[@]}" --log=/dev/null "$@"; }
dpkgr -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i into the throw-away root"; }
[ "$(dpkg-query --admindir="$admin" -W -f '${Status}' velmora)" = "install ok installed" ] || fail "not installed"
[ -x "$D/usr/bin/velmora-host" ] && [ -f "$D/etc/xdg/autostart/velmora.desktop" ] || fail "installed files"
audit=$(dpkgr --audit 2>&1) || true
[ -z "$audit" ] || fail "dpkg --audit: $audit"
"$D/usr/bin/velmora-host" --version | grep -qx "velmora-host $version" || fail "the installed velmora-host"
dpkgr --purge velmora >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
[ "$(dpkg-query --admindir="$admin" -W -f '${Status}' velmora 2>/dev/null || true)" != "install ok installed" ] || fail "still installed"
left=$(cd "$D" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
         -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "purging left: $left"
echo "package $(basename "$deb"): no lintian error, plays the tour unpacked, installs and purges cleanly"
