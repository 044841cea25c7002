#!/usr/bin/env bash
# Runs ctest on a small project whose tests pass, skip by exit code, skip as
# gtest does, fail and time out, and checks the rows scripts/ctest-summary
# makes of it: one per suite, with each skip's reason.
#
#   tests/ctest_summary_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(summary NONE)
enable_testing()
add_test(NAME Gtest.Passes COMMAND sh -c "exit 0")
add_test(NAME Gtest.Skips COMMAND sh -c "echo 'x_test.cpp:9: Skipped'; echo 'needs a small filesystem'; echo '[  SKIPPED ] Gtest.Skips'")
set_tests_properties(Gtest.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED ]")
add_test(NAME sandboxed COMMAND sh -c "echo 'sandbox: needs root'; exit 77")
set_tests_properties(sandboxed PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME fails COMMAND sh -c "echo wrong; exit 1")
add_test(NAME hangs COMMAND sh -c "sleep 10")
set_tests_properties(hangs PROPERTIES TIMEOUT 1)
CMAKE
cmake -S "$work/project" -B "$work/build" >/dev/null
(cd "$work/build" && ctest >"$work/ctest.log" 2>&1) || true
"$source/scripts/ctest-summary" run "$work/ctest.log" "$work/build/Testing/Temporary/LastTest.log" |
  sort | sed -E 's/ [0-9]+\.[0-9] s$/ T s/' >"$work/rows"

expected=$(printf '%s\n' \
  $'run\tfails\tfailed\t1 of 1 test failed: fails (Failed)' \
  $'run\thangs\tfailed\t1 of 1 test failed: hangs (Timeout)' \
  $'run\tsandboxed\tskipped\tsandbox: needs root' \
  $'run\tsh\tpassed\t2 tests, 1 skipped: needs a small filesystem; T s')
if [ "$(cat "$work/rows")" != "$expected" ]; then
  echo "ctest-summary: rows differ; expected:" >&2
  echo "$expected" >&2
  echo "got:" >&2
  cat "$work/rows" >&2
  exit 1
fi
echo "ctest-summary: $(wc -l <"$work/rows") suites summarised as expected"
