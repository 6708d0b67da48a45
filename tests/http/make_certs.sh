#!/usr/bin/env bash
# Test certificates, made fresh for each run in DIR:
#   ca.pem            the test CA (what SSL_CERT_FILE points at)
#   server.pem/.key   for 127.0.0.1, ::1 and localhost, signed by the CA
#   other.pem/.key    for other.example only, signed by the CA
#   rogue.pem/.key    for 127.0.0.1 and localhost, signed by an untrusted CA
#   expired.pem/.key  for 127.0.0.1 and localhost, signed by the CA, expired
#                     a day ago
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { openssl "$@" >/dev/null 2>&1; }
ca() {  # name
  q req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "/CN=Zoduraz Test $1" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # name ca san [days]
  q req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  q x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "${4:-2}" -extfile "$1.ext"
}
ca ca
ca rogueca
leaf server ca "IP:127.0.0.1,IP:::1,DNS:localhost"
leaf other ca "DNS:other.example"
leaf rogue rogueca "IP:127.0.0.1,DNS:localhost"
leaf expired ca "IP:127.0.0.1,DNS:localhost" -1
echo ok
