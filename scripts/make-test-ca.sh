#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for the
# local test service in the folder given as $1:
#   ca.pem / ca-key.pem          the authority (trusted by tests via SSL_CERT_FILE)
#   server.pem / server-key.pem  the service's certificate, valid for
#                                *.korimo.localhost, korimo.localhost,
#                                *.localhost, localhost and 127.0.0.1
# Does nothing when all four files already exist. Needs the openssl CLI.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
# Test processes may call this at the same time for one folder: one makes the
# set, the others wait and then find it.
exec 9>"$dir/.lock"
flock 9
if [ -s "$dir/ca.pem" ] && [ -s "$dir/ca-key.pem" ] && [ -s "$dir/server.pem" ] &&
  [ -s "$dir/server-key.pem" ]; then
  exit 0
fi

# Build in a private folder and move the results in place at the end, so a
# concurrent or interrupted run never leaves a half-written set behind.
work=$(mktemp -d "$dir/.make-ca-XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/CN=Korimo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -subj "/CN=korimo.localhost" \
  -keyout "$work/server-key.pem" -out "$work/server.csr" 2>/dev/null

cat >"$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:*.korimo.localhost,DNS:korimo.localhost,DNS:*.localhost,DNS:localhost,IP:127.0.0.1
EXT

openssl x509 -req -sha256 -days 3650 -in "$work/server.csr" \
  -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

chmod 600 "$work/ca-key.pem" "$work/server-key.pem"
for f in ca-key.pem ca.pem server-key.pem server.pem; do
  mv -f "$work/$f" "$dir/$f"
done
