#!/usr/bin/env bash
# Builds the concurrent core (foundation, engine, kernel adapters, file
# operations, storage backend) and its test suites with ThreadSanitizer in a build folder of its
# own, and runs those suites through ctest. A race or a lock-order inversion
# reported in our code fails the test it happens in; tests/tsan.supp silences
# only code of other projects (each entry says why).
#
# Runs on its own (after scripts/install-deps.sh) or from scripts/test.sh,
# which builds with KORIMO_TSAN_STEP=build while the main suite runs and then
# runs the suites with KORIMO_TSAN_STEP=test. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORIMO_TSAN_BUILD_DIR:-$root/build-tsan}
step=${KORIMO_TSAN_STEP:-all}

# The runtime of this compiler maps its shadow memory at fixed places and
# stops at once ("unexpected memory mapping") when the kernel randomises
# addresses over more bits than it expects (vm.mmap_rnd_bits above 28, as on
# newer kernels). Such a machine builds (the build lists each binary's tests
# by running it) and runs the suites with address randomisation off for them
# alone (setarch -R); where that is refused (a container's system-call
# filter), the kernel setting is lowered for the run when we may.
mkdir -p "$build"
printf 'int main(void) { return 0; }\n' >"$build/tsan-probe.c"
cc -fsanitize=thread "$build/tsan-probe.c" -o "$build/tsan-probe"
probe() { "$@" "$build/tsan-probe" 2>"$build/tsan-probe.log"; }
launcher=()
if ! probe; then
  if grep -q "unexpected memory mapping" "$build/tsan-probe.log" && probe setarch "$(uname -m)" -R; then
    echo "test-tsan: address randomisation off for the ThreadSanitizer run (setarch -R)"
    launcher=(setarch "$(uname -m)" -R)
  elif grep -q "unexpected memory mapping" "$build/tsan-probe.log" && [ -w /proc/sys/vm/mmap_rnd_bits ]; then
    bits=$(cat /proc/sys/vm/mmap_rnd_bits)
    echo 28 >/proc/sys/vm/mmap_rnd_bits
    trap 'echo "$bits" >/proc/sys/vm/mmap_rnd_bits' EXIT
    echo "test-tsan: vm.mmap_rnd_bits lowered from $bits to 28 for the ThreadSanitizer run"
    probe || { cat "$build/tsan-probe.log" >&2; exit 1; }
  else
    echo "test-tsan: a ThreadSanitizer program does not start here:" >&2
    cat "$build/tsan-probe.log" >&2
    exit 1
  fi
fi

if [ "$step" != test ]; then
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DKORIMO_TSAN=ON -DKORIMO_WERROR=ON -DKORIMO_BUILD_TESTS=ON \
    -DKORIMO_BUILD_BENCH=OFF
  # Only the libraries and test binaries these suites need, not the program.
  "${launcher[@]}" cmake --build "$build" -j "$(nproc)" --target foundation_tests engine_tests kernel_tests fileops_tests backend_tests
fi
if [ "$step" = build ]; then exit 0; fi

if [ -f "$root/tests/service/package-lock.json" ] && [ ! -d "$root/tests/service/node_modules" ]; then
  (cd "$root/tests/service" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ -z "${KORIMO_TEST_CA_DIR:-}" ] && [ -x "$root/scripts/make-test-ca.sh" ]; then
  "$root/scripts/make-test-ca.sh" "$build/test-ca"
  export KORIMO_TEST_CA_DIR="$build/test-ca"
fi

# second_deadlock_stack: a lock-order report shows where both locks were
# taken, not only the second.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:second_deadlock_stack=1:history_size=4}
unset ASAN_OPTIONS LSAN_OPTIONS

cd "$build"
# One test per core, and on a machine of fewer than four cores up to four at
# once: the end-to-end tests mostly wait (for the test service, mounts and
# their own timers; the whole run keeps about half of six cores busy), but
# under the race checker's slowdown more at once let the service and mount
# time-outs of the end-to-end tests fire. The two longest
# end-to-end tests of the service bucket (a long model run of random calls,
# and reads against a deliberately slow download) are left to the main
# suite: under the checker they outlast their time-outs, and the random
# operations model test on the test remote covers the same locking here.
# The private-folders test points the XDG variables elsewhere while a volume
# is mounted (setenv beside the mount's threads reading them), which the
# checker reports as a race on the environment; the program itself never
# changes its environment, and the main suite runs that test.
cores=$(nproc)
jobs=$(( cores >= 4 ? cores : (cores * 2 < 4 ? cores * 2 : 4) ))
run=("${launcher[@]}" ctest --output-on-failure -j "$jobs"
  -E "ServiceOperationsModelTest[.]EveryReadAndEveryRemoteObjectFollowTheModel|ReadsWaitingForASlowDownloadNeverFail|PrivateFoldersTest" "$@")
if [ -x "$root/scripts/with-session-bus.sh" ]; then
  run=("$root/scripts/with-session-bus.sh" "${run[@]}")
fi
"${run[@]}"
