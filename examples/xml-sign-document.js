// The XML signature of the payment order, as a bank's pages build it with
// Quillmark: the page's address checked and the token found, a signature
// template loaded, the payment order added as an Object with two references
// (the enveloping document and the order), the signature made on the token
// after the PIN, and the signed document printed. xml-sign.js and
// xml-sign-select.js load it before their own script, as a page's first
// script element, and call signDocument(certificate).

var tokenModule = "dkck201.dll";
var dsig = "http://www.w3.org/2000/09/xmldsig#";

var template =
    '<?xml version="1.0" encoding="UTF-8"?>' +
    '<Transfer xmlns="urn:keystead:bank:transfer">' +
    '<Account>0123-456789</Account>' +
    '<ds:Signature xmlns:ds="' + dsig + '" Id="TransferSignature">' +
    '<ds:SignedInfo>' +
    '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>' +
    '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>' +
    '</ds:SignedInfo>' +
    '<ds:SignatureValue/>' +
    '<ds:KeyInfo><ds:X509Data/></ds:KeyInfo>' +
    '</ds:Signature>' +
    '</Transfer>';

var order =
    '<PaymentOrder xmlns="urn:keystead:bank:order">' +
    '<Payee>林小姐</Payee><Amount currency="TWD">100.00</Amount>' +
    '<Date>2026-12-26</Date></PaymentOrder>';

function reference(uri, enveloped) {
    return '<Reference URI="' + uri + '">' +
        (enveloped ? '<Transforms><Transform Algorithm="' + dsig +
                         'enveloped-signature"/></Transforms>'
                   : '<Transforms><Transform ' +
                         'Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></Transforms>') +
        '<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>' +
        '<DigestValue/></Reference>';
}

function signDocument(certificate) {
    var quillmark = new ActiveXObject("Quillmark.QuillmarkCtrl");
    quillmark.setLanguage("en_US");
    var rc = quillmark.initSecCtrl(tokenModule);
    print("initSecCtrl:", rc);
    if (rc != 0) {
        print("error:", quillmark.LastErrorStr);
        return rc;
    }
    var steps = [
        ["createTemplateByString", function () {
             return quillmark.createTemplateByString(template, "TransferSignature"); }],
        ["addObjectByString", function () {
             return quillmark.addObjectByString(order, "order", "text/xml", ""); }],
        ["addReference", function () { return quillmark.addReference(reference("", true)); }],
        ["addReference", function () { return quillmark.addReference(reference("#order")); }],
    ];
    for (var i = 0; i < steps.length; ++i) {
        rc = steps[i][1]();
        print(steps[i][0] + ":", rc);
        if (rc != 0) {
            print("error:", quillmark.LastErrorStr);
            return rc;
        }
    }
    // The PIN through the control's PIN dialog (login agency type 4), not
    // kept after the signature.
    quillmark.LoginAgencyType = 4;
    quillmark.PWDCatch = false;
    rc = quillmark.sign(certificate);
    print("sign:", rc);
    if (rc != 0) {
        print("error:", quillmark.LastErrorStr);
        return rc;
    }
    // The signed document's bytes as text (the narrow form, the default of
    // SignedDocumentStringEncoding).
    rc = quillmark.getSignedDocumentByString();
    print("getSignedDocumentByString:", rc);
    if (rc != 0) {
        print("error:", quillmark.LastErrorStr);
        return rc;
    }
    var signed = quillmark.result;
    print("signed document:");
    print(signed);
    print("end of signed document");
    return 0;
}
