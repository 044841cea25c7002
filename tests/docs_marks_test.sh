#!/usr/bin/env bash
# That tests/docs_commands_test.sh fails, naming the fault, on each way a
# README.md can go wrong: a shell block without a mark, a mark without a
# step, a command no step runs or checks, a command a step expects that is
# gone, a program or an option that does not exist, a command that does not
# parse. Each case edits a copy of README.md and runs the docs test on it
# without its container (--no-container); the README as it is passes.
#
#   tests/docs_marks_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "docs marks: $*" >&2; exit 1; }

mkdir "$work/source"
cp -a "$source/scripts" "$work/source/"
run() {
  "$source/tests/docs_commands_test.sh" "$work/source" "$build" --no-container >"$work/out" 2>&1
}

cp "$source/README.md" "$work/source/README.md"
run || { cat "$work/out" >&2; fail "README.md as it is fails"; }
echo "docs marks: README.md as it is passes"

# Each case: what it is, a Perl substitution applied to README.md as a
# whole, and the message the docs test must fail with.
while IFS='|' read -r case edit message; do
  perl -0pe "$edit" "$source/README.md" >"$work/source/README.md"
  ! cmp -s "$source/README.md" "$work/source/README.md" || fail "$case: the edit changed nothing; fix the case"
  if run; then
    cat "$work/out" >&2
    fail "$case: the docs test passed"
  fi
  grep -q -F -- "$message" "$work/out" || { cat "$work/out" >&2; fail "$case: no '$message'"; }
  echo "docs marks: $case: fails with '$(grep -F -- "$message" "$work/out" | head -n 1 | sed 's/^docs: //')'"
done <<'CASES'
a block without its mark|s/<!-- docs: check quick_start -->\n//|a sh block without a mark; put <!-- docs: container NAME -->
a new block without a mark|s/\z/\n```bash\necho new\n```\n/|a bash block without a mark
a mark that names no step|s/docs: check quick_start/docs: check quickstart/|names no step of tests/docs_commands_test.sh (docs_check_quickstart)
a command no step runs|s/(scripts\/test .*\n)/$1scripts\/fuzz 20\n/|neither runs nor checks scripts/fuzz 20
a command a step expects, gone|s/scripts\/demo    #[^\n]*\n//|no command like '^scripts/demo( |$)' any more
an option the program does not have|s/scripts\/demo    #/scripts\/demo --hots    #/|scripts/demo's --help does not name --hots
a program that is not there|s/scripts\/demo    #/scripts\/demo \x7c teee demo.log    #/|teee is no program here
a command that does not parse|s/origin=ops"/origin=ops/|does not parse
a sudoers entry visudo refuses|s/NOPASSWD: \/usr\/sbin\/ufw prepend/NOPASSWD \/usr\/sbin\/ufw prepend/|visudo -c refuses the sudoers entry
CASES
