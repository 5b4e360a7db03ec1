#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it. Extra arguments
# go to the client (for example "auto", as at login); "--build-only" stops
# after the build.
#
# Without a configured service (no "serviceDomain" in ~/korimo-client.plist
# and no KORIMO_SERVICE_DOMAIN in the environment) it first starts the local
# test service on 127.0.0.1 with a demo account, trusts its own throwaway
# certificate authority for this run only, and points the client at it. The
# service stops when the client quits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORIMO_RUN_BUILD_DIR:-$root/build-run}

"$root/scripts/install-deps.sh"
# The program alone (no tests, no benchmarks), in the folder that the
# install step of the README reuses. Later starts rebuild only what changed.
if [ ! -x "$build/bin/korimo-client" ]; then
  echo "run: building the client in $build; the first build takes about 30 minutes of compiler time (4 to 5 minutes on an idle 8-core machine), later starts reuse it"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORIMO_BUILD_TESTS=OFF -DKORIMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
# "--build-only": the build alone, for the install step of the README.
if [ "${1:-}" = --build-only ]; then
  echo "run: built $build/bin/korimo-client"
  exit 0
fi

configured() {
  [ -n "${KORIMO_SERVICE_DOMAIN:-}" ] && return 0
  [ -f "$HOME/korimo-client.plist" ] && grep -q serviceDomain "$HOME/korimo-client.plist" 2>/dev/null
}

service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT

# A client that runs already holds its instance lock: this start only
# brings its window forward (the program says so), with no service of its own.
running() {
  local runtime=${XDG_RUNTIME_DIR:-/tmp}
  case "$runtime" in /*) ;; *) runtime=/tmp ;; esac
  local lock="$runtime/korimo-client/instance.lock"
  [ -f "$lock" ] && ! flock -n "$lock" true 2>/dev/null
}
# The client's "Start at login" entry starts it through this script, with
# the same service settings.
export KORIMO_RUN_SCRIPT="$root/scripts/run.sh"
if running; then
  exec "$build/bin/korimo-client" "$@"
fi

if ! configured; then
  state=${XDG_STATE_HOME:-$HOME/.local/state}/korimo-client/local-service
  mkdir -p "$state"
  chmod 700 "$state"
  if [ ! -d "$root/tests/service/node_modules" ]; then
    (cd "$root/tests/service" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  "$root/scripts/make-test-ca.sh" "$state/ca"
  port_file="$state/port"
  rm -f "$port_file"
  # The service prints "listening <port>" once it accepts connections.
  node "$root/tests/service/server.js" --port "${KORIMO_LOCAL_PORT:-0}" --cert-dir "$state/ca" \
    --data-dir "$state/data" --no-stdin-watch > "$port_file" &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^listening ' "$port_file" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || { echo "run: the local test service did not start" >&2; exit 1; }
    sleep 0.1
  done
  port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$port_file" | head -n 1)
  [ -n "$port" ] || { echo "run: the local test service did not report its port" >&2; exit 1; }
  export KORIMO_SERVICE_DOMAIN="korimo.localhost:$port"
  export SSL_CERT_FILE="$state/ca/ca.pem"
  email=${KORIMO_DEMO_EMAIL:-demo@korimo.localhost}
  password=${KORIMO_DEMO_PASSWORD:-demo-password}
  curl -sf --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" \
    "https://control.korimo.localhost:$port/accounts" >/dev/null
  echo "run: local test service at $KORIMO_SERVICE_DOMAIN; log in as $email with the password $password"
fi

"$build/bin/korimo-client" "$@"
