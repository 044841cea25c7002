#!/usr/bin/env bash
# The console on the real daemon, fendrix watch with the nftables backend in
# the firewall sandbox, fed with real sshd lines: the start banner; status
# and status --json from the daemon and from the files; explain shows the
# lines behind a ban verbatim; hooks get exactly their arguments (one with
# spaces stays one) and a hanging one is killed after its timeout while the
# bans go on; the history keeps a ban lifted while no daemon ran across a
# restart; the report renders in headless Chromium with its chart.
#
#   scripts/sandbox --or-skip tests/console_watch_test.sh FENDRIX SSHD_LOG PNG_COLOURS
set -euo pipefail

fendrix=$1 sshd_log=$2 png_colours=$3
source "$(dirname "$0")/support/expect.sh"
sandbox_only
work=$(mktemp -d)
daemon=
cleanup() {
  stop_pids "$daemon"
  rm -rf "$work"
}
trap cleanup EXIT
contains() { grep -qF -- "$2" "$1"; }
in_set() { nft list set inet fendrix v4 2>/dev/null | grep -qF -- "$1"; }

# The hook hangs for 10.9.0.2 and writes its arguments for the others.
cat >"$work/hook" <<EOF
#!/bin/sh
[ "\$1" = 10.9.0.2 ] && exec sleep 60
printf '<%s>' "\$@" >"$work/hook.\$1"
EOF
chmod 755 "$work/hook"
: >"$work/auth.log"
cat >"$work/fendrix.toml" <<EOF
firewall = "nftables"
state_directory = "$work/state"
services = ["sshd"]
white_list = ["10.9.0.3"]
on_ban = ["$work/hook", "{address}", "{service}", "a {reason} here", "{duration}"]
hook_timeout_seconds = 1
history_days = 30
[service.sshd]
log = "$work/auth.log"
fail_limit = 3
EOF
config=(--config "$work/fendrix.toml")
expect "the configuration with the console's keys checks" "$fendrix" check "${config[@]}"
printf 'on_ban = ["mail"]\n' >"$work/bad.toml"
expect "check tells a hook that is no absolute path" \
  bash -c "'$fendrix' check --config '$work/bad.toml' 2>&1 | grep -qxF \"$work/bad.toml:1: on_ban: a hook's program must be an absolute path\""

"$fendrix" watch "${config[@]}" >"$work/out" 2>"$work/err" &
daemon=$!
expect "the daemon serves its socket" eventually test -S "$work/state/bans.db.sock"
expect "the start banner names the backend" eventually contains "$work/out" "firewall: nftables, enforcing"
expect "the start banner names the log" eventually contains "$work/out" "service sshd: $work/auth.log readable"

# sshd's own lines, their times made now.
now=$(date '+%b %e %H:%M:%S')
sed -E "s/^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} /$now /" "$sshd_log" >"$work/lines"
cat "$work/lines" >>"$work/auth.log"
expect "10.9.0.2 is in the kernel set" eventually in_set 10.9.0.2
expect "10.9.0.8 is in the kernel set" eventually in_set 10.9.0.8
expect "the white-listed 10.9.0.3 is not" bash -c "! nft list set inet fendrix v4 | grep -qF 10.9.0.3"
expect "the hook ran with its arguments" eventually test -s "$work/hook.10.9.0.8"
expect "each placeholder is one argument ($(cat "$work/hook.10.9.0.8"))" \
  grep -qxE '<10\.9\.0\.8><sshd><a [a-z-]+ here><3600>' "$work/hook.10.9.0.8"
expect "the hanging hook was killed" eventually bash -c "'$fendrix' status --json ${config[*]} | grep -qF '\"timed_out\":1'"
expect "the hanging hook wrote nothing" test ! -e "$work/hook.10.9.0.2"

"$fendrix" status "${config[@]}" >"$work/status"
for want in "fendrix " "firewall: nftables, enforcing (table inet fendrix present and intact)" \
  "service sshd: $work/auth.log readable" \
  "white list: 1 entries" "top offenders:" "  10.9.0.2 service=sshd"; do
  expect "status names '$want'" contains "$work/status" "$want"
done
expect "status counts lines read" grep -qE "readable, [1-9][0-9]* lines, [1-9][0-9]* attempts" "$work/status"
expect "status counts the bans, each enforced" grep -qE "^bans: [1-9][0-9]* enforced, 0 recorded, not enforced$" "$work/status"
"$fendrix" status --json "${config[@]}" >"$work/status.json"
for want in '"source":"daemon"' '"backend":"nftables"' \
  '"enforcing":true,"detail":"table inet fendrix present and intact"' '"name":"sshd"' \
  '"not_enforced":0}' \
  '"readable":true' '"white_list":1' '"address":"10.9.0.2"'; do
  expect "status --json names $want" contains "$work/status.json" "$want"
done

"$fendrix" explain 10.9.0.8 "${config[@]}" >"$work/explain"
expect "explain tells the ban" grep -qE "^10\.9\.0\.8: banned since 20[0-9-]+T[0-9:]+Z, due " "$work/explain"
shown=0
while IFS= read -r line; do
  expect "explain's line is sshd's, verbatim: $line" grep -qxF -- "$line" "$work/lines"
  shown=$((shown + 1))
done < <(sed -n 's/^  20[0-9-]*T[0-9:]*Z //p' "$work/explain" | grep -v ' service=')
expect "explain shows the lines that counted (at most fail_limit)" test "$shown" -ge 1 -a "$shown" -le 3
expect "explain of the white-listed" contains <("$fendrix" explain 10.9.0.3 "${config[@]}") "10.9.0.3: white-listed"
expect "explain of an address never seen" \
  test "$("$fendrix" explain 198.51.100.200 "${config[@]}")" = "198.51.100.200: never seen: no ban, no failure, no history"
expect "explain --json has the lines" contains <("$fendrix" explain 10.9.0.8 --json "${config[@]}") '"line":"'

kill -TERM "$daemon"
wait "$daemon" || true
daemon=
"$fendrix" status "${config[@]}" >"$work/status.files"
expect "without the daemon status says it reads the files" contains "$work/status.files" "source: the state directory's files (no daemon answers on"
# A ban lifted while no daemon runs ends in the history at the next start.
expect "unban without the daemon" "$fendrix" unban 10.9.0.8 "${config[@]}"
"$fendrix" watch "${config[@]}" >"$work/out2" 2>"$work/err2" &
daemon=$!
expect "the daemon serves its socket again" eventually test -S "$work/state/bans.db.sock"
"$fendrix" history "${config[@]}" >"$work/history"
expect "the history keeps the lifted ban across the restart" grep -qE "  10\.9\.0\.8  service=sshd .* ended=gone" "$work/history"
expect "the history keeps the active ones" grep -qE "  active  +10\.9\.0\.2  service=sshd" "$work/history"
expect "history --json" contains <("$fendrix" history --service sshd --json "${config[@]}") '"address":"10.9.0.8"'
expect "history --since the future is empty of ended bans" \
  bash -c "! '$fendrix' history --since 2099-01-01 ${config[*]} | grep -q ended="

expect "report writes its page" "$fendrix" report --html "$work/report.html" "${config[@]}"
if command -v chromium >/dev/null; then
  timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/profile" --proxy-server=127.0.0.1:9 --hide-scrollbars \
    --window-size=1100,900 --screenshot="$work/report.png" "file://$work/report.html" \
    >"$work/chromium.log" 2>&1 || true
  expect "chromium rendered the report" test -s "$work/report.png"
  pixels=$(python3 "$png_colours" "$work/report.png" 1f77b4 | awk '{print $2}')
  expect "the chart shows sshd's bars ($pixels pixels)" test "${pixels:-0}" -gt 50
elif [ "${CI:-}" = true ]; then
  expect "chromium is installed" false
fi

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
expect "SIGTERM ends the daemon with status 0 ($(cat "$work/err2"))" test "$status" -eq 0
expect "no sanitizer said anything" bash -c "! grep -qE 'Sanitizer|runtime error' '$work/err' '$work/err2'"

# With the sandbox's own ufw, status asks it each time: inactive, the daemon
# says it does not enforce and why, and a ban is recorded only.
mkdir "$work/ufw"
: >"$work/ufw/auth.log"
printf 'firewall = "ufw"\nstate_directory = "%s/ufw/state"\n[service.sshd]\nlog = "%s/ufw/auth.log"\n' \
  "$work" "$work" >"$work/ufw.toml"
ufw_config=(--config "$work/ufw.toml")
ufw --force disable >/dev/null
"$fendrix" watch "${ufw_config[@]}" >"$work/out3" 2>"$work/err3" &
daemon=$!
expect "the ufw daemon serves its socket" eventually test -S "$work/ufw/state/bans.db.sock"
expect "a ban by hand while ufw is inactive is recorded only" \
  contains <("$fendrix" ban 192.0.2.40 "${ufw_config[@]}" 2>&1 || true) "recorded 192.0.2.40 but not enforced yet"
"$fendrix" status "${ufw_config[@]}" >"$work/status.ufw"
expect "status with ufw inactive says why it does not enforce ($(head -3 "$work/status.ufw"))" \
  contains "$work/status.ufw" "firewall: ufw, NOT enforcing (ufw is inactive)"
expect "status counts the ban recorded, not enforced" \
  contains "$work/status.ufw" "bans: 0 enforced, 1 recorded, not enforced"
expect "status --json says not enforcing" \
  contains <("$fendrix" status --json "${ufw_config[@]}") '"enforcing":false,"detail":"ufw is inactive"'
ufw --force enable >/dev/null
expect "status with ufw active says enforcing" \
  contains <("$fendrix" status "${ufw_config[@]}") "firewall: ufw, enforcing (ufw is active)"
kill -TERM "$daemon"
wait "$daemon" || true
daemon=
expect "no sanitizer said anything with ufw" bash -c "! grep -qE 'Sanitizer|runtime error' '$work/err3'"

expect_done console_watch_test
