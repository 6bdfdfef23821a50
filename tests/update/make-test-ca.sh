#!/bin/sh
# Makes a throw-away certificate authority and a server certificate it signed, for the local
# update server of the tests: make-test-ca.sh DIR NAME... (host names or IP addresses). Writes
# DIR/ca.pem, DIR/server.pem and DIR/server.key. Nothing outside the tests ever trusts the CA.
set -eu
dir=$1
shift
san=""
for name in "$@"; do
    case $name in
    *[!0-9.]*) entry="DNS:$name" ;;
    *) entry="IP:$name" ;;
    esac
    san="${san:+$san,}$entry"
done
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=Velm test update CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=$1" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl ca.key
