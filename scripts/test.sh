#!/usr/bin/env bash
# Sets up, checks the locks with clang, then builds and runs every test: the normal build, then the
# address/undefined sanitizer build, then the thread sanitizer build for the tests that exercise
# concurrency.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# Tests of the real binary mostly wait on it; run more of them than there are cores.
test_jobs=$(( jobs * 2 ))

run_tree() {
  local dir=$1; shift
  local filter=$1; shift
  echo "== $dir"
  # Tests on whatever an earlier build cached (the run command builds without them), and a tree
  # that finds none fails rather than passing on nothing.
  "$root/scripts/build.sh" "$dir" -DDVR_BUILD_TESTS=ON -DDVR_BUILD_BENCH=OFF "$@"
  (cd "$root/$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs" $filter)
}

# Compile-only, and first since it is quick: a lock the annotations name but a site does not take
# fails the run here.
echo "== build-thread-safety"
"$root/scripts/build.sh" build-thread-safety -DDVR_THREAD_SAFETY=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

run_tree build ""
run_tree build-asan "-LE slow" -DDVR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
run_tree build-tsan "-L concurrency" -DDVR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "all test trees passed"
