// A certificate chosen from the user's store "MY" (an empty module name),
// and its fields as the page reads them. With several certificates Pickwell
// shows its selection dialog, answered from the file.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/select.html \
//       --answers examples/select-store.answers examples/select-store.js

var pickwell = new ActiveXObject("Pickwell.PickwellCtrl");
pickwell.setLanguage("en_US");
pickwell.PKCS11LibName = "";
pickwell.ShowExpiredCert = false;
var rc = pickwell.selectCertificate();
print("selectCertificate:", rc);
if (rc == 0) {
    print("certificate:", pickwell.certificate.replace(/\r\n/g, ""));
    print("serialNumber:", pickwell.serialNumber);
    print("issuerName:", pickwell.issuerName);
    print("subjectName:", pickwell.subjectName);
    print("keyUsage:", pickwell.keyUsage);
    print("startDate:", pickwell.startDate);
    print("endDate:", pickwell.endDate);
    print("RSAKeyLength:", pickwell.RSAKeyLength);
} else {
    print("error:", pickwell.LastErrorStr);
    print("message:", pickwell.getErrMsgByErrCode(rc));
}
