#!/usr/bin/env bash
# The main job on a demo token made on the spot: a SoftHSM2 token (reached
# through the token simulator) receives an RSA key and its certificate under
# one CKA_ID; Keystead finds the key by the certificate, signs a PKCS#1 block
# of the message's SHA-256 digest raw, prints the signature in hexadecimal,
# and openssl confirms it.
# Usage: tools/demo.sh [message]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KEYSTEAD_BUILD_DIR:-$top/build}
message=${1:-"Keystead demo: transfer 100.00 to account 0123-456789"}

"$top/tools/install-deps.sh"
generator=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && generator=()
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j "$(nproc)" --target keystead-sign-demo tokensim > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" > "$SOFTHSM2_CONF"
pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
so_pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
softhsm=/usr/lib/softhsm/libsofthsm2.so

echo "== a demo token with a key and its certificate (CKA_ID 4B53)"
softhsm2-util --init-token --free --label "Keystead demo" --pin "$pin" --so-pin "$so_pin" > /dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
    -subj "/C=TW/O=Keystead Demo Bank/CN=Demo Signer" 2> /dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object key.der --type privkey \
    --id 4B53 --label "Demo Signer" > /dev/null
pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object cert.der --type cert \
    --id 4B53 --label "Demo Signer" > /dev/null
openssl x509 -in cert.pem -noout -subject

echo "== the block: PKCS#1 type 1 padding around the DigestInfo of SHA-256(message)"
printf '%s' "$message" > message.txt
digest=$(openssl dgst -sha256 -r message.txt | cut -d' ' -f1)
block="0001$(printf 'FF%.0s' $(seq 202))00"
block+="3031300D060960864801650304020105000420${digest^^}"
echo "message: $message"

echo "== Keystead signs the block raw with the token's key"
KEYSTEAD_DEMO_PIN=$pin "$build/bin/keystead-sign-demo" "$build/lib/tokensim/libtokensim.so" \
    cert.der "$block" > signature.hex
cat signature.hex

echo "== openssl checks the signature"
perl -ne 'chomp; print pack("H*", $_)' signature.hex > signature.bin
openssl x509 -in cert.pem -pubkey -noout > public.pem
openssl pkeyutl -verifyrecover -pubin -inkey public.pem -pkeyopt rsa_padding_mode:none \
    -in signature.bin -out recovered.bin
recovered=$(od -An -v -tx1 recovered.bin | tr -d ' \n')
[ "${recovered^^}" = "$block" ] || { echo "recovered block differs" >&2; exit 1; }
openssl dgst -sha256 -verify public.pem -signature signature.bin message.txt
