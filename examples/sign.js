// The road of one signing request, as a bank's page runs it: Pickwell
// chooses the signer's certificate on the token, Inkstone checks the page's
// address, finds the token, asks for the PIN and signs the data under a
// PKCS#1 SHA-256 digest. The page prints the signature.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/transfer.html \
//       --answers examples/sign.answers examples/sign.js
//
// The token is reached through its vendor's PKCS#11 module, named as the
// page names it; the platform finds "dkck201.dll" on KEYSTEAD_MODULE_PATH.

var tokenModule = "dkck201.dll";
var data = "轉帳 Transfer 100.00 TWD to account 0123-456789";

// Base64 from the controls carries a line break every 76 characters.
function oneLine(text) {
    return text.replace(/\r\n/g, "");
}

function signingRequest() {
    // 1. The signer's certificate from the token.
    var pickwell = new ActiveXObject("Pickwell.PickwellCtrl");
    pickwell.setLanguage("en_US");
    pickwell.PKCS11LibName = tokenModule;
    pickwell.BlockExpiredCert = true;
    pickwell.SelectLatestCert = true;
    var rc = pickwell.selectCertificate();
    print("selectCertificate:", rc);
    if (rc != 0) {
        print("error:", pickwell.LastErrorStr);
        return rc;
    }
    var certificate = pickwell.certificate;
    print("subject:", pickwell.subjectName);
    print("serial:", pickwell.serialNumber);
    print("certificate:", oneLine(certificate));

    // 2. The page's address and the token.
    var inkstone = new ActiveXObject("Inkstone.InkstoneCtrl");
    inkstone.setLanguage("en_US");
    rc = inkstone.initSecCtrl(tokenModule);
    print("initSecCtrl:", rc);
    if (rc != 0) {
        print("error:", inkstone.LastErrorStr);
        return rc;
    }

    // 3. The PIN through the token PIN dialog (login agency type 4), not
    //    kept after the signature; then the signature.
    inkstone.EnableLoginAgency = true;
    inkstone.LoginAgencyType = 4;
    inkstone.PWDCatch = false;
    rc = inkstone.signPKCS1(certificate, "SHA256", data);
    print("signPKCS1:", rc);
    if (rc != 0) {
        print("error:", inkstone.LastErrorStr);
        return rc;
    }
    print("data:", data);
    print("signature:", inkstone.resultHex);
    return 0;
}

print("result:", signingRequest());
