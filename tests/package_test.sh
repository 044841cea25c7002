#!/usr/bin/env bash
# Builds the Debian packages fendrix-dev, fendrix and ssh-watch from the release
# preset, checks them with lintian (no error) and their files against each
# other (the unit starts the program the package ships), installs them on
# this machine with apt, checks the installed unit with systemd-analyze
# verify, the manual page, the bash completion and the defaults file against
# the tool's own --help, builds the consumer against the installed files with
# CMake (static library) and pkg-config (shared library), and removes and
# purges them again, checking that no file stays. A ban made through the
# installed library into ssh_watch's ban list (ufw), and one through the
# installed tool with nftables, must outlive the removal and be lifted by the
# purge, which leaves no rule, no element and no table, and says only what
# it lifted. ssh-watch must also install where nftables is the only
# firewall (checked with dpkg against this machine's package list without
# ufw).
#
# The firewall is touched, so the whole run is inside scripts/sandbox; the
# packages themselves go to the host's /usr and are always purged at the end.
# Nothing is enabled or started: the sandbox has no systemd, so the
# maintainer scripts leave systemd alone (tests/systemd_test.sh runs the unit
# under a systemd of its own).
#
#   tests/package_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
packages=(fendrix-dev fendrix ssh-watch)
state=/var/lib/ssh_watch
defaults=/etc/default/ssh_watch
fendrix_state=/var/lib/fendrix
fendrix_config=/etc/fendrix

skip() {
  echo "package: $*" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
fail() { echo "package: $*" >&2; exit 1; }

if [ -z "${FENDRIX_SANDBOX:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root to install a Debian package"
  command -v apt-get >/dev/null || skip "needs apt-get"
  for tool in lintian systemd-analyze man; do
    command -v "$tool" >/dev/null || skip "needs $tool (scripts/setup installs it)"
  done
  exec "$source/scripts/sandbox" --or-skip "$0" "$@"
fi

# dpkg's status of a package: "install ok installed", "deinstall ok
# config-files" once removed, "unknown ok not-installed" or nothing once purged.
status() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
installed() { [[ $(status "$1") == *" installed" ]]; }
known() { [[ -n $(status "$1") && $(status "$1") != *not-installed ]]; }
# One run of this test at a time on the machine, also from other clones: a
# lock on dpkg's directory (dpkg and apt lock files inside it, not it).
exec 8</var/lib/dpkg
flock -w 900 8 || fail "another run of this test holds /var/lib/dpkg for too long"
# Not ours to remove: a package installed before this test (also the single
# package of earlier versions), a state directory of some other ssh_watch, or
# an operator's defaults file.
for package in "${packages[@]}" fendrix; do
  ! known "$package" || skip "package $package is already on this machine; purge it first"
done
[ ! -e "$state" ] || skip "$state exists and is not this test's; move it away first"
[ ! -e "$defaults" ] || skip "$defaults exists and is not this test's; move it away first"
for path in "$fendrix_state" "$fendrix_config"; do
  [ ! -e "$path" ] || skip "$path exists and is not this test's; move it away first"
done

work=$(mktemp -d)
cleanup() {
  local package
  for package in "${packages[@]}"; do
    if known "$package"; then
      apt_get purge "$package" >/dev/null 2>&1 || dpkg --purge "$package" >/dev/null
    fi
  done
  rm -rf "$work" "$state" "$defaults" "$fendrix_state" "$fendrix_config"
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
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$(ls "$work"/build/"$package"_*.deb)
  echo "package: built ${deb[$package]##*/}"
  dpkg-deb -c "${deb[$package]}" | awk '{ print substr($6, 2) }' | grep -v '/$' >"$work/$package.files"
done

# Each file where the package that should hold it has it.
while read -r package file; do
  grep -q -x "$file" "$work/$package.files" || fail "$package lacks $file"
done <<'FILES'
fendrix-dev /usr/include/velkor/fendrix.h
fendrix-dev /usr/include/velkor/version.h
fendrix-dev /usr/lib/libfendrix.a
fendrix-dev /usr/lib/libfendrix.so
fendrix-dev /usr/lib/pkgconfig/fendrix.pc
fendrix-dev /usr/lib/cmake/fendrix/fendrix-config.cmake
fendrix-dev /usr/share/doc/fendrix-dev/copyright
fendrix-dev /usr/include/velkor/fendrix_types.h
fendrix /usr/bin/fendrix
fendrix /usr/lib/systemd/system/fendrix.service
fendrix /etc/fendrix/fendrix.toml
fendrix /usr/share/man/man8/fendrix.8.gz
fendrix /usr/share/man/man5/fendrix.toml.5.gz
fendrix /usr/share/bash-completion/completions/fendrix
fendrix /usr/share/doc/fendrix/copyright
ssh-watch /usr/bin/ssh_watch
ssh-watch /usr/lib/systemd/system/ssh_watch.service
ssh-watch /etc/default/ssh_watch
ssh-watch /usr/share/man/man8/ssh_watch.8.gz
ssh-watch /usr/share/bash-completion/completions/ssh_watch
ssh-watch /usr/share/doc/ssh-watch/copyright
FILES
! grep -q -x /usr/bin/ssh_watch "$work/fendrix-dev.files" || fail "fendrix-dev holds the tool"
dpkg-deb --info "${deb[ssh-watch]}" conffiles | grep -q -x "$defaults" ||
  fail "$defaults is not a conffile of ssh-watch"
dpkg-deb --info "${deb[fendrix]}" conffiles | grep -q -x "$fendrix_config/fendrix.toml" ||
  fail "$fendrix_config/fendrix.toml is not a conffile of fendrix"
dpkg-deb --field "${deb[ssh-watch]}" Depends | grep -q "fendrix (= " ||
  fail "ssh-watch does not depend on fendrix"

# An nftables-only host: this machine's dpkg database without ufw (and what
# needs it) must let ssh-watch in, beside fendrix-dev.
dpkg-query -W -f='${Status}' nftables 2>/dev/null | grep -q ' installed$' ||
  skip "needs nftables installed (scripts/setup installs it)"
admin=$work/dpkg-nftables-only
mkdir -p "$admin/updates" "$admin/info"
awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^Package: ufw\n/ && !/\n(Pre-)?Depends:[^\n]*[ ,|]ufw([ ,(|\n]|$)/' /var/lib/dpkg/status \
  >"$admin/status"
! grep -q -x 'Package: ufw' "$admin/status" || fail "could not take ufw out of a copy of dpkg's status"
: >"$admin/available"
dpkg --admindir="$admin" --simulate --install "${deb[@]}" >"$work/nftables-only.log" 2>&1 ||
  { cat "$work/nftables-only.log" >&2; fail "ssh-watch does not install on a host with nftables and no ufw"; }
echo "package: installs on a host with nftables and no ufw (Depends: $(dpkg-deb -f "${deb[ssh-watch]}" Depends))"

# Every path the packaged unit names is one that a package ships or the
# system has: the unit starts the program of the package, not of the
# configured prefix.
dpkg-deb --fsys-tarfile "${deb[ssh-watch]}" | tar -xO ./usr/lib/systemd/system/ssh_watch.service \
  >"$work/unit"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$work/unit")
[ "$exec_start" = /usr/bin/ssh_watch ] || fail "the unit starts $exec_start, the package ships /usr/bin/ssh_watch"
grep -q -x "EnvironmentFile=-$defaults" "$work/unit" || fail "the unit does not read $defaults"
dpkg-deb --fsys-tarfile "${deb[fendrix]}" | tar -xO ./usr/lib/systemd/system/fendrix.service \
  >"$work/fendrix.unit"
grep -q -x "ExecStart=/usr/bin/fendrix watch --config $fendrix_config/fendrix.toml" "$work/fendrix.unit" ||
  fail "fendrix.service does not start /usr/bin/fendrix watch on $fendrix_config/fendrix.toml"
grep -q -x "ExecReload=/usr/bin/fendrix check --config $fendrix_config/fendrix.toml" "$work/fendrix.unit" ||
  fail "fendrix.service does not check before it reloads"

# lintian exits 1 when it finds errors, 2 when it could not check.
lintian_status=0
lintian --no-tag-display-limit "${deb[@]}" >"$work/lintian" 2>&1 || lintian_status=$?
grep -E '^(E|W): ' "$work/lintian" | sed 's/^/package: lintian: /' || true
((lintian_status < 2)) || { cat "$work/lintian" >&2; fail "lintian could not check the packages"; }
! grep -q '^E: ' "$work/lintian" || fail "lintian found errors"
echo "package: lintian: no error"

apt_get install "${deb[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
for package in "${packages[@]}"; do
  installed "$package" || fail "dpkg does not list $package as installed"
  echo "package: installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"
done

for unit in /usr/lib/systemd/system/ssh_watch.service /usr/lib/systemd/system/fendrix.service; do
  quiet systemd-analyze verify --man=no "$unit"
  echo "package: systemd-analyze verify $unit: no complaint"
done

# fendrix: the shipped configuration checks, every key of it is commented
# out but services, and its manual pages read without a warning.
quiet /usr/bin/fendrix check
grep -v -E '^(#|$)' "$fendrix_config/fendrix.toml" >"$work/fendrix.keys" || true
[ "$(cat "$work/fendrix.keys")" = 'services = ["sshd"]' ] ||
  fail "$fendrix_config/fendrix.toml sets more than services: $(cat "$work/fendrix.keys")"
/usr/bin/fendrix version | grep -q -x "fendrix $(dpkg-query -W -f='${Version}' fendrix)" ||
  fail "fendrix version says '$(/usr/bin/fendrix version)'"
for page in /usr/share/man/man8/fendrix.8.gz /usr/share/man/man5/fendrix.toml.5.gz; do
  LC_ALL=C MANWIDTH=200 man --warnings -l "$page" 2>"$work/man.warnings" >"$work/man.text"
  [ ! -s "$work/man.warnings" ] || { cat "$work/man.warnings" >&2; fail "$page has warnings"; }
done
# Every key of the shipped configuration is in fendrix.toml(5).
LC_ALL=C MANWIDTH=200 man -l /usr/share/man/man5/fendrix.toml.5.gz >"$work/toml.text" 2>/dev/null
while read -r key; do
  grep -q -E "(^|[^a-z_])$key([^a-z_]|\$)" "$work/toml.text" || fail "fendrix.toml(5) does not name $key"
done < <(sed -n 's/^#\{0,1\}\([a-z_]*\) = .*/\1/p' "$fendrix_config/fendrix.toml" | sort -u)
fendrix_complete() {
  bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" && shift &&
    COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && COMP_LINE="$*" && COMP_POINT=${#COMP_LINE} &&
    _fendrix; echo "${COMPREPLY[*]}"' complete /usr/share/bash-completion/completions/fendrix fendrix "$@"
}
[ "$(fendrix_complete dry)" = dry-run ] || fail "bash completes fendrix dry as '$(fendrix_complete dry)'"
[ "$(fendrix_complete dry-run --service ss)" = sshd ] ||
  fail "bash completes --service ss as '$(fendrix_complete dry-run --service ss)'"
echo "package: fendrix check, fendrix(8), fendrix.toml(5) and the completion agree"

help=$(/usr/bin/ssh_watch --help) || fail "ssh_watch --help failed"
if grep -q -- '--version' <<<"$help"; then
  version=$(/usr/bin/ssh_watch --version) || fail "ssh_watch --version failed"
  grep -q "$(dpkg-query -W -f='${Version}' ssh-watch)" <<<"$version" ||
    fail "ssh_watch --version says '$version', the package is $(dpkg-query -W -f='${Version}' ssh-watch)"
  echo "package: /usr/bin/ssh_watch --version: $version"
else
  echo "package: ssh_watch has no --version yet; that step is skipped"
fi

# The manual page reads without a warning, and it, the completion and the
# defaults file name every option the tool's --help names.
man_page=/usr/share/man/man8/ssh_watch.8.gz
completion=/usr/share/bash-completion/completions/ssh_watch
LC_ALL=C MANWIDTH=200 man --warnings -l "$man_page" 2>"$work/man.warnings" >"$work/man.text"
[ ! -s "$work/man.warnings" ] || { cat "$work/man.warnings" >&2; fail "the manual page has warnings"; }
names() { grep -q -E -- "(^|[^a-z-])$1([^a-z-]|\$)" "$2"; }
while read -r option; do
  names "$option" "$work/man.text" || fail "ssh_watch(8) does not name $option"
  names "$option" "$completion" || fail "the bash completion does not name $option"
  names "$option" "$defaults" || fail "$defaults does not name $option"
done < <(grep -o -E -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
# The completion completes an option and an option's value in bash itself.
complete_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" && shift &&
    COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && COMP_LINE="$*" && COMP_POINT=${#COMP_LINE} &&
    _ssh_watch; echo "${COMPREPLY[*]}"' complete "$completion" ssh_watch "$@"
}
[ "$(complete_words --white-list-f)" = --white-list-file ] ||
  fail "bash completes --white-list-f as '$(complete_words --white-list-f)'"
[ "$(complete_words --mode a)" = aggressive ] || fail "bash completes --mode a as '$(complete_words --mode a)'"
echo "package: ssh_watch(8), the bash completion and $defaults name every option of --help"

# The consumers, as users build them against the installed package: CMake's
# package files name the static library, pkg-config's -lfendrix finds the
# shared one.
quiet cmake -S "$source/tests/consumer" -B "$work/consumer"
quiet cmake --build "$work/consumer"
echo "package: find_package: $("$work/consumer/consumer" "$work")"
version=$(pkg-config --modversion fendrix)
# shellcheck disable=SC2046
quiet c++ -std=c++17 -DEXPECTED_VERSION="\"$version\"" "$source/tests/consumer/main.cpp" \
  -o "$work/pc-consumer" $(pkg-config --cflags --libs fendrix)
ldd "$work/pc-consumer" | grep -q -E 'libfendrix\.so\.0 => (/usr)?/lib/libfendrix\.so\.0' ||
  fail "the pkg-config consumer does not run on /usr/lib/libfendrix.so.0: $(ldd "$work/pc-consumer")"
echo "package: pkg-config, shared library: $("$work/pc-consumer" "$work")"

address=203.0.113.77
kernel_address=203.0.113.78
deny_rule() { ufw status | grep -q -E "DENY( IN)? +$address( |$)"; }
# An element of the table inet fendrix for $1.
element() { nft list table inet fendrix 2>/dev/null | tr ' {},\t' '\n\n\n\n\n' | grep -q -F -x "$1"; }
# A ban in ssh_watch's ban list, made through the installed library.
cat >"$work/ban.cpp" <<'CPP'
#include <velkor/fendrix.h>
int main(int, char** argv) {
  velkor::fendrix manager(60, 10, 5, argv[1]);
  return manager.ban(argv[2]) ? 0 : 1;
}
CPP
# shellcheck disable=SC2046
quiet c++ -std=c++17 "$work/ban.cpp" -o "$work/ban" $(pkg-config --cflags --libs fendrix)
mkdir -m 0700 "$state"
"$work/ban" "$state/bans.db" "$address" || fail "the installed library did not ban $address"
deny_rule || fail "no deny rule for $address after its ban"
/usr/bin/ssh_watch --list | grep -q "^$address"$'\t' || fail "ssh_watch --list does not name $address"
# The same ban list through the installed tool with nftables, as a host that
# switched does: its ban is an element of the kernel's table.
/usr/bin/ssh_watch --firewall nftables --ban "$kernel_address" >"$work/nft-ban.log" 2>&1 ||
  { cat "$work/nft-ban.log" >&2; fail "ssh_watch --firewall nftables --ban $kernel_address failed"; }
element "$kernel_address" || fail "no element of inet fendrix for $kernel_address after its ban"
# And one in fendrix's, made by hand with fendrix itself.
fendrix_address=203.0.113.79
fendrix_rule() { ufw status | grep -q -E "DENY( IN)? +$fendrix_address( |$)"; }
mkdir -m 0700 "$fendrix_state"
quiet /usr/bin/fendrix ban "$fendrix_address"
fendrix_rule || fail "no deny rule for $fendrix_address after fendrix ban"
/usr/bin/fendrix list | grep -q "^$fendrix_address"$'\t' || fail "fendrix list does not name $fendrix_address"

# An operator's change to the defaults file survives a reinstall.
echo 'SSH_WATCH_OPTIONS="--white-list 198.51.100.0/24"' >>"$defaults"
cp "$defaults" "$work/defaults.changed"
dpkg -i "${deb[ssh-watch]}" >"$work/reinstall.log" 2>&1 </dev/null ||
  { cat "$work/reinstall.log" >&2; fail "reinstalling ssh-watch failed"; }
cmp -s "$defaults" "$work/defaults.changed" || fail "reinstalling ssh-watch replaced the changed $defaults"

apt_get remove "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
grep -E '^(ssh_watch|fendrix):' "$work/remove.log" | sed 's/^/package: remove said: /' || true
grep -q "stay after removal" "$work/remove.log" || fail "removal did not say what becomes of the rules"
grep -q "^fendrix: 1 ban(s) listed" "$work/remove.log" || fail "removing fendrix did not say what becomes of its bans"
deny_rule || element "$address" || fail "removal lifted the ban of $address; only purging may"
element "$kernel_address" || fail "removal lifted the ban of $kernel_address; only purging may"
fendrix_rule || fail "removal lifted the ban of $fendrix_address; only purging may"
[ -e "$defaults" ] || fail "removal deleted $defaults; only purging may"

apt_get purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
grep -E '^(ssh_watch|fendrix):' "$work/purge.log" | sed 's/^/package: purge said: /' || true
deny_rule && fail "the deny rule for $address outlived the purge"
fendrix_rule && fail "the deny rule for $fendrix_address outlived the purge"
! nft list table inet fendrix >/dev/null 2>&1 || fail "the table inet fendrix outlived the purge: $(nft list table inet fendrix)"
grep -q -F "ssh_watch: lifted the ban of $kernel_address (nftables)" "$work/purge.log" ||
  fail "the purge did not say it lifted $kernel_address from nftables"
! grep -q "lifted the ban of $kernel_address (ufw)" "$work/purge.log" ||
  fail "the purge says it lifted a ufw rule of $kernel_address, which never had one"
[ ! -e "$state" ] || fail "purging left $state"
[ ! -e "$fendrix_state" ] || fail "purging left $fendrix_state"
[ ! -e "$fendrix_config" ] || fail "purging left $fendrix_config"
for package in "${packages[@]}"; do
  ! known "$package" || fail "dpkg still knows $package after the purge"
  left=$(while read -r file; do [ ! -e "$file" ] || echo "$file"; done <"$work/$package.files")
  [ -z "$left" ] || fail "files of $package left after the purge: $left"
done
echo "package: removed and purged; no file left"
