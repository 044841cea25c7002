#!/usr/bin/env bash
# Configures the library with the release preset, installs it into a prefix
# other than the one it was configured for, moves the installed tree elsewhere, and builds a consumer against it
# with find_package and with pkg-config, and against the source tree with
# add_subdirectory; each consumer checks the version header against the
# version its build system found. Then checks that a shared build exports the
# public interface and nothing else.
#
#   tests/consumer/run.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }; }
fail() { echo "consumer: $*" >&2; exit 1; }
jobs=$(nproc)
version=$(sed -n 's/^project(fendrix VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $source/CMakeLists.txt"

# The release preset, as README's Install section gives it: optimised, no
# tests, so no GoogleTest.
(cd "$source" && quiet cmake --preset release -B "$work/lib" \
  -DCMAKE_INSTALL_PREFIX="$work/configured" -DFENDRIX_SSH_WATCH=OFF)
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/lib/CMakeCache.txt" ||
  fail "the release preset is not a Release build"
grep -q '^FENDRIX_TESTS:BOOL=OFF$' "$work/lib/CMakeCache.txt" || fail "the release preset builds the tests"
! grep -q '^GTest_DIR:' "$work/lib/CMakeCache.txt" || fail "the release preset looks for GoogleTest"
quiet cmake --build "$work/lib" --target fendrix -j "$jobs"
quiet cmake --install "$work/lib" --prefix "$work/staged"
[ ! -e "$work/configured" ] || fail "the install wrote to the configured prefix"
# Every path the installed files name must hold wherever the tree goes.
mv "$work/staged" "$work/prefix"
test -f "$work/prefix/include/velkor/fendrix.h" || fail "no installed fendrix.h"
test -f "$work/prefix/include/velkor/version.h" || fail "no installed version.h"

quiet cmake -S "$source/tests/consumer" -B "$work/find" -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/find" -j "$jobs"
echo "find_package: $("$work/find/consumer" "$work")"

quiet cmake -S "$source/tests/consumer" -B "$work/sub" -DFENDRIX_SOURCE_DIR="$source" \
  -DFENDRIX_TESTS=OFF
quiet cmake --build "$work/sub" --target consumer -j "$jobs"
echo "add_subdirectory: $("$work/sub/consumer" "$work")"

pc=$(find "$work/prefix" -name fendrix.pc)
export PKG_CONFIG_PATH=${pc%/*}
pc_version=$(pkg-config --modversion fendrix)
[ "$pc_version" = "$version" ] || fail "fendrix.pc says version $pc_version, the project $version"
flags=$(pkg-config --cflags --libs --static fendrix)
for flag in $flags; do
  case $flag in
    -I* | -L*) test -d "${flag:2}" || fail "pkg-config names ${flag:2}, which does not exist" ;;
  esac
done
# shellcheck disable=SC2086
quiet c++ -std=c++17 -DEXPECTED_VERSION="\"$pc_version\"" "$source/tests/consumer/main.cpp" \
  -o "$work/pc-consumer" $flags
echo "pkg-config: $("$work/pc-consumer" "$work")"

quiet cmake -S "$source" -B "$work/shared" -DBUILD_SHARED_LIBS=ON -DFENDRIX_TESTS=OFF \
  -DFENDRIX_SSH_WATCH=OFF
quiet cmake --build "$work/shared" --target fendrix -j "$jobs"
exported=$(nm -DC --defined-only "$work/shared"/libfendrix.so | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }')
public='velkor::(fendrix::(fendrix|~fendrix|ban|bans|fail|unfail|count_failure|forgive|lift|lift_all|is_banned|add_white_list|set_white_list|is_in_white_list|restore|set_limits|set_ban_growth|set_service|on_event|stats)|exec|is_ip_literal)\('
stray=$(grep -v -E "^$public" <<<"$exported" || true)
if [ -n "$stray" ]; then
  echo "shared library exports more than its interface:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "shared library: $(wc -l <<<"$exported") symbols exported, all public"
