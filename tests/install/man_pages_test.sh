#!/usr/bin/env bash
# The installed man pages name every option and every command the programs' --help names:
# installs the build tree into a temporary prefix and, for each usage, looks for each
# --option it mentions in the page's text and for each command of its commands block as
# an entry of the page. Usage: man_pages_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; failed=1; }
failed=0

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
P=$work/prefix
# A sanitizer build's programs: no leak report for a --help.
export ASAN_OPTIONS=detect_leaks=0

# The page's roff as plain text: "\-" is "-", font changes and "\&" dropped.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' "$1"; }

check() {
  local page=$1; shift
  local text help
  text=$(plain "$P/share/man/man1/$page.1")
  help=$("$P/bin/$1" "${@:2}") || { fail "$* exited $?"; return; }
  # Every option the usage mentions, anywhere in it.
  for option in $(grep -oE -- '--[a-z][a-z-]*[a-z]' <<<"$help" | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$page(1) lacks $option (from: $*)"
  done
  # Every command: the first word of each entry of the commands block is an entry (.TP) of
  # the page.
  local entries
  entries=$(awk 'after_tp { print $1; after_tp = 0 } /^\.TP/ { after_tp = 1 }' <<<"$text" | sort -u)
  for verb in $(awk '/^commands.*:$/ { on = 1; next } on && /^  [^ ]/ { print $1; next } on && !/^   / { on = 0 }' \
                <<<"$help" | sort -u); do
    grep -qxF -- "$verb" <<<"$entries" || fail "$page(1) has no entry for the command $verb (from: $*)"
  done
}

check velmora-host velmora-host --help
check velmora-host velmora-host --live --help
check velmora-host velmora-host ctl --help
check velmora-phone velmora-phone --help
check velmora-phone velmora-phone notify --help
check velmora-phone velmora-phone remove --help
check velmora-phone velmora-phone --kdeconnect --help

# The check itself finds a missing option: a page without --kdeconnect-port fails it.
sed -i 's/kdeconnect\\-port/kdeconnect\\-prt/' "$P/share/man/man1/velmora-host.1"
before=$failed
check velmora-host velmora-host --live --help 2>"$work/expected" || true
[ "$failed" -ne "$before" ] && grep -q "lacks --kdeconnect-port" "$work/expected" ||
  { echo "FAIL: a page without --kdeconnect-port passed" >&2; exit 1; }
failed=$before

[ "$failed" -eq 0 ] || exit 1
echo "the installed pages name every option and command of --help"
