#!/usr/bin/env bash
# Quillmark's whole sign as a process against `xmlsec1 --sign` doing the
# same work: one enveloped RSA-SHA256 signature over the same template file
# of N MiB, the key on a SoftHSM2 token behind the token simulator for
# Quillmark (a page in the page host: createTemplateByFile, sign,
# getSignedDocumentByFile) and in a PEM file for xmlsec1. Runs alternate in
# pairs; it prints, per size, the medians and ranges of the wall-clock times,
# of the ratio xmlsec1 / Quillmark within each pair, and of each side's peak
# memory as a multiple of the document's size. Both outputs are checked with
# `xmlsec1 --verify` under the signer's certificate.
#
#   bench/quillmark_process.sh PAGEHOST REGSVR QUILLMARK TOKENSIM_DIR [ROUNDS] [MIB...]
#
# PAGEHOST, REGSVR: keystead-pagehost and keystead-regsvr of a build;
# QUILLMARK: its libquillmark.so; TOKENSIM_DIR: the simulator's copies
# (build/lib/tokensim). ROUNDS: pairs per size (default 5); MIB: the sizes
# (default 1 10 100).
set -euo pipefail
[ $# -ge 4 ] || {
    sed -n '2,18p' "$0" >&2
    exit 2
}
pagehost=$(realpath "$1") regsvr=$(realpath "$2") quillmark=$(realpath "$3")
tokensim=$(realpath "$4")
rounds=${5:-5}
shift $(($# < 5 ? $# : 5))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 100)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KEYSTEAD_HOME=$work/home TMPDIR=$work/tmp
export KEYSTEAD_MODULE_PATH=$tokensim
export KEYSTEAD_TOKENSIM_CONTROL=$work/tokensim-control
export SOFTHSM2_CONF=$work/softhsm2.conf
unset KEYSTEAD_CERT_STORE KEYSTEAD_DEBUG TEMP TMP
mkdir -p "$KEYSTEAD_HOME" "$TMPDIR" "$work/tokens"
cd "$work"

# The signer: a 2048-bit RSA key in a PEM file and on the token (CKA_ID
# 4B53), as the examples' demo token has it.
pin=246810 softhsm=/usr/lib/softhsm/libsofthsm2.so
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" > "$SOFTHSM2_CONF"
printf 'slot 0 description Rainbow iKey 3000\nslot 0 manufacturer SafeNet, Inc.\n' \
    > "$KEYSTEAD_TOKENSIM_CONTROL"
softhsm2-util --init-token --free --label "Keystead bench" --pin "$pin" --so-pin 1234567 \
    > /dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
    -subj "/C=TW/O=Keystead Bench/CN=Bench Signer" 2> /dev/null
openssl x509 -in cert.pem -outform DER -out cert.der
openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object key.der --type privkey \
    --id 4B53 --label "Bench Signer" > /dev/null 2>&1
pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object cert.der --type cert \
    --id 4B53 --label "Bench Signer" > /dev/null 2>&1
"$regsvr" /s "$quillmark"

printf 'dialog quillmark/104 pin "%s" click "OK"\n' "$pin" > sign.answers
cat > sign.js << EOF
var quillmark = new ActiveXObject("Quillmark.QuillmarkCtrl");
quillmark.setLanguage("en_US");
quillmark.LoginAgencyType = 4;  // the control's own PIN dialog, no countdown
var rc = quillmark.initSecCtrl("dkck201.dll");
if (rc == 0) rc = quillmark.createTemplateByFile("$work/template.xml", "sig1");
if (rc == 0) rc = quillmark.sign("$(openssl base64 -A -in cert.der)");
if (rc == 0) rc = quillmark.getSignedDocumentByFile("$work/quillmark-signed.xml");
print("rc:", rc);
if (rc != 0) print("error:", quillmark.LastErrorStr);
EOF

# A payment batch of about N MiB under one signature template.
make_template() {
    local bytes=$(($1 << 20))
    python3 - "$bytes" > template.xml << 'EOF'
import sys
size = int(sys.argv[1])
head = '<?xml version="1.0" encoding="UTF-8"?>\n<Batch xmlns="urn:keystead:bench">'
item = '<Item n="%d"><Payee>Keystead Bank &amp; Trust</Payee><Amount>1234.56</Amount></Item>\n'
out = [head]
total, i = len(head), 0
while total < size:
    line = item % i
    out.append(line)
    total += len(line)
    i += 1
out.append(
    '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="sig1"><ds:SignedInfo>'
    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
    '<ds:Reference URI=""><ds:Transforms><ds:Transform '
    'Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>'
    '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
    '<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>'
    '<ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature></Batch>')
sys.stdout.write(''.join(out))
EOF
}

# run NAME COMMAND...: the wall-clock seconds and the peak resident kB.
run() {
    local name=$1
    shift
    /usr/bin/time -f '%e %M' -o "$name.time" "$@" > "$name.out" 2> "$name.err" ||
        { cat "$name.out" "$name.err" >&2; echo "FAILED: $name" >&2; exit 1; }
    cat "$name.time"
}

verify() {
    xmlsec1 --verify --pubkey-cert-pem cert.pem --enabled-key-data key-name "$1" \
        > /dev/null 2>&1 || { echo "FAILED: $1 does not verify" >&2; exit 1; }
}

# median and range of the numbers on stdin
summary() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3g (%.3g to %.3g)", m, v[1], v[NR] }'
}

printf '%-6s %-24s %-24s %-22s %-22s %-22s\n' MiB "Quillmark s" "xmlsec1 s" \
    "xmlsec1/Quillmark" "Quillmark peak/doc" "xmlsec1 peak/doc"
for mib in "${sizes[@]}"; do
    make_template "$mib"
    document=$(stat -c %s template.xml)
    : > q.txt
    : > x.txt
    : > ratio.txt
    : > qmem.txt
    : > xmem.txt
    for ((round = 0; round < rounds; ++round)); do
        read -r qs qkb < <(run quillmark "$pagehost" --url https://localhost/ebank/sign.html \
            --answers sign.answers sign.js)
        grep -q '^rc: 0$' quillmark.out || { cat quillmark.out >&2; exit 1; }
        read -r xs xkb < <(run xmlsec1 xmlsec1 --sign --privkey-pem key.pem,cert.pem \
            --output xmlsec1-signed.xml template.xml)
        echo "$qs" >> q.txt
        echo "$xs" >> x.txt
        awk -v q="$qs" -v x="$xs" 'BEGIN { print x / q }' >> ratio.txt
        awk -v k="$qkb" -v d="$document" 'BEGIN { print k * 1024 / d }' >> qmem.txt
        awk -v k="$xkb" -v d="$document" 'BEGIN { print k * 1024 / d }' >> xmem.txt
    done
    verify quillmark-signed.xml
    verify xmlsec1-signed.xml
    printf '%-6s %-24s %-24s %-22s %-22s %-22s\n' "$mib" "$(summary < q.txt)" \
        "$(summary < x.txt)" "$(summary < ratio.txt)" "$(summary < qmem.txt)" \
        "$(summary < xmem.txt)"
done
