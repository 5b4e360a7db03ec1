#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with an unlocked secret store
# (gnome-keyring), as a desktop session would offer it. The keyring lives in a
# throwaway folder, so the user's own keyring is never read or written. The
# command's output and exit status are passed on unchanged.
#
# Without dbus-run-session or gnome-keyring-daemon the command runs as it is
# (tests that need the secret store then skip and say why).
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi

if [ "${KORIMO_SESSION_BUS_INNER:-}" = 1 ]; then
  # Inside the private bus: start the keyring daemon in the foreground (so its
  # process id is known and it is stopped afterwards) and let it create and
  # unlock its login keyring with a throwaway password read from standard
  # input (an empty one leaves it without a default collection).
  unset KORIMO_SESSION_BUS_INNER
  home=$KORIMO_KEYRING_HOME
  unset KORIMO_KEYRING_HOME
  printf '%s' korimo-test-keyring | XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$home/daemon.out" 2>"$home/daemon.log" &
  daemon=$!
  # Wait (at most 10 s) until it owns the Secret Service name on the bus.
  ready=0
  for _ in $(seq 100); do
    if ! kill -0 "$daemon" 2>/dev/null; then break; fi
    if command -v dbus-send >/dev/null 2>&1; then
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q 'boolean true'; then
        ready=1
        break
      fi
    elif [ -S "$home/run/keyring/control" ]; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ "$ready" != 1 ]; then
    echo "with-session-bus: gnome-keyring-daemon did not come up:" >&2
    cat "$home/daemon.log" >&2
  fi
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$status"
fi

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$@"
fi

keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/korimo-keyring-XXXXXX") || exec "$@"
mkdir -p "$keyring_home/data" "$keyring_home/run"
chmod 700 "$keyring_home/run"

KORIMO_SESSION_BUS_INNER=1 KORIMO_KEYRING_HOME="$keyring_home" \
  dbus-run-session -- "$0" "$@"
status=$?
rm -rf "$keyring_home"
exit "$status"
