#!/usr/bin/env bash
# What starts the live host at login, as installed (cmake --install into a temporary
# prefix): the systemd user unit passes systemd-analyze verify with nothing said, the XDG
# autostart entry passes desktop-file-validate, and the entry's command starts the host
# only where velmora.service is not running; the firewall files name the KDE Connect port.
# Exit 77 (skipped) only when systemd-analyze is not there (scripts/setup installs it).
# Usage: session_files_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze here (scripts/setup installs systemd)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-session-XXXXXX")
trap 'rm -rf "$work"' EXIT
P=$work/prefix
cmake --install "$build" --prefix "$P" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
unit=$P/share/systemd/user/velmora.service
entry=$P/etc/xdg/autostart/velmora.desktop
for f in "$unit" "$entry" "$P/lib/firewalld/services/velmora.xml" "$P/etc/ufw/applications.d/velmora"; do
  [ -f "$f" ] || fail "not installed: $f"
done

# The unit: verified as a user unit (its ExecStart and its manual page must be there).
mkdir -m 0700 "$work/run"
verify() { XDG_RUNTIME_DIR=$work/run MANPATH=$P/share/man systemd-analyze verify --user "$1" 2>&1; }
said=$(verify "$unit") || fail "systemd-analyze verify failed: $said"
[ -z "$said" ] || fail "systemd-analyze verify said: $said"
grep -qx "ExecStart=$P/bin/velmora-host --live" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
for line in PartOf=graphical-session.target Restart=on-failure WantedBy=graphical-session.target \
            "RestartPreventExitStatus=2 3" SuccessExitStatus=3; do
  grep -qx "$line" "$unit" || fail "the unit has no $line"
done
# The check is not blind here: a mistake in a copy is reported.
sed 's/^Restart=on-failure/Restart=sometimes/' "$unit" >"$work/broken.service"
[ -n "$(verify "$work/broken.service" || true)" ] || fail "systemd-analyze verify did not see a broken unit"

# The autostart entry.
if command -v desktop-file-validate >/dev/null; then
  said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $said"
  [ -z "$said" ] || fail "desktop-file-validate said: $said"
else
  echo "note: no desktop-file-validate here; the entry is not validated"
fi
grep -qx "X-GNOME-HiddenUnderSystemd=true" "$entry" || fail "the entry is not hidden under systemd"
grep -qx "TryExec=$P/bin/velmora-host" "$entry" || fail "TryExec"
# Its command, run with a systemctl that says the unit runs, one that says it does not, and
# none: the host starts only in the last two. A settings file with a bad line makes a host
# that starts say so and end at once.
mapfile -t exec < <(sed -n 's/^Exec=//p' "$entry" | python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.stdin.read())))')
[ "${exec[0]}" = sh ] && [ "${exec[1]}" = -c ] || fail "Exec is not sh -c: ${exec[*]}"
mkdir -p "$work/config/velmora" "$work/active" "$work/inactive" "$work/none"
echo "colour = red" >"$work/config/velmora/velmora.conf"
printf '#!/bin/sh\nexit 0\n' >"$work/active/systemctl"
printf '#!/bin/sh\nexit 3\n' >"$work/inactive/systemctl"
chmod +x "$work/active/systemctl" "$work/inactive/systemctl"
ln -s "$(command -v sh)" "$work/none/sh"
run_entry() {
  (cd "$work" && env -i PATH="$1" HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
     XDG_RUNTIME_DIR="$work/run" "$(command -v sh)" -c "${exec[2]}" 2>&1)
}
out=$(run_entry "$work/active:/usr/bin:/bin") || fail "with the unit running the entry failed: $out"
[ -z "$out" ] || fail "with the unit running the entry started something: $out"
for path in "$work/inactive:/usr/bin:/bin" "$work/none"; do
  status=0
  out=$(run_entry "$path") || status=$?
  [ $status -eq 2 ] && [[ "$out" == *"velmora.conf:1: error: unknown setting \"colour\""* ]] ||
    fail "with PATH $path the entry did not start the host (status $status): $out"
done

# The firewall files: the KDE Connect port, TCP and UDP.
python3 - "$P/lib/firewalld/services/velmora.xml" "$P/etc/ufw/applications.d/velmora" <<'PY' || fail "the firewall files"
import configparser, sys, xml.etree.ElementTree as ET
ports = {(p.get("protocol"), p.get("port")) for p in ET.parse(sys.argv[1]).getroot().findall("port")}
assert ports == {("tcp", "1716"), ("udp", "1716")}, ports
ufw = configparser.ConfigParser()
ufw.read(sys.argv[2])
assert ufw["Velmora"]["ports"] == "1716", dict(ufw["Velmora"])
assert ufw["Velmora"]["title"] and ufw["Velmora"]["description"]
PY
echo "the unit verifies, the autostart entry validates and defers to the unit, the firewall files name 1716"
