#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build (g++) and
# once with AddressSanitizer and UndefinedBehaviorSanitizer (clang, whose
# libFuzzer builds the fuzz targets in the same tree); then fuzzes.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$root/scripts/install-deps.sh"

status=0
run_suite() {  # <name> <build dir> [cmake args...]
  local name="$1" dir="$2"; shift 2
  echo "== $name: building"
  configure_and_build "$dir" "$@"
  echo "== $name: testing"
  # Tests that hold the launcher's fixed ports carry a resource lock, so
  # they run one at a time while the rest run in parallel. A build without
  # tests fails here rather than passing with none.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 900) || status=1
}

# The tree scripts/run.sh builds its program in, with the tests turned on
# whatever an earlier configuration said. The benches build in their own
# tree, where scripts/bench.sh runs them.
run_suite "release" "$root/build/release" "${release_build[@]}" -DZORURUD_TESTS=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
# Unoptimised: clang compiles it fastest so, and its tests still run
# quickly. Warnings are the release build's to stop on.
run_suite "sanitizers" "$root/build/asan" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Debug -DZORURUD_SANITIZE=ON -DZORURUD_FUZZ=ON -DZORURUD_WEB=OFF -DZORURUD_BENCH=OFF \
  -DZORURUD_TESTS=ON "${quick_build[@]}"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# ThreadSanitizer over the concurrent kit and its main users only (the tree
# copies among them, for their tasks on kept threads), to keep the run
# short; ZORURUD_TSAN=1 turns it on. It is off by default for its cost: a
# third build (about 18 minutes from a cold cache on a shared 8-core
# machine) for a 2-minute run.
if [ "${ZORURUD_TSAN:-0}" = 1 ]; then
  tsan_targets=(base_tests launcher_tests agentcore_logger_tests agentcore_permissions_tests agentcore_util_crypto_tests
    agentcore_connection_tests vmcontrol_connection_tests vmcontrol_connection_secureconn_tests vmcontrol_util_tests
    vmcontrol_util_commandrunner_tests mainapp_tests fileops_test fileops_download_test)
  echo "== threads: building"
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORURUD_SANITIZE_THREAD=ON \
    -DZORURUD_WEB=OFF -DZORURUD_BENCH=OFF -DZORURUD_WERROR=ON "${quick_build[@]}" >/dev/null
  ninja -C "$root/build/tsan" -j "$jobs" "${tsan_targets[@]}"
  echo "== threads: testing"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  (cd "$root/build/tsan" && ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 900 -R "^($(IFS='|'; echo "${tsan_targets[*]}"))\\.") || status=1
fi

# Both suites replayed the fuzz seeds (the fuzz_replay_* tests); now each
# target runs under libFuzzer for FUZZ_SECONDS (0 skips this step), built
# in the sanitizer tree.
if [ "${FUZZ_SECONDS:-30}" -gt 0 ]; then
  echo "== fuzzing: ${FUZZ_SECONDS:-30}s per target"
  FUZZ_BUILD="$root/build/asan" bash "$root/scripts/fuzz.sh" all "${FUZZ_SECONDS:-30}" || status=1
fi
exit $status
