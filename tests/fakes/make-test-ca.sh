#!/usr/bin/env bash
# Makes a throw-away certificate authority and a certificate for the test relay host
# "relay.test" and "*.relay.test" (covering "0.relay.test" and "{port}.relay.test").
# Usage: make-test-ca.sh OUTDIR   -> OUTDIR/ca.pem, OUTDIR/relay.pem, OUTDIR/relay.key
set -euo pipefail
out=${1:?usage: make-test-ca.sh OUTDIR}
host=${TEST_RELAY_HOST:-relay.test}
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tvx test CA" -keyout "$tmp/ca.key" -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=$host" -keyout relay.key -out "$tmp/relay.csr" 2>/dev/null

cat > "$tmp/ext.cnf" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:$host,DNS:*.$host
EXT

openssl x509 -req -in "$tmp/relay.csr" -CA ca.pem -CAkey "$tmp/ca.key" -CAcreateserial \
  -CAserial "$tmp/ca.srl" -days 2 -extfile "$tmp/ext.cnf" -out relay.pem 2>/dev/null
chmod 600 relay.key
