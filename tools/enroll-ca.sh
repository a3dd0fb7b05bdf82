#!/usr/bin/env bash
# A throw-away certification authority for the enrollment demo and tests: it
# takes a PKCS#10 request as Base64 of its DER (any line layout, as the
# enrollment control returns it), checks its signature, issues a certificate
# for it with `openssl x509 -req` and prints the certificate and the CA's
# own as a "certs-only" PKCS#7 message (`openssl crl2pkcs7 -nocrl`) in
# Base64 lines of 76 characters.
#
# Usage: tools/enroll-ca.sh CA_DIR REQUEST_FILE [--without-ca]
#   CA_DIR        the CA's key and certificate, made there on first use
#   REQUEST_FILE  the request as Base64
#   --without-ca  leave the CA's certificate out of the message
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { sed -n '10,13p' "$0" >&2; exit 2; }
ca_dir=$1 request=$2 chain=yes
[ "${3:-}" = --without-ca ] && chain=no
[ -n "${3:-}" ] && [ "$3" != --without-ca ] && { sed -n '10,13p' "$0" >&2; exit 2; }
mkdir -p "$ca_dir"
umask 077

if [ ! -f "$ca_dir/ca.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/C=TW/O=Keystead Demo Bank/CN=Keystead Demo CA" \
        -keyout "$ca_dir/ca.key" -out "$ca_dir/ca.pem" 2> /dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tr -d '\r\n\t ' < "$request" | base64 -d > "$work/request.der"
openssl req -inform DER -in "$work/request.der" -verify -noout 2> /dev/null ||
    { echo "enroll-ca: the request's signature does not verify" >&2; exit 1; }
openssl req -inform DER -in "$work/request.der" -out "$work/request.pem"
serial=0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
openssl x509 -req -in "$work/request.pem" -CA "$ca_dir/ca.pem" -CAkey "$ca_dir/ca.key" \
    -set_serial "$serial" -days 365 -extfile <(printf 'keyUsage=critical,digitalSignature,nonRepudiation\n') \
    -out "$work/issued.pem" 2> /dev/null
certificates=(-certfile "$work/issued.pem")
[ $chain = yes ] && certificates+=(-certfile "$ca_dir/ca.pem")
openssl crl2pkcs7 -nocrl "${certificates[@]}" -outform DER -out "$work/issued.p7b"
base64 -w 76 "$work/issued.p7b"
