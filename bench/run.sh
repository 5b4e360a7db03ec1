#!/usr/bin/env bash
# Benchmarks this client side by side with s3fs and rclone mount against the
# local test service: installs what is missing, builds a Release build in
# build-bench, then runs bench/bench.py, which prints the tables and writes
# bench/results/results.md, results.csv and raw.json (results-quick.md, ...
# for a quick run).
#
#   bash bench/run.sh            # full sizes, 3 runs per figure
#   BENCH_QUICK=1 bash bench/run.sh
#   BENCH_ONLY=walk bash bench/run.sh   # the memory of a walk over 200,000 objects
#   BENCH_ONLY=bigmove BENCH_CLIENTS=ours bash bench/run.sh   # mv of 100,000 objects
#   BENCH_LOAD=1 bash bench/run.sh   # every figure under the bench's own CPU and fsync load
#
# Needs root (FUSE mounts of three clients, dropping the page cache, a
# private mount namespace) on Debian 12. Other knobs: BENCH_RUNS, BENCH_SMALL_RUNS,
# BENCH_CLIENTS=ours,s3fs,rclone, BENCH_WORK, BENCH_KEEP_WORK=1, BENCH_OUT
# (results folder), KORIMO_BENCH_MOUNT (a mount tool built before),
# BENCH_JOBS (parallel compile jobs, 4 by default: the machine may be shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORIMO_BENCH_BUILD_DIR:-$root/build-bench}

if [ "${KORIMO_BENCH_INNER:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh: run it as root (FUSE mounts, dropping the page cache)" >&2
    exit 1
  fi
  "$root/scripts/install-deps.sh"
  # Programs the run uses, by the Debian package that brings each.
  missing=()
  for pair in s3fs:s3fs rclone:rclone curl:curl node:nodejs npm:npm unshare:util-linux \
      python3:python3 fusermount3:fuse3 rsync:rsync git:git; do
    if ! command -v "${pair%%:*}" >/dev/null 2>&1; then
      missing+=("${pair#*:}")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi

  # KORIMO_BENCH_MOUNT may name a mount tool built before (to compare builds).
  if [ -z "${KORIMO_BENCH_MOUNT:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKORIMO_SANITIZE=OFF -DKORIMO_WERROR=OFF -DKORIMO_BUILD_TESTS=OFF -DKORIMO_BUILD_BENCH=ON
    cmake --build "$build" --target korimo-bench-mount -j "${BENCH_JOBS:-4}"
    KORIMO_BENCH_MOUNT=$build/bin/korimo-bench-mount
  fi

  if [ ! -f "$root/tests/service/node_modules/s3rver/package.json" ]; then
    (cd "$root/tests/service" && npm ci --no-audit --no-fund --loglevel=error)
  fi

  # The service is reached as s3.korimo.localhost and its siblings. libcurl
  # resolves *.localhost to loopback by itself, rclone does not: the run gets
  # a private mount namespace with its own /etc/hosts naming them (the
  # machine's file is left alone, and every mount of the run stays inside).
  hosts=$(mktemp /tmp/korimo-bench-hosts.XXXXXX)
  trap 'rm -f "$hosts"' EXIT
  cat /etc/hosts >"$hosts"
  echo "127.0.0.1 korimo.localhost s3.korimo.localhost iam.korimo.localhost console.korimo.localhost control.korimo.localhost" >>"$hosts"
  status=0
  KORIMO_BENCH_INNER=1 KORIMO_BENCH_HOSTS=$hosts KORIMO_BENCH_MOUNT=$KORIMO_BENCH_MOUNT \
    unshare --mount --propagation private "$0" "$@" || status=$?
  exit $status
fi

# Inside the private namespace.
mount --bind "$KORIMO_BENCH_HOSTS" /etc/hosts
# A private session bus with an unlocked keyring holds the client's login.
# bench.py unmounts every client and stops the service on exit and on
# SIGINT/SIGTERM; the namespace takes any mount left behind with it.
exec "$root/scripts/with-session-bus.sh" python3 "$root/bench/bench.py" "$@"
