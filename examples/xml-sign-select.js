// One page, two controls: Pickwell chooses the signer's certificate on the
// token, then Quillmark signs the payment order with it (signDocument of
// xml-sign-document.js, the page's first script). The page prints the
// signed document.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/transfer.html \
//       --answers examples/xml-sign.answers examples/xml-sign-document.js \
//       examples/xml-sign-select.js

function chooseSigner() {
    var pickwell = new ActiveXObject("Pickwell.PickwellCtrl");
    pickwell.setLanguage("en_US");
    pickwell.PKCS11LibName = tokenModule;
    pickwell.SelectLatestCert = true;
    var rc = pickwell.selectCertificate();
    print("selectCertificate:", rc);
    if (rc != 0) {
        print("error:", pickwell.LastErrorStr);
        return null;
    }
    print("subject:", pickwell.subjectName);
    return pickwell.certificate;
}

var certificate = chooseSigner();
print("result:", certificate == null ? 4 : signDocument(certificate));
