#!/usr/bin/env bash
# The whole-process signing page against pkcs11-tool on the same token.
#
#   bench/sign_page_vs_pkcs11_tool.sh [BUILD_DIR] [PAIRS]
#
# Keystead: examples/sign.js through keystead-pagehost with sign.answers, as
# tools/demo.sh runs it (Pickwell selects the certificate on the token,
# Inkstone logs in with the PIN from the answers and makes one signature).
# Reference: `pkcs11-tool --sign` (log in, SHA256-RSA-PKCS over the same data)
# through the same token simulator copy (dkck201.dll) on the same SoftHSM2
# token. Both are whole processes; each pair runs the two back to back, in
# alternating order, and the ratio of a pair is the reference's time divided
# by the page's (above 1: the page is faster). Prints each side's median and
# range and the median and range of the pair ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
pairs=${2:-41}
pagehost=$build/bin/keystead-pagehost
regsvr=$build/bin/keystead-regsvr
tokensim=$build/lib/tokensim
for file in "$pagehost" "$regsvr" "$tokensim/dkck201.dll" "$build/lib/pickwell/libpickwell.so" \
    "$build/lib/inkstone/libinkstone.so"; do
    [ -e "$file" ] || { echo "missing $file: build the tree first" >&2; exit 2; }
done
command -v pkcs11-tool > /dev/null || { echo "pkcs11-tool is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
export KEYSTEAD_HOME=$work/home TEMP=$work/tmp KEYSTEAD_MODULE_PATH=$tokensim
export KEYSTEAD_TOKENSIM_CONTROL=$work/tokensim-control SOFTHSM2_CONF=$work/softhsm2.conf
unset KEYSTEAD_CERT_STORE KEYSTEAD_DEBUG KEYSTEAD_DISPLAY_BACKEND
mkdir -p "$KEYSTEAD_HOME" "$TEMP" "$work/tokens"
cd "$work"

# The demo token of the examples: a Rainbow slot, one RSA key and its
# certificate under one CKA_ID.
pin=246810
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" > "$SOFTHSM2_CONF"
printf 'slot 0 description Rainbow iKey 3000\nslot 0 manufacturer SafeNet, Inc.\n' \
    > "$KEYSTEAD_TOKENSIM_CONTROL"
softhsm2-util --init-token --free --label "Keystead demo" --pin "$pin" --so-pin 13572468 > /dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
    -subj "/C=TW/O=Keystead Demo Bank/CN=Demo Signer" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2> /dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
module=$tokensim/dkck201.dll
for object in privkey:key.der cert:cert.der; do
    pkcs11-tool --module "$module" --login --pin "$pin" --write-object "${object#*:}" \
        --type "${object%%:*}" --id 4B53 --label "Demo Signer" > /dev/null 2>&1
done
"$regsvr" /s "$build/lib/pickwell/libpickwell.so"
"$regsvr" /s "$build/lib/inkstone/libinkstone.so"
printf '%s' "轉帳 Transfer 100.00 TWD to account 0123-456789" > data.txt

page() {
    "$pagehost" --url https://ebank.keystead-bank.example/transfer.html \
        --answers "$top/examples/sign.answers" "$top/examples/sign.js" > page.txt 2>&1
}
reference() {
    pkcs11-tool --module "$module" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS \
        --id 4B53 --input-file data.txt --output-file signature.bin > reference.txt 2>&1
}
# The wall time of one run in microseconds.
timed() {
    local start=$EPOCHREALTIME
    "$@"
    local end=$EPOCHREALTIME
    echo $((${end/./} - ${start/./}))
}

# Both sides must do their work before anything is timed.
page && grep -q '^signPKCS1: 0$' page.txt || { cat page.txt >&2; echo "the page did not sign" >&2; exit 1; }
reference && [ -s signature.bin ] || { cat reference.txt >&2; echo "pkcs11-tool did not sign" >&2; exit 1; }

: > times.txt
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        p=$(timed page) r=$(timed reference)
    else
        r=$(timed reference) p=$(timed page)
    fi
    echo "$p $r" >> times.txt
done

summary() {  # column of times.txt (or ratio) -> median and range
    sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %s, range %s to %s\n", m, v[1], v[NR] }'
}
echo "pairs: $pairs"
echo "signing page (ms):  $(awk '{ printf "%.2f\n", $1 / 1000 }' times.txt | summary)"
echo "pkcs11-tool (ms):   $(awk '{ printf "%.2f\n", $2 / 1000 }' times.txt | summary)"
echo "ratio (reference / page): $(awk '{ printf "%.3f\n", $2 / $1 }' times.txt | summary)"
