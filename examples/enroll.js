// The road of one enrolment, as a bank's page runs it, in two visits of the
// page. First Seedwell checks the page's address, starts the token's module,
// asks for the PIN, has the token generate an RSA key pair behind its
// progress dialog and returns a signed PKCS#10 request, which the page
// prints. The bank's CA issues a certificate for it as a PKCS#7 message;
// on the second visit the page finds it in `issuedPkcs7`, installs it on the
// token beside its key pair, then Pickwell selects the new certificate on
// the token and Inkstone signs with it.
//
//   tools/demo.sh examples/enroll.js examples/enroll.answers
//
// runs both visits, with the demo's own throw-away CA (tools/enroll-ca.sh)
// in between.

var tokenModule = "dkck201.dll";
var commonName = "Demo Enrollee";
var keyLength = 2048;
var data = "轉帳 Transfer 100.00 TWD to account 0123-456789";

function oneLine(text) {
    return text.replace(/\r\n/g, "");
}

function startSeedwell() {
    var seedwell = new ActiveXObject("Seedwell.SeedwellCtrl");
    seedwell.setLanguage("en_US");
    seedwell.PKCS11LibName = tokenModule;
    print("PKCS11LibName:", seedwell.LastErrorCode);
    if (seedwell.LastErrorCode != 0) {
        print("error:", seedwell.LastErrorStr);
        return null;
    }
    return seedwell;
}

// First visit: the request for the bank's CA.
function requestCertificate() {
    var seedwell = startSeedwell();
    if (seedwell == null) {
        return 1;
    }
    var request = seedwell.createPkcs10(commonName, keyLength);
    print("createPkcs10:", seedwell.LastErrorCode);
    if (request == "") {
        print("error:", seedwell.LastErrorStr);
        return seedwell.LastErrorCode != 0 ? seedwell.LastErrorCode : 1;
    }
    print("pkcs10:", oneLine(request));
    return 0;
}

// Second visit: the issued certificate on the token, then a signature with it.
function installAndSign() {
    var seedwell = startSeedwell();
    if (seedwell == null) {
        return 1;
    }
    var rc = seedwell.installCert(issuedPkcs7);
    print("installCert:", rc);
    if (rc != 0) {
        print("error:", seedwell.LastErrorStr);
        return rc;
    }

    var pickwell = new ActiveXObject("Pickwell.PickwellCtrl");
    pickwell.setLanguage("en_US");
    pickwell.PKCS11LibName = tokenModule;
    rc = pickwell.selectCertificateBySubjectCN(commonName);
    print("selectCertificateBySubjectCN:", rc);
    if (rc != 0) {
        print("error:", pickwell.LastErrorStr);
        return rc;
    }
    var certificate = pickwell.certificate;
    print("subject:", pickwell.subjectName);
    print("certificate:", oneLine(certificate));

    var inkstone = new ActiveXObject("Inkstone.InkstoneCtrl");
    inkstone.setLanguage("en_US");
    rc = inkstone.initSecCtrl(tokenModule);
    print("initSecCtrl:", rc);
    if (rc != 0) {
        print("error:", inkstone.LastErrorStr);
        return rc;
    }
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

if (typeof issuedPkcs7 == "undefined") {
    print("result:", requestCertificate());
} else {
    print("result:", installAndSign());
}
