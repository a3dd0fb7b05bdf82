#!/usr/bin/env bash
# Runs one of the examples through the page host in a throw-away place of its
# own (registry, user store, SoftHSM2 token behind the token simulator) and
# checks its output with openssl.
#
#   examples/run-example.sh CASE PAGEHOST REGSVR PICKWELL INKSTONE TOKENSIM_DIR
#
# CASE: sign             the road of one signing request; openssl verifies;
#                        the headless page host opened no drawing library
#       sign-refused     the same from a page whose address is not allowed: 61
#       sign-cancelled   the same with the PIN dialog cancelled: 28
#       select-store     a choice from the user's store; fields checked
#       pin-block        the PIN block under a server key made for the run;
#                        openssl opens both blocks field by field
#       sign-screen      the signing road on real windows (needs DISPLAY and
#                        xdotool): the PIN typed and Enter pressed through
#                        the X server; openssl verifies
#       sign-screen-escaped  the same with Esc in the PIN dialog: 28
#       sign-by-hand     the signing road on real windows for a person, who
#                        types the demo PIN 246810; openssl verifies
#       token-check      the token check on the demo token; the matched name
#                        is the certificate's common name as openssl reads it
#       token-check-refused
#                        the same from a page whose address is not allowed: 61
#       enroll           the road of one enrolment (enroll.js, Seedwell in
#                        KEYSTEAD_EXAMPLE_CONTROLS): the request, the demo
#                        CA's certificate installed, a signature with it;
#                        openssl and pkcs11-tool check each step
#       xml-sign         an XML signature made by Quillmark; xmlsec1 verifies
#                        it under the token's certificate, and refuses a
#                        tampered copy
#       xml-sign-select  the same with the certificate chosen by Pickwell
#       installed        the controls as tools/install-test.sh installed them:
#                        each class registered under the library it was
#                        registered from, the signing road verified, then
#                        every control unregistered and none of the keys
#                        registration wrote left (the empty roots CLSID and
#                        AppID, which the classes share, stay)
#       page SCRIPT... ANSWERS URL
#                        a page of one's own: its scripts, run in order in
#                        one page, with its answers file under its page
#                        address, on the same demo token and store; no checks.
#                        A page that prints a "pkcs10:" line visits again with
#                        the demo CA's answer (tools/enroll-ca.sh) in the
#                        variable issuedPkcs7
# PAGEHOST, REGSVR: keystead-pagehost and keystead-regsvr; PICKWELL, INKSTONE:
# the control libraries; TOKENSIM_DIR: the directory of the simulator's copies.
# KEYSTEAD_EXAMPLE_CONTROLS: further control libraries to register
# (":"-separated paths).
set -euo pipefail
usage() {
    sed -n '2,49p' "$0" >&2
    exit 2
}
if [ "${1:-}" = page ]; then
    [ $# -ge 9 ] || usage
    own_scripts=()
    for script in "${@:7:$# - 8}"; do
        own_scripts+=("$(realpath "$script")")
    done
    own_answers=$(realpath "${@: -2:1}") own_url=${@: -1}
    set -- "${@:1:6}"
fi
[ $# -eq 6 ] || usage
case=$1 pagehost=$2 regsvr=$3 pickwell=$4 inkstone=$5 tokensim=$6
examples=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$examples/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As an ordinary Linux session has it: no TEMP or TMP, so the controls'
# temporary files go to TMPDIR (here the run's own).
export KEYSTEAD_HOME=$work/home TMPDIR=$work/tmp
export KEYSTEAD_MODULE_PATH=$tokensim
export KEYSTEAD_TOKENSIM_CONTROL=$work/tokensim-control
export SOFTHSM2_CONF=$work/softhsm2.conf
unset KEYSTEAD_CERT_STORE KEYSTEAD_DEBUG TEMP TMP
mkdir -p "$KEYSTEAD_HOME" "$TMPDIR" "$work/tokens"
cd "$work"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The controls in the private registry.
IFS=: read -r -a more_controls <<< "${KEYSTEAD_EXAMPLE_CONTROLS:-}"
controls=("$pickwell" "$inkstone")
for control in "${more_controls[@]}"; do
    [ -z "$control" ] || controls+=("$control")
done
for control in "${controls[@]}"; do
    "$regsvr" /s "$control"
done

# The registry's keys and the InprocServer32 library of each class.
registry_keys() {
    cat "$KEYSTEAD_HOME"/registry/*.reg 2> /dev/null | grep '^\[' | sort || true
}
registered_servers() {
    cat "$KEYSTEAD_HOME"/registry/*.reg 2> /dev/null |
        awk '/^\[/ { key = $0 } key ~ /\\InprocServer32\]$/ && /^@=/ { sub(/^@="/, ""); sub(/"$/, ""); print }' |
        sort -u
}

# A demo token: SoftHSM2 behind the simulator, whose slot looks like a
# Rainbow reader so that the dkck201.dll module family finds it; an RSA key
# and its certificate under one CKA_ID. The PIN is the one sign.answers types.
make_token() {
    local pin=246810 so_pin softhsm=/usr/lib/softhsm/libsofthsm2.so
    so_pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$work/tokens" > "$SOFTHSM2_CONF"
    printf 'slot 0 description Rainbow iKey 3000\nslot 0 manufacturer SafeNet, Inc.\n' \
        > "$KEYSTEAD_TOKENSIM_CONTROL"
    softhsm2-util --init-token --free --label "Keystead demo" --pin "$pin" \
        --so-pin "$so_pin" > /dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 \
        -subj "/C=TW/O=Keystead Demo Bank/CN=Demo Signer" \
        -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2> /dev/null
    openssl x509 -in cert.pem -outform DER -out cert.der
    openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
    pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object key.der \
        --type privkey --id 4B53 --label "Demo Signer" > /dev/null
    pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object cert.der \
        --type cert --id 4B53 --label "Demo Signer" > /dev/null
}

# Two certificates in the user's store "MY", each with a key link.
make_store() {
    local store=$KEYSTEAD_HOME/store/MY name serial=0x4B5300A1
    mkdir -p "$store"
    for name in "Alice Chen" "Bob Lin"; do
        local file=${name// /-}
        serial=$((serial + 1))
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$file.key.pem" -out "$file.pem" \
            -days 60 -subj "/C=TW/O=Keystead Demo Bank/CN=$name" -set_serial "$serial" \
            -addext "keyUsage=critical,digitalSignature" 2> /dev/null
        openssl x509 -in "$file.pem" -outform DER -out "$store/$file.cer"
        printf 'Microsoft Enhanced Cryptographic Provider v1.0\n' > "$store/$file.cer.key"
    done
}

# The value of the page's line "name: value".
field() {
    sed -n "s/^$1: //p" out.txt | head -n 1
}

# run_page URL ANSWERS SCRIPT...: the page's scripts run in order in one
# page, as its script elements are.
run_page() {
    local url=$1 answers=$2 script copy scripts=()
    local status=0
    shift 2
    [[ $answers = /* ]] || answers=$examples/$answers
    for script in "$@"; do
        [[ $script = /* ]] || script=$examples/$script
        # A page that names "@SIGNER_CERTIFICATE@" gets the demo token's.
        if [ -f cert.der ] && grep -q '@SIGNER_CERTIFICATE@' "$script"; then
            copy=$work/page.js
            [ ${#scripts[@]} -eq 0 ] || copy=$work/page-$((${#scripts[@]} + 1)).js
            sed "s|@SIGNER_CERTIFICATE@|$(openssl base64 -A -in cert.der)|" "$script" > "$copy"
            script=$copy
        fi
        scripts+=("$script")
    done
    "$pagehost" --url "$url" --answers "$answers" "${scripts[@]}" \
        > out.txt 2> err.txt || status=$?
    cat out.txt
    cat err.txt >&2
    [ "$status" -eq 0 ] || fail "the page host ended with status $status"
}

# The page on real windows, as a person at the screen works it: the PIN
# dialog is found on the X server by its caption, then keys go to it
# through the X server ("pin": the demo PIN and Enter; "escape": Esc).
run_page_screen() {
    local url=$1 script=$examples/$2 keys=$3 status=0 window
    if [ -z "${DISPLAY:-}" ]; then
        [ -z "${KEYSTEAD_REQUIRE_DISPLAY:-}" ] || fail "no display (DISPLAY is not set)"
        echo "SKIPPED: no display"
        exit 77
    fi
    command -v xdotool > /dev/null || fail "xdotool is not installed"
    # Never a hang: the page gets two minutes.
    timeout 120 "$pagehost" --url "$url" --dialogs screen "$script" > out.txt 2> err.txt &
    local host=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Token Login$' | head -n 1) ||
        true
    if [ -z "$window" ]; then
        kill "$host" 2> /dev/null || true
        fail "the PIN dialog did not appear on the screen"
    fi
    xdotool windowfocus --sync "$window"
    sleep 0.3
    if [ "$keys" = pin ]; then
        xdotool type --delay 30 246810
        xdotool key Return
    else
        xdotool key Escape
    fi
    wait "$host" || status=$?
    cat out.txt
    cat err.txt >&2
    [ "$status" -eq 0 ] || fail "the page host ended with status $status"
}

# On a token that is not a "Model 400" the digest road has the token apply
# raw RSA to a modulus-length block that holds the bare SHA-256 digest of the
# page's data in its last bytes: openssl recovers the block with the public
# key of the certificate (named by the openssl x509 arguments) and compares.
expect_raw_sha256_signature() {
    printf '%s' "$(field data)" > data.txt
    field signature | perl -ne 'chomp; print pack("H*", $_)' > signature.bin
    openssl x509 "$@" -pubkey -noout > public.pem
    openssl pkeyutl -verifyrecover -pubin -inkey public.pem -pkeyopt rsa_padding_mode:none \
        -in signature.bin -out recovered.bin || fail "openssl cannot recover the block"
    local digest expected recovered
    digest=$(openssl dgst -sha256 -r data.txt | cut -d' ' -f1)
    expected=$(printf '%0448d%s' 0 "$digest")
    recovered=$(od -An -v -tx1 recovered.bin | tr -d ' \n')
    [ "$recovered" = "$expected" ] || fail "the signature does not hold SHA-256 of the data"
}

# openssl recovers the signature's block with the certificate's public key.
verify_signature() {
    [ "$(field result)" = 0 ] || fail "the page did not sign"
    [ "$(field certificate)" = "$(openssl base64 -A -in cert.der)" ] ||
        fail "the page's certificate is not the token's"
    expect_raw_sha256_signature -in cert.pem
    echo "openssl: the signature recovers, under the certificate's public key, to the SHA-256 digest of the data"
}

# A page run without a display loads neither cairo nor GTK: its dialog was
# answered and no text was drawn, so the page host's process, the one whose
# loader opened Inkstone, opened no drawing library.
check_headless_libraries() {
    local log
    log=$(grep -l 'file=[^ ]*/libinkstone\.so ' "$work"/loader.* | head -n 1)
    [ -n "$log" ] || fail "no loader record of the page host's process"
    if grep -E 'file=[^ ]*lib(cairo|gtk-3|gdk-3|pango|keystead-draw|keystead-gtk)[^ /]*\.so' "$log" |
        sort -u; then
        fail "the headless page loaded a drawing library"
    fi
    echo "loader: the headless page opened neither cairo nor GTK"
}

# run_with_ca URL ANSWERS SCRIPT...: a page that asked for a certificate (a
# "pkcs10:" line) visits again with the demo CA's answer in `issuedPkcs7`,
# defined before its first script; the first visit's output stays in
# request-visit.txt.
run_with_ca() {
    local url=$1 answers=$2
    shift 2
    run_page "$url" "$answers" "$@"
    cp out.txt request-visit.txt
    sed -n 's/^pkcs10: //p' request-visit.txt | head -n 1 > request.b64
    [ -s request.b64 ] || return 0
    "$top/tools/enroll-ca.sh" "$work/ca" request.b64 > issued.b64 ||
        fail "the demo CA refused the request"
    printf 'var issuedPkcs7 = "%s";\n' "$(tr -d '\r\n' < issued.b64)" > "$work/issued.js"
    run_page "$url" "$answers" "$work/issued.js" "$@"
}

allowed=https://ebank.keystead-bank.example/transfer.html

# The signed document the page printed: xmlsec1 verifies it with the token's
# certificate given from outside the document, same-document references
# only, and refuses a copy whose amount was changed.
check_signed_document() {
    [ "$(field result)" = 0 ] || fail "the page did not sign"
    grep -q '^dialog quillmark/104 ' out.txt || fail "no PIN dialog was shown"
    sed -n '/^signed document:$/,/^end of signed document$/p' out.txt | sed '1d;$d' > signed.xml
    local verify=(xmlsec1 --verify --pubkey-cert-pem cert.pem --enabled-key-data key-name
                  --enabled-reference-uris empty,same-doc
                  --id-attr:Id "http://www.w3.org/2000/09/xmldsig#:Object")
    "${verify[@]}" signed.xml 2> xmlsec.txt || { cat xmlsec.txt >&2; fail "xmlsec1 refuses the signed document"; }
    sed 's/100\.00/900.00/' signed.xml > tampered.xml
    ! "${verify[@]}" tampered.xml 2> /dev/null || fail "xmlsec1 accepts a tampered document"
    echo "xmlsec1: the signed document verifies under the token's certificate; a tampered copy does not"
}

case $case in
    sign)
        make_token
        # The loader's account of every library each process opened.
        LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loader run_page "$allowed" sign.answers sign.js
        grep -q '^dialog inkstone/102 ' out.txt || fail "no PIN dialog was shown"
        verify_signature
        check_headless_libraries
        ;;
    sign-screen)
        make_token
        run_page_screen "$allowed" sign.js pin
        verify_signature
        ;;
    sign-screen-escaped)
        make_token
        run_page_screen "$allowed" sign.js escape
        [ "$(field signPKCS1)" = 28 ] || fail "Esc in the PIN dialog did not give 28"
        ! grep -q '^signature:' out.txt || fail "an escaped PIN dialog signed"
        ;;
    sign-by-hand)
        make_token
        [ -n "${DISPLAY:-}" ] || fail "no display (DISPLAY is not set) for the dialogs"
        echo "In the \"Token Login\" dialog, type the demo token's PIN 246810 and press OK."
        status=0
        "$pagehost" --url "$allowed" --dialogs screen "$examples/sign.js" > out.txt 2> err.txt ||
            status=$?
        cat out.txt
        cat err.txt >&2
        [ "$status" -eq 0 ] || fail "the page host ended with status $status"
        verify_signature
        ;;
    sign-refused)
        make_token
        run_page https://phish.example.net/transfer.html sign.answers sign.js
        # Pickwell checks the page before it reaches the token: the page
        # gets no certificate, and so never reaches Inkstone either.
        [ "$(field selectCertificate)" = 61 ] || fail "the page address was not refused with 61"
        grep -q "^error: Can't identify the URL, please contact customer service\.$" out.txt ||
            fail "no text about the page address"
        ! grep -q '^certificate:' out.txt || fail "a refused page read a certificate"
        ! grep -q '^signature:' out.txt || fail "a refused page signed"
        ;;
    xml-sign)
        make_token
        run_page "$allowed" xml-sign.answers xml-sign-document.js xml-sign.js
        check_signed_document
        ;;
    xml-sign-select)
        make_token
        run_page "$allowed" xml-sign.answers xml-sign-document.js xml-sign-select.js
        [ -n "$(field subject)" ] || fail "Pickwell chose no certificate"
        check_signed_document
        ;;
    sign-cancelled)
        make_token
        run_page "$allowed" sign-cancel.answers sign.js
        [ "$(field signPKCS1)" = 28 ] || fail "a cancelled PIN dialog did not give 28"
        ! grep -q '^signature:' out.txt || fail "a cancelled PIN dialog signed"
        ;;
    select-store)
        make_store
        run_page "$allowed" select-store.answers select-store.js
        [ "$(field selectCertificate)" = 0 ] || fail "nothing was selected"
        grep -q '^dialog [^ ]*103 ' out.txt || fail "no selection dialog was shown"
        [ "$(field certificate)" = "$(openssl base64 -A -in "$KEYSTEAD_HOME/store/MY/Alice-Chen.cer")" ] ||
            fail "the chosen certificate is not Alice Chen's"
        serial=$(openssl x509 -in Alice-Chen.pem -noout -serial | sed 's/^serial=//')
        [ "$serial" = 4B5300A2 ] && [ "$(field serialNumber)" = "$serial" ] ||
            fail "serial number differs from openssl's"
        field subjectName | grep -q 'CN=Alice Chen' || fail "subject name lacks the common name"
        [ "$(field RSAKeyLength)" = 2048 ] || fail "key length is not 2048"
        ;;
    pin-block)
        # A server key made for the run takes the place of the page's demo
        # key, so that openssl can open the blocks with its private half.
        openssl req -x509 -newkey rsa:1024 -nodes -keyout server.key -out server.pem -days 30 \
            -subj "/C=TW/O=Keystead Demo Bank/CN=PIN Server" 2> /dev/null
        modulus=$(openssl x509 -in server.pem -noout -modulus | sed 's/^Modulus=//')
        certificate=$(openssl x509 -in server.pem -outform DER | openssl base64 -A)
        sed -e "/^var serverModulus =/{n;s|\".*\"|\"$modulus\"|}" \
            -e "/^var serverCertificate =/{n;s|\".*\"|\"$certificate\"|}" \
            "$examples/pin-block.js" > pin-block.js
        grep -q "$modulus" pin-block.js || fail "the server key did not go into the page"
        run_page "$allowed" pin-block.answers "$work/pin-block.js"
        [ "$(field encrypt_PINByPublicKey)" = 0 ] || fail "no block under the modulus"
        [ "$(field encrypt_PINByCert)" = 0 ] || fail "no block under the certificate"
        field longUserId | grep -q '^1 CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::compute_UserIdMAC -> User Id length is invalid$' ||
            fail "a long user id was not refused with 1"
        user=$(field userId) pin=13572468
        bytes() { od -An -v -tx1 "$1" | tr -d ' \n'; }
        for name in blockByPublicKey blockByCert; do
            block=$(field "$name" | tr 'A-F' 'a-f')
            [ "${#block}" = $((2 * (26 + 128 + 8))) ] || fail "$name is not 162 bytes"
            [ "${block:0:2}" = 80 ] || fail "$name: K is not 128"
            printf '%s' "${block:2:256}" | perl -ne 'print pack("H*", $_)' > key-part.bin
            openssl pkeyutl -decrypt -inkey server.key -pkeyopt rsa_padding_mode:none \
                -in key-part.bin -out key-block.bin || fail "$name: openssl cannot open the key"
            key_block=$(bytes key-block.bin)
            key=${key_block:0:32}
            [ "${key_block:32}" = "$(printf '%0224d' 0)" ] || fail "$name: bytes after the key"
            printf '%-16s' "$user" > id.bin
            [ "${block:258:32}" = "$(bytes id.bin)" ] || fail "$name: the user id field"
            openssl enc -des-ede-cbc -nopad -iv 0000000000000000 -K "$key" -in id.bin -out mac.bin
            [ "${block:290:16}" = "$(bytes mac.bin | cut -c17-32)" ] || fail "$name: the MAC"
            [ "${block:306:2}" = 08 ] || fail "$name: P is not 8"
            printf '%s' "${block:308}" | perl -ne 'print pack("H*", $_)' > pin-part.bin
            openssl enc -d -des-ede -nopad -K "$key" -in pin-part.bin -out pin.bin
            [ "$(cat pin.bin)" = "$pin" ] || fail "$name: the PIN"
        done
        echo "openssl: both blocks open with the server's private key; the MAC and the PIN check"
        ;;
    token-check)
        make_token
        run_page "$allowed" token-check.answers token-check.js
        [ "$(field result)" = 0 ] || fail "the page found no certificate"
        holder=$(openssl x509 -in cert.pem -noout -subject -nameopt multiline |
            sed -n 's/^ *commonName *= //p')
        [ "$(field 'matched Demo Signer')" = "$holder" ] ||
            fail "the matched name is not the certificate's common name"
        [ "$(field 'check Somebody Else')" = 5 ] || fail "an absent holder did not give 5"
        ;;
    token-check-refused)
        make_token
        run_page https://phish.example.net/check.html token-check.answers token-check.js
        [ "$(field 'check Demo Signer')" = 61 ] || fail "the page address was not refused with 61"
        grep -q "^error Demo Signer: CCheckTokenCert::check -> Can't identify the URL, please contact customer service\.$" out.txt ||
            fail "no text about the page address"
        ! grep -q '^matched' out.txt || fail "a refused page read the token"
        ;;
    enroll)
        make_token
        run_with_ca "$allowed" enroll.answers enroll.js
        [ "$(sed -n 's/^result: //p' request-visit.txt)" = 0 ] || fail "the page got no request"
        grep -q '^dialog seedwell/201 ' request-visit.txt || fail "no login dialog was shown"
        grep -q '^dialog seedwell/202 ' request-visit.txt || fail "no progress dialog was shown"
        tr -d '\r\n' < request.b64 | base64 -d > request.der
        openssl req -inform DER -in request.der -verify -noout -subject > request.txt 2>&1 || true
        cat request.txt
        grep -q 'verify OK' request.txt || fail "openssl does not verify the request"
        grep -q 'CN *= *Demo Enrollee' request.txt || fail "the request's subject is not the page's"
        [ "$(field installCert)" = 0 ] || fail "the certificate was not installed"
        tr -d '\r\n' < issued.b64 | base64 -d | openssl pkcs7 -inform DER -print_certs |
            openssl x509 -outform DER -out issued.der
        pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --login --pin 246810 \
            --read-object --type cert --label "CN=Demo Enrollee" -o readback.der > /dev/null 2>&1 ||
            fail "pkcs11-tool finds no certificate labelled CN=Demo Enrollee"
        cmp -s issued.der readback.der || fail "the token's certificate is not the one issued"
        echo "pkcs11-tool: the token holds the issued certificate under the key pair's label"
        [ "$(field result)" = 0 ] || fail "the page did not sign with the new certificate"
        [ "$(field certificate)" = "$(openssl base64 -A -in issued.der)" ] ||
            fail "Pickwell did not select the new certificate"
        expect_raw_sha256_signature -inform DER -in issued.der
        echo "openssl: the signature under the new key recovers to the SHA-256 digest of the data"
        ;;
    installed)
        for control in "${controls[@]}"; do
            realpath "$control"
        done | sort -u > libraries.txt
        registered_servers > servers.txt
        cat servers.txt
        cmp -s libraries.txt servers.txt ||
            fail "the classes are not registered under the libraries they were registered from"
        registry_keys > registered-keys.txt
        make_token
        run_page "$allowed" sign.answers sign.js
        verify_signature
        for control in "${controls[@]}"; do
            "$regsvr" /u /s "$control" || fail "$control did not unregister"
        done
        registry_keys | grep -Fxf registered-keys.txt | grep -Fxv -e '[CLSID]' -e '[AppID]' \
            > left.txt || true
        [ ! -s left.txt ] || { cat left.txt; fail "unregistering left the keys above"; }
        grep -v '^;\|^\[\|^$' "$KEYSTEAD_HOME"/registry/HKEY_CLASSES_ROOT.reg > values.txt ||
            true
        [ ! -s values.txt ] || { cat values.txt; fail "unregistering left the values above"; }
        echo "registry: the $(wc -l < libraries.txt) controls were registered from the prefix; unregistering left none of their keys"
        ;;
    page)
        make_token
        make_store
        run_with_ca "$own_url" "$own_answers" "${own_scripts[@]}"
        ;;
    *)
        fail "unknown case $case"
        ;;
esac
echo "PASSED: $case"
