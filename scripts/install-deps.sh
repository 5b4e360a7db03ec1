#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test on a
# fresh Debian 12 machine. Idempotent and non-interactive; needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries of the core
  nlohmann-json3-dev libutf8proc-dev uuid-dev
  # folder cipher (library; the command line tool checks it in the tests)
  libssl-dev openssl
  # mounting
  libfuse3-dev fuse3
  # storage backend: HTTP, XML, secret store, the override property list,
  # MIME types; D-Bus for the idle inhibitor and the network state
  libcurl4-openssl-dev libpugixml-dev libsecret-1-dev libplist-dev media-types
  libsystemd-dev
  # application shell and windows (libxcb: whether an X display answers);
  # screenshots under a virtual display
  qt6-base-dev qt6-base-dev-tools libxcb1-dev xvfb xauth imagemagick
  # desktop tests: a tray host, clicks on the virtual display, the desktop
  # entry's validator
  trayer xdotool desktop-file-utils
  # tests: a private session bus with a real secret store, fake system
  # services, the reference signer for the request signatures
  libgtest-dev libgmock-dev dbus dbus-bin gnome-keyring python3-dbusmock
  python3-botocore
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi

# The local test service runs on Node.js; Debian's own is enough when the
# machine has none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing nodejs and npm"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends nodejs npm
fi
