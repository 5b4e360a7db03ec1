#!/usr/bin/env bash
# Installs what is missing, builds the whole project with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite through ctest;
# a whole-suite run then runs the concurrent core's suites under
# ThreadSanitizer (scripts/test-tsan.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORIMO_TEST_BUILD_DIR:-$root/build-tests}

"$root/scripts/install-deps.sh"

# A build that runs out of disk stops with a compiler's write error deep in
# its output: say it first.
mkdir -p "$build"
free_kib=$(df -Pk "$build" | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt $((4 * 1024 * 1024)) ]; then
  echo "test.sh: only $((free_kib / 1024)) MiB free under $build; the builds take about 3 GiB" >&2
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DKORIMO_SANITIZE=ON -DKORIMO_WERROR=ON -DKORIMO_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# The local test service (Node) and its throwaway certificate authority; the
# tests start the service themselves and trust the CA through SSL_CERT_FILE.
if [ -f "$root/tests/service/package-lock.json" ]; then
  (cd "$root/tests/service" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ -x "$root/scripts/make-test-ca.sh" ]; then
  "$root/scripts/make-test-ca.sh" "$build/test-ca"
  export KORIMO_TEST_CA_DIR="$build/test-ca"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A run of the whole suite (no ctest arguments) also runs the concurrent
# core's suites under ThreadSanitizer from a second build folder
# (scripts/test-tsan.sh; KORIMO_SKIP_TSAN=1 leaves it out). That build runs,
# at a lower priority, while the main suite's tests (which mostly wait) run.
tsan=0
if [ "$#" -eq 0 ] && [ "${KORIMO_SKIP_TSAN:-0}" != 1 ]; then
  tsan=1
  export KORIMO_TSAN_BUILD_DIR=${KORIMO_TSAN_BUILD_DIR:-$build-tsan}
  mkdir -p "$KORIMO_TSAN_BUILD_DIR"
  KORIMO_TSAN_STEP=build nice -n 10 "$root/scripts/test-tsan.sh" \
    >"$KORIMO_TSAN_BUILD_DIR/build.log" 2>&1 &
  tsan_build=$!
fi

# The main suite's tests mostly wait (for mounts, the test service and
# their own timers): on a machine of few cores more of them run than there
# are cores, up to eight at once.
cores=$(nproc)
jobs=$(( cores * 2 < 8 ? cores * 2 : (cores > 8 ? cores : 8) ))

cd "$build"
rm -f "$build/Testing/Temporary/LastTestsFailed.log" \
  "${KORIMO_TSAN_BUILD_DIR:-/nonexistent}/Testing/Temporary/LastTestsFailed.log"
# The tests run on a private session bus with a real secret store.
status=0
if [ -x "$root/scripts/with-session-bus.sh" ]; then
  "$root/scripts/with-session-bus.sh" ctest --output-on-failure -j "$jobs" "$@" || status=$?
else
  ctest --output-on-failure -j "$jobs" "$@" || status=$?
fi

if [ "$tsan" = 1 ]; then
  echo "== ThreadSanitizer run (scripts/test-tsan.sh) =="
  if wait "$tsan_build"; then
    KORIMO_TSAN_STEP=test "$root/scripts/test-tsan.sh" || status=$?
  else
    cat "$KORIMO_TSAN_BUILD_DIR/build.log" >&2
    echo "test-tsan: the ThreadSanitizer build failed" >&2
    status=1
  fi
fi

# The end of a long run is what a CI log keeps: the failed tests last, each
# with the lines of its output that say why (its assertions, a sanitizer's
# report), then their names.
failure_lines() {  # failure_lines LastTest.log test-name
  awk -v name="$2" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { mine = (substr($0, index($0, ": ") + 2) == name); next }
    mine && /^<end of output>/ { mine = 0 }
    mine { print }
  ' "$1" | grep -E -A8 ': Failure$|Sanitizer|runtime error|terminate called|Timeout|Abort' | head -n 60
}
for log in "$build/Testing/Temporary/LastTestsFailed.log" \
           "${KORIMO_TSAN_BUILD_DIR:-/nonexistent}/Testing/Temporary/LastTestsFailed.log"; do
  if [ "$status" != 0 ] && [ -s "$log" ]; then
    dir=$(dirname "$log")
    echo "== failed in $(dirname "$(dirname "$dir")") =="
    if [ -f "$dir/LastTest.log" ]; then
      while IFS=: read -r _ name; do
        echo "-- $name"
        failure_lines "$dir/LastTest.log" "$name" || true
      done <"$log"
      echo "-- the failed tests:"
    fi
    cat "$log"
  fi
done
exit "$status"
