#!/usr/bin/env bash
# Makes a throw-away certificate authority and, signed by it, a certificate for the test relay host
# "relay.test" and "*.relay.test" (covering "0.relay.test" and "{port}.relay.test"), plus one
# certificate for each further HOST named, likewise for HOST and "*.HOST" (several relays, the
# service's host).
# Usage: make-test-ca.sh OUTDIR [HOST...]
#   -> OUTDIR/ca.pem, OUTDIR/relay.pem, OUTDIR/relay.key, and OUTDIR/HOST.pem, OUTDIR/HOST.key
set -euo pipefail
out=${1:?usage: make-test-ca.sh OUTDIR [HOST...]}
shift
host=${TEST_RELAY_HOST:-relay.test}
for extra in "$@"; do
  [[ $extra =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || { echo "make-test-ca.sh: bad host name '$extra'" >&2; exit 2; }
done
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tvx test CA" -keyout "$tmp/ca.key" -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {  # issue HOST NAME -> NAME.pem, NAME.key for HOST and *.HOST
  local name=$2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$1" -keyout "$name.key" -out "$tmp/$name.csr" 2>/dev/null
  cat > "$tmp/$name.cnf" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:$1,DNS:*.$1
EXT
  openssl x509 -req -in "$tmp/$name.csr" -CA ca.pem -CAkey "$tmp/ca.key" -CAcreateserial \
    -CAserial "$tmp/ca.srl" -days 2 -extfile "$tmp/$name.cnf" -out "$name.pem" 2>/dev/null
  chmod 600 "$name.key"
}

issue "$host" relay
for extra in "$@"; do
  issue "$extra" "$extra"
done
