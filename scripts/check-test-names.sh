#!/usr/bin/env bash
# Checks that test names can be typed (ctest -R, --rerun-failed, a history of
# failures) and stay the same from one discovery to the next:
#  - no ctest name carries a printed parameter value ("GetParam", "object <");
#  - no parameterised test is named by its index alone (a suite without a
#    name generator);
#  - two listings (--gtest_list_tests) of every test program print the same
#    names. (`ctest -N` repeats the list cached at build time, so comparing
#    two of those would prove nothing.)
# Usage: scripts/check-test-names.sh [build folder]   (default: build)
set -euo pipefail
build=${1:-build}
cd "$build"

failed=0
fail() {
  echo "check-test-names: $*" >&2
  failed=1
}

names=$(ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n "$names" ]] || fail "ctest lists no tests in $build"
if bad=$(grep -E 'GetParam|object <' <<<"$names"); then
  fail "names carrying printed values:"$'\n'"$bad"
fi
if bad=$(grep -E '\.[^.]*/[0-9]+$' <<<"$names"); then
  fail "parameterised tests named by their index (give the suite a name generator):"$'\n'"$bad"
fi

# The names a program lists, without the "# GetParam() = ..." remarks.
list_names() { QT_QPA_PLATFORM=offscreen QIRO_TEST=1 "$1" --gtest_list_tests | sed 's/ *#.*$//'; }

programs=0
while IFS= read -r program; do
  programs=$((programs + 1))
  first=$(list_names "$program") || { fail "$program --gtest_list_tests failed"; continue; }
  second=$(list_names "$program") || { fail "$program --gtest_list_tests failed"; continue; }
  if [[ "$first" != "$second" ]]; then
    fail "$program lists different names on each run:"$'\n'"$(diff <(echo "$first") <(echo "$second") || true)"
  fi
done < <(find tests -maxdepth 1 -type f -perm -u+x -name 'test_*' | sort)
[[ $programs -gt 0 ]] || fail "no test programs in $build/tests"

if [[ $failed -ne 0 ]]; then exit 1; fi
echo "check-test-names: $(wc -l <<<"$names") ctest names and $programs test programs are stable and readable"
