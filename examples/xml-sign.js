// An XML signature as a bank's page builds it: Quillmark checks the page's
// address and finds the token, loads a signature template, adds the payment
// order as an Object and two references (the enveloping document and the
// order), signs on the token after the PIN, and the page prints the signed
// document. The signing is signDocument of xml-sign-document.js, the
// page's first script.
//
//   keystead-pagehost --url https://ebank.keystead-bank.example/transfer.html \
//       --answers examples/xml-sign.answers examples/xml-sign-document.js \
//       examples/xml-sign.js
//
// The signer certificate is the token's (Base64 of its DER), as the bank
// knows it; xml-sign-select.js has Pickwell choose it on the token instead.
// The example runner puts the demo token's certificate in its place.
var signerCertificate = "@SIGNER_CERTIFICATE@";

print("result:", signDocument(signerCertificate));
