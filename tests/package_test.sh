#!/usr/bin/env bash
# Builds the Debian package from the release preset, installs it on this
# machine with apt, builds the consumer against the installed files with
# CMake and pkg-config, and removes and purges it again, checking that no
# file stays. With ssh_watch in the package it also bans an address through
# the installed library into ssh_watch's ban list: removal must say the
# rule stays, and purging must lift it.
#
# The firewall is touched, so the whole run is inside scripts/sandbox; the
# package itself goes to the host's /usr and is always purged at the end.
#
#   tests/package_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
package=fendrix
state=/var/lib/ssh_watch

skip() {
  echo "package: $*" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
fail() { echo "package: $*" >&2; exit 1; }

if [ -z "${FENDRIX_SANDBOX:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root to install a Debian package"
  command -v apt-get >/dev/null || skip "needs apt-get"
  exec "$source/scripts/sandbox" --or-skip "$0" "$@"
fi

# dpkg's status of the package: "install ok installed", "deinstall ok
# config-files" once removed, "unknown ok not-installed" or nothing once purged.
status() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true; }
installed() { [[ $(status) == *" installed" ]]; }
known() { [[ -n $(status) && $(status) != *not-installed ]]; }
# One run of this test at a time on the machine, also from other clones: a
# lock on dpkg's directory (dpkg and apt lock files inside it, not it).
exec 8</var/lib/dpkg
flock -w 900 8 || fail "another run of this test holds /var/lib/dpkg for too long"
# Not ours to remove: a package installed before this test, or a state
# directory of some other ssh_watch.
known && skip "package $package is already on this machine; purge it first"
[ ! -e "$state" ] || skip "$state exists and is not this test's; move it away first"

work=$(mktemp -d)
cleanup() {
  if known; then apt_get purge "$package" >/dev/null 2>&1 || dpkg --purge "$package" >/dev/null; fi
  rm -rf "$work" "$state"
}
trap cleanup EXIT
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "failed: $*"; }; }
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$@"
}
jobs=$(nproc)
((jobs > 6)) && jobs=6

cd "$source"
quiet cmake --preset release -B "$work/build"
quiet cmake --build "$work/build" -j "$jobs"
(cd "$work/build" && quiet cpack -G DEB)
deb=$(ls "$work"/build/"$package"_*.deb)
echo "package: built ${deb##*/}"
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | grep -v '/$' >"$work/files"
for file in /usr/include/velkor/fendrix.h /usr/include/velkor/version.h /usr/lib/libfendrix.a \
  /usr/lib/pkgconfig/fendrix.pc /usr/lib/cmake/fendrix/fendrix-config.cmake; do
  grep -q -x "$file" "$work/files" || fail "the package lacks $file"
done
with_tool=false
grep -q -x /usr/bin/ssh_watch "$work/files" && with_tool=true

apt_get install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
installed || fail "dpkg does not list $package as installed"
echo "package: installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"

# The consumer, as a user builds it against the installed package.
quiet cmake -S "$source/tests/consumer" -B "$work/consumer"
quiet cmake --build "$work/consumer"
echo "package: find_package: $("$work/consumer/consumer" "$work")"
version=$(pkg-config --modversion fendrix)
# shellcheck disable=SC2046
quiet c++ -std=c++17 -DEXPECTED_VERSION="\"$version\"" "$source/tests/consumer/main.cpp" \
  -o "$work/pc-consumer" $(pkg-config --cflags --libs --static fendrix)
echo "package: pkg-config: $("$work/pc-consumer" "$work")"

address=203.0.113.77
deny_rule() { ufw status | grep -q -E "DENY( IN)? +$address( |$)"; }
if $with_tool; then
  /usr/bin/ssh_watch --help >/dev/null || fail "ssh_watch --help failed"
  # A ban in ssh_watch's ban list, made through the installed library.
  cat >"$work/ban.cpp" <<'CPP'
#include <velkor/fendrix.h>
int main(int, char** argv) {
  velkor::fendrix manager(60, 10, 5, argv[1]);
  return manager.ban(argv[2]) ? 0 : 1;
}
CPP
  # shellcheck disable=SC2046
  quiet c++ -std=c++17 "$work/ban.cpp" -o "$work/ban" $(pkg-config --cflags --libs --static fendrix)
  mkdir -m 0700 "$state"
  "$work/ban" "$state/bans.db" "$address" || fail "the installed library did not ban $address"
  deny_rule || fail "no deny rule for $address after its ban"
  /usr/bin/ssh_watch --list | grep -q "^$address"$'\t' || fail "ssh_watch --list does not name $address"
fi

apt_get remove "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
grep '^ssh_watch:' "$work/remove.log" | sed 's/^/package: remove said: /' || true
if $with_tool; then
  grep -q "stay in the firewall" "$work/remove.log" || fail "removal did not say what becomes of the rules"
  deny_rule || fail "removal lifted the ban of $address; only purging may"
fi

apt_get purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
grep '^ssh_watch:' "$work/purge.log" | sed 's/^/package: purge said: /' || true
if $with_tool; then
  deny_rule && fail "the deny rule for $address outlived the purge"
  [ ! -e "$state" ] || fail "purging left $state"
fi
known && fail "dpkg still knows $package after the purge"
left=$(while read -r file; do [ ! -e "$file" ] || echo "$file"; done <"$work/files")
[ -z "$left" ] || fail "files left after the purge: $left"
echo "package: removed and purged; no file left"
$with_tool || echo "package: ssh_watch is not in this package; lifting on purge not checked"
