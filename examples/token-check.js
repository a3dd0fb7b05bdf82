// A bank's page checks the customer's token before it offers a signature:
// does the token hold an unexpired certificate of the expected holder, with
// its private key on the token? Probewick logs in with the PIN the customer
// typed into the page, reads the token's certificates and gives the common
// names that matched.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/check.html \
//       --answers examples/token-check.answers examples/token-check.js
//
// The token is reached through its vendor's PKCS#11 module, named as the
// page names it; the platform finds "dkck201.dll" on KEYSTEAD_MODULE_PATH.

var tokenModule = "dkck201.dll";
// What the customer typed into the page's PIN field; this is the PIN of the
// demo token that tools/demo.sh makes for the run.
var typedPin = "246810";

// One check: the code, the matched names or the error text.
function check(commonName) {
    var probewick = new ActiveXObject("Probewick.ProbewickCtrl");
    var rc = probewick.setPKCS11LibName(tokenModule);
    if (rc != 0) {
        print("error:", probewick.LastErrorStr);
        return rc;
    }
    rc = probewick.setSearchCN(commonName);
    if (rc != 0) {
        print("error:", probewick.LastErrorStr);
        return rc;
    }
    probewick.CheckCertExpired = true;
    probewick.CheckPrivateKey = true;
    rc = probewick.check(typedPin);
    print("check " + commonName + ":", rc);
    if (rc != 0) {
        print("error " + commonName + ":", probewick.LastErrorStr);
        return rc;
    }
    print("matched " + commonName + ":", probewick.getMatchedCN());
    return 0;
}

// The expected holder, then someone whose certificate is not on the token.
var found = check("Demo Signer");
var absent = check("Somebody Else");
print("result:", found);
