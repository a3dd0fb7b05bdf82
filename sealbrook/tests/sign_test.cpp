// Sealbrook on a SoftHSM2 token behind the token simulator. Every signature
// is checked by the xmlsec1 command with the signer's public key given from
// outside the document (KeyInfo cannot vouch for itself) and only
// same-document references enabled.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"
#include "sealbrook/sealbrook.h"
#include "shell.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"
#include "toolkit/x509_loader.h"

namespace keystead::testing {
namespace {

constexpr const char* kPin = "1234";
constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
// Identifiers for templates and refusals alike. kXslt, kXpath, kMd5 and kHmacSha1 are used only in
// documents expected to be refused; kSha1 and kRsaSha1 are used in a template expected to sign.
constexpr const char* kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* kC14nComments =
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
constexpr const char* kC14n11Comments = "http://www.w3.org/2006/12/xml-c14n11#WithComments";
constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kExcC14nComments = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char* kBase64 = "http://www.w3.org/2000/09/xmldsig#base64";
constexpr const char* kXslt = "http://www.w3.org/TR/1999/REC-xslt-19991116";
constexpr const char* kXpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
constexpr const char* kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* kSha512 = "http://www.w3.org/2001/04/xmlenc#sha512";
constexpr const char* kMd5 = "http://www.w3.org/2001/04/xmldsig-more#md5";
constexpr const char* kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kRsaSha512 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
constexpr const char* kHmacSha1 = "http://www.w3.org/2000/09/xmldsig#hmac-sha1";

// One ds:Reference for render(). An empty `uri` writes URI="", the whole document; `hasUri` set to
// false leaves the attribute out, which is a different thing to test.
struct Reference {
    Reference(std::string uri, std::vector<std::string> transforms, std::string digest = kSha256)
        : uri(std::move(uri)), transforms(std::move(transforms)), digest(std::move(digest)) {}

    std::string uri;
    std::vector<std::string> transforms;
    std::string digest;
    bool hasUri = true;
    std::string transformBody;  // content of each Transform element
};

// A signature template: the Signature element with the given methods,
// references, objects and KeyInfo, inside a document element after
// `payload`, or as the document element itself.
struct Template {
    // The defaults make a document that signs as it stands, so a test sets just the part it is
    // about. The default reference covers the whole document and takes the signature itself out
    // again with the enveloped transform.
    std::string c14n = kC14n;
    std::string method = kRsaSha256;
    std::vector<Reference> references{{"", {kEnveloped}}};
    std::string objects;
    std::string keyInfo = "<ds:KeyInfo><ds:X509Data/></ds:KeyInfo>";
    std::string id = "sig1";
    std::string payload = "<Data Id=\"d1\">hello</Data>";
    bool signatureIsRoot = false;
    std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
};

// Joins the parts without escaping, so a value holding a quote or `<` changes the markup.
// DigestValue and SignatureValue are left empty for the signer to fill.
std::string render(const Template& t) {
    std::string signature = std::string("<ds:Signature xmlns:ds=\"") + kDsig + "\" Id=\"" + t.id +
                            "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + t.c14n +
                            "\"/><ds:SignatureMethod Algorithm=\"" + t.method + "\"/>";
    for (const Reference& r : t.references) {
        signature += "<ds:Reference";
        if (r.hasUri) {
            signature += " URI=\"" + r.uri + "\"";
        }
        signature += ">";
        if (!r.transforms.empty()) {
            signature += "<ds:Transforms>";
            for (const std::string& transform : r.transforms) {
                signature += "<ds:Transform Algorithm=\"" + transform + "\">" + r.transformBody +
                             "</ds:Transform>";
            }
            signature += "</ds:Transforms>";
        }
        signature +=
            "<ds:DigestMethod Algorithm=\"" + r.digest + "\"/><ds:DigestValue/></ds:Reference>";
    }
    signature += "</ds:SignedInfo><ds:SignatureValue/>" + t.keyInfo + t.objects + "</ds:Signature>";
    if (t.signatureIsRoot) {
        return t.prolog + signature;
    }
    // The default namespace also reaches the payload's Data element, which makes it the
    // urn:keystead:test:Data that verify() declares Id for.
    return t.prolog + "<Order xmlns=\"urn:keystead:test\">" + t.payload + signature + "</Order>";
}

using keystead::platform::toUtf8;

// Text from one encoding to another with the C library's iconv.
std::string convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open " << from << " -> " << to;
        return {};
    }
    // Four bytes out for each byte in, and a little more: ten bytes get room for 56. iconv lowers
    // `outLeft` as it writes, so the size less what is left is the length of the result.
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outCursor = out.data();
    std::size_t outLeft = out.size();
    const std::size_t done = iconv(cd, &in, &inLeft, &outCursor, &outLeft);
    iconv_close(cd);
    EXPECT_NE(done, static_cast<std::size_t>(-1)) << "iconv " << from << " -> " << to;
    out.resize(out.size() - outLeft);
    return out;
}

std::string withoutWhitespace(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    return text;
}

// The text between <ds:X509Certificate> and its end tag, without line breaks.
std::string certificateInKeyInfo(const std::string& document) {
    // An empty <ds:X509Certificate/> does not contain this opening tag, so a certificate node left
    // unfilled gives an empty result and fails the comparison with the signer's certificate.
    const std::string open = "<ds:X509Certificate>";
    const std::size_t start = document.find(open);
    const std::size_t end = document.find("</ds:X509Certificate>");
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return withoutWhitespace(document.substr(start + open.size(), end - start - open.size()));
}

// A signed document (as owned wide text) and the code that made it.
struct Signed {
    // -1 stands until the call has answered. `gotDocument` keeps a null output apart from an empty
    // one, which `text` alone cannot.
    int code = -1;
    std::wstring text;
    bool gotDocument = false;
};

class SealbrookOnToken : public ::testing::Test {
protected:
    // The key and certificate go onto the token before `util` opens it, and the login comes before
    // the key search because PKCS#11 hides private objects from a session without a logged-in
    // user. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        token_ = &SoftHsm::instance().createToken("Token 0", kPin);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "XML Signer"}};
        spec.key = KeyPair::rsa(2048);
        signer = std::make_unique<IssuedCertificate>(spec);
        token_->importKeyAndCertificate(*signer, {0x01}, "signer");
        signerPem = shell::path("signer.pem");
        signer->writePem(signerPem);

        ASSERT_EQ(util.init(TokenSimControl::modulePath("dkck201.dll").c_str()), 0)
            << util.getErrMsg();
        ASSERT_EQ(util.Login(kPin), 0) << util.getErrMsg();
        key = findKey(*signer);
        ASSERT_NE(key, 0UL);
    }

    // The search goes by the certificate. `found` starts at 0, the handle value PKCS#11 reserves
    // as invalid, and both callers stop the test on it.
    CK_OBJECT_HANDLE findKey(const IssuedCertificate& certificate) {
        Certificate loaded;
        loaded.LoadX509Cert(certificate.base64().c_str());
        CK_OBJECT_HANDLE found = 0;
        EXPECT_EQ(util.findPrivateKeyByCertEx(loaded, "", &found), 0) << util.getErrMsg();
        return found;
    }

    // Calls the entry point with the fixture's current `key`, which some tests replace first. An
    // empty `certificate` stands for the signer's own, so an empty one cannot be tried through
    // here.
    Signed sign(const std::string& xml, const std::string& id = "sig1",
                std::string certificate = "") {
        if (certificate.empty()) {
            certificate = signer->base64Lines();
        }
        // The entry point takes non-const, NUL-terminated text, so the arguments are copied into
        // writable buffers. The terminator is not counted in the length passed, xml.size().
        std::vector<char> text(xml.begin(), xml.end());
        text.push_back('\0');
        std::vector<char> idText(id.begin(), id.end());
        idText.push_back('\0');
        certificate.push_back('\0');
        wchar_t* out = nullptr;
        Signed result;
        result.code = SignUseXsecP11(util.functionList(), key, util.session(), text.data(),
                                     xml.size(), &out, idText.data(), certificate.data());
        // The block is copied and then freed with std::free, matching the malloc that made it.
        // This is checked whatever the code, so a document handed out with a failure would be
        // noticed.
        if (out != nullptr) {
            result.gotDocument = true;
            result.text = out;
            std::free(out);
        }
        return result;
    }

    // xmlsec1's verdict on the document under the signer's key (or another).
    shell::Result verify(const std::string& document, const std::string& pem = "") {
        const std::string path = shell::path("signed-" + std::to_string(++files_) + ".xml");
        writeFile(path, document);
        // --id-attr declares Id on Data in the test namespace as an id; with no DTD, xmlsec1 would
        // otherwise not resolve "#d1". An exit status of 0 is acceptance.
        return shell::run("xmlsec1 --verify --pubkey-cert-pem " +
                          shell::quote(pem.empty() ? signerPem : pem) +
                          " --enabled-key-data key-name --enabled-reference-uris empty,same-doc"
                          " --id-attr:Id urn:keystead:test:Data " +
                          shell::quote(path));
    }

    TokenSimControl control;
    CPKCS11TokenUtil util{CPKCS11TokenUtil::Startup::SessionOnly};
    std::unique_ptr<IssuedCertificate> signer;
    std::string signerPem;
    CK_OBJECT_HANDLE key = 0;

private:
    Token* token_ = nullptr;
    int files_ = 0;

protected:
    Token& token() { return *token_; }
};

// ---------------------------------------------------------------------------
// Signatures that xmlsec1 accepts, and tampered copies that it refuses.

struct SignedCase {
    const char* name;
    Template form;
    // The first occurrence in the signed text is replaced, so it must lie in content that a
    // reference covers; otherwise the copy would still verify.
    std::string tamperFrom;  // a signed text to change in a copy
    std::string tamperTo;
};

class SignedTemplates : public SealbrookOnToken,
                        public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedTemplates, VerifyUnderTheSignerKeyAndTamperedCopiesDoNot) {
    const SignedCase& c = GetParam();
    const Signed result = sign(render(c.form), c.form.id);
    ASSERT_EQ(result.code, SEALBROOK_OK);
    ASSERT_TRUE(result.gotDocument);
    const std::string document = toUtf8(result.text);

    const shell::Result verdict = verify(document);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << document;
    EXPECT_EQ(certificateInKeyInfo(document), signer->base64());
    EXPECT_NE(document.find("Id=\"" + c.form.id + "\""), std::string::npos);
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);

    // Same checker, same key, one changed text: the refusal shows that the acceptance above
    // depended on the content. The assertion on `at` stops a case whose pattern is not in the
    // output.
    std::string tampered = document;
    const std::size_t at = tampered.find(c.tamperFrom);
    ASSERT_NE(at, std::string::npos) << c.tamperFrom;
    tampered.replace(at, c.tamperFrom.size(), c.tamperTo);
    EXPECT_NE(verify(tampered).status, 0) << "tampered copy accepted:\n" << tampered;
}

// The signature is the document element and signs an Object inside itself. No transform is needed
// because obj1 lies outside SignedInfo and SignatureValue, so nothing that signing fills in is
// under the digest.
Template enveloping() {
    Template t;
    t.references = {{"#obj1", {}}};
    t.objects =
        "<ds:Object Id=\"obj1\"><Payment xmlns=\"urn:keystead:test\">100</Payment></ds:Object>";
    t.signatureIsRoot = true;
    return t;
}

// The first reference covers Data alone, the second the document without the signature, each with
// its own digest. A change to "hello" therefore breaks both, while a change to "second" breaks
// just the second.
Template twoReferences() {
    Template t;
    t.method = kRsaSha512;
    t.c14n = kExcC14n;
    t.references = {{"#d1", {kExcC14n}, kSha512}, {"", {kEnveloped, kC14n11Comments}, kSha256}};
    t.payload = "<Data Id=\"d1\">hello</Data><!-- note --><Note>second</Note>";
    return t;
}

// The transform decodes before the digest, so the bytes of "hello world" are what is signed. The
// tampered text ends in bGU= instead of bGQ=, which is still valid base64 but decodes to "hello
// worle".
Template base64Object() {
    Template t;
    t.references = {{"#obj1", {kBase64}}};
    t.objects = "<ds:Object Id=\"obj1\">aGVsbG8gd29ybGQ=</ds:Object>";
    return t;
}

Template sha1WithComments() {
    Template t;
    t.method = kRsaSha1;
    t.c14n = kExcC14nComments;
    t.references = {{"", {kEnveloped, kC14nComments}, kSha1}};
    // Comments are outside what URI="" selects, whatever the canonicalisation.
    t.payload = "<Data Id=\"d1\">hello</Data><!-- not signed -->";
    return t;
}

// The shared test still compares the certificate in the output, so the signer has to add the
// KeyInfo that is missing.
Template withoutKeyInfo() {
    Template t;
    t.keyInfo.clear();
    return t;
}

// KeyName already stands before the X509Data, and the certificate element is present but empty.
// The shared test expects the signer's certificate in the output all the same.
Template withEmptyCertificateNode() {
    Template t;
    t.keyInfo =
        "<ds:KeyInfo><ds:KeyName>signer</ds:KeyName><ds:X509Data><ds:X509Certificate/>"
        "</ds:X509Data></ds:KeyInfo>";
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SignedTemplates,
    ::testing::Values(
        SignedCase{"Enveloped", Template{}, ">hello<", ">hellO<"},
        SignedCase{"EnvelopingObject", enveloping(), ">100<", ">900<"},
        SignedCase{"TwoReferences", twoReferences(), ">second<", ">secont<"},
        SignedCase{"TwoReferencesFirstTampered", twoReferences(), ">hello<", ">hallo<"},
        SignedCase{"Base64Object", base64Object(), "aGVsbG8gd29ybGQ=", "aGVsbG8gd29ybGU="},
        SignedCase{"Sha1ExclusiveWithComments", sha1WithComments(), ">hello<", ">hellO<"},
        SignedCase{"KeyInfoAdded", withoutKeyInfo(), ">hello<", ">hellO<"},
        SignedCase{"CertificateNodeFilled", withEmptyCertificateNode(), ">hello<", ">hellO<"}),
    [](const ::testing::TestParamInfo<SignedCase>& info) { return std::string(info.param.name); });

TEST_F(SealbrookOnToken, AnotherKeyFromOutsideDoesNotVerifyTheSignature) {
    const Signed result = sign(render(Template{}));
    ASSERT_EQ(result.code, SEALBROOK_OK);
    // The second certificate carries a different key. The check under the signer's key comes
    // first, so the refusal after it can be put down to the key and not to the document.
    CertificateSpec spec;
    spec.key = KeyPair::rsa(2048, 1);
    const IssuedCertificate stranger(spec);
    const std::string strangerPem = shell::path("stranger.pem");
    stranger.writePem(strangerPem);
    EXPECT_EQ(verify(toUtf8(result.text)).status, 0);
    EXPECT_NE(verify(toUtf8(result.text), strangerPem).status, 0);
}

TEST_F(SealbrookOnToken, Big5DocumentComesBackAsUnicodeWithItsDeclaration) {
    // The whole template is written in UTF-8 and then converted, so its bytes agree with the
    // encoding it declares. The city name takes nine bytes in UTF-8, six in Big5 and three wide
    // characters in the result.
    Template t;
    t.prolog = "<?xml version=\"1.0\" encoding=\"Big5\"?>\n";
    t.payload = "<Data Id=\"d1\">\xE5\x8F\xB0\xE5\x8C\x97\xE5\xB8\x82</Data>";  // 台北市
    const std::string big5 = convert(render(t), "UTF-8", "BIG5");
    const Signed result = sign(big5);
    ASSERT_EQ(result.code, SEALBROOK_OK);
    // The declaration still says Big5 although the text is now wide. Whoever stores it has to
    // encode it that way, which the step below does.
    EXPECT_EQ(result.text.rfind(L"<?xml version=\"1.0\" encoding=\"Big5\"?>\n", 0), 0u);
    EXPECT_NE(result.text.find(L"\u53F0\u5317\u5E02"), std::wstring::npos);
    // Written back in the encoding it declares, it verifies.
    const shell::Result verdict = verify(convert(toUtf8(result.text), "UTF-8", "BIG5"));
    EXPECT_EQ(verdict.status, 0) << verdict.output;
}

TEST_F(SealbrookOnToken, TheSharedLibraryExportsTheEntryPointThatSigns) {
    const std::string path = TestEnvironment::buildDir() + "/lib/libsealbrook.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Entry = decltype(&SignUseXsecP11);
    auto entry = reinterpret_cast<Entry>(dlsym(library, "SignUseXsecP11"));
    ASSERT_NE(entry, nullptr);
    // The mangled name of sealbrook::signDocument: the internal function must not be visible from
    // outside.
    EXPECT_EQ(dlsym(library, "_ZN9sealbrook12signDocumentERKNS_11SignRequestEPPw"), nullptr);

    std::string xml = render(Template{});
    std::string id = "sig1";
    std::string certificate = signer->base64();
    wchar_t* out = nullptr;
    EXPECT_EQ(entry(util.functionList(), key, util.session(), xml.data(), xml.size(), &out,
                    id.data(), certificate.data()),
              SEALBROOK_OK);
    ASSERT_NE(out, nullptr);
    const std::string document = toUtf8(out);
    std::free(out);
    EXPECT_EQ(verify(document).status, 0);
    dlclose(library);
}

// ---------------------------------------------------------------------------
// Documents refused: a non-zero result and no document.

struct RefusedCase {
    const char* name;
    std::string xml;
    int code;
    std::string id = "sig1";
};

class Refusals : public SealbrookOnToken, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refusals, GiveTheirCodeAndNoDocument) {
    const RefusedCase& c = GetParam();
    const Signed result = sign(c.xml, c.id);
    EXPECT_EQ(result.code, c.code);
    EXPECT_FALSE(result.gotDocument);
}

Template withReference(Reference reference) {
    Template t;
    t.references = {std::move(reference)};
    return t;
}

Template withMethods(const char* c14n, const char* method) {
    Template t;
    t.c14n = c14n;
    t.method = method;
    return t;
}

// References "#d1" in a payload of the caller's choosing, so a value held twice makes the
// reference ambiguous. One case puts it in Id on one element and in ID on another, and both count.
std::string withPayload(const std::string& payload) {
    Template t;
    t.payload = payload;
    t.references = {{"#d1", {}}};
    return render(t);
}

// Relies on render() writing the element exactly like this; find would otherwise give npos and
// erase would throw.
std::string withoutSignatureValue() {
    std::string xml = render(Template{});
    const std::string value = "<ds:SignatureValue/>";
    xml.erase(xml.find(value), value.size());
    return xml;
}

Template withoutReferences() {
    Template t;
    t.references.clear();
    return t;
}

// An XML declaration may stand only at the very start, so a case that puts its own declaration and
// DOCTYPE in front needs a template without one.
Template withoutProlog() {
    Template t;
    t.prolog.clear();
    return t;
}

// Each entity after the first repeats the one before it ten times: a is 10 characters, b 100, c
// 1000, d 10,000 and e 100,000, from a few hundred bytes. The DOCTYPE alone gets it refused, so
// nothing is expanded.
const std::string kLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE Order [<!ENTITY a \"aaaaaaaaaa\">"
    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
    "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
    "<Order>&e;</Order>";

// With URI="" this reference would be accepted; the missing attribute is the one difference.
Reference noUri() {
    Reference r{"", {kEnveloped}};
    r.hasUri = false;
    return r;
}

// true() selects every node, so the filter would change nothing; the transform is refused for its
// algorithm.
Reference xpathTransform() {
    Reference r{"", {kXpath}};
    r.transformBody = "<ds:XPath>true()</ds:XPath>";
    return r;
}

// Some URIs would lead to an element that exists, such as other.xml#d1 and #xpointer(id('d1'));
// their form is what is refused. URI="" without the enveloped transform, and "#sig1", would put
// the signature's own values under the digest, and those change when the signature is filled in.
// An empty id finds nothing because the template's signature is called sig1.
INSTANTIATE_TEST_SUITE_P(
    Documents, Refusals,
    ::testing::Values(
        RefusedCase{"UnknownSignatureId", render(Template{}), SEALBROOK_NO_SIGNATURE, "sig2"},
        RefusedCase{"EmptySignatureId", render(Template{}), SEALBROOK_NO_SIGNATURE, ""},
        RefusedCase{"HttpUri", render(withReference({"http://127.0.0.1:9/a.xml", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"FileUri", render(withReference({"file:///etc/passwd", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"RelativePath", render(withReference({"other.xml", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"RelativeWithFragment", render(withReference({"other.xml#d1", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"XPointer", render(withReference({"#xpointer(/)", {kEnveloped}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"XPointerId", render(withReference({"#xpointer(id('d1'))", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"BareHash", render(withReference({"#", {}})), SEALBROOK_URI_REFUSED},
        RefusedCase{"IdNotInTheDocument", render(withReference({"#nowhere", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"DuplicatedId", withPayload("<Data Id=\"d1\">a</Data><Data Id=\"d1\">b</Data>"),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"DuplicatedAcrossIdNames",
                    withPayload("<Data Id=\"d1\">a</Data><Other ID=\"d1\">b</Other>"),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"WholeDocumentWithoutEnveloped", render(withReference({"", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"WholeDocumentCanonicalisedOnly", render(withReference({"", {kC14n}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"OwnSignatureById", render(withReference({"#sig1", {}})),
                    SEALBROOK_URI_REFUSED},
        RefusedCase{"ReferenceWithoutUri", render(withReference(noUri())), SEALBROOK_URI_REFUSED},
        RefusedCase{"XsltTransform", render(withReference({"", {kEnveloped, kXslt}})),
                    SEALBROOK_ALGORITHM_REFUSED},
        RefusedCase{"XPathTransform", render(withReference(xpathTransform())),
                    SEALBROOK_ALGORITHM_REFUSED},
        RefusedCase{"Md5Digest", render(withReference({"", {kEnveloped}, kMd5})),
                    SEALBROOK_ALGORITHM_REFUSED},
        RefusedCase{"HmacMethod", render(withMethods(kC14n, kHmacSha1)),
                    SEALBROOK_ALGORITHM_REFUSED},
        RefusedCase{"XsltAsCanonicalisation", render(withMethods(kXslt, kRsaSha256)),
                    SEALBROOK_ALGORITHM_REFUSED},
        RefusedCase{"NoReference", render(withoutReferences()), SEALBROOK_INCOMPLETE_SIGNATURE},
        RefusedCase{"NoSignatureValue", withoutSignatureValue(), SEALBROOK_INCOMPLETE_SIGNATURE},
        RefusedCase{"EntityExpansion", kLaughs, SEALBROOK_BAD_DOCUMENT},
        RefusedCase{"ExternalDtd",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE Order SYSTEM \"file:///etc/passwd\">" +
                        render(withoutProlog()),
                    SEALBROOK_BAD_DOCUMENT},
        RefusedCase{"NotWellFormed", "<Order><Data>", SEALBROOK_BAD_DOCUMENT},
        RefusedCase{"Empty", "", SEALBROOK_BAD_DOCUMENT}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(SealbrookOnToken, CertificatesThatAreNotAnRsaCertificateAreRefused) {
    CertificateSpec ec;
    ec.key = KeyPair::ec();
    // From the outside in: text that is not base64, base64 that holds no certificate, a
    // certificate with more after it, and a real certificate whose key is not RSA.
    const std::vector<std::string> texts = {"not base64 at all!",
                                            toBase64(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}),
                                            signer->base64() + "AAAA",  // DER with bytes after it
                                            IssuedCertificate(ec).base64()};
    for (const std::string& text : texts) {
        const Signed result = sign(render(Template{}), "sig1", text);
        EXPECT_EQ(result.code, SEALBROOK_BAD_CERTIFICATE) << text;
        EXPECT_FALSE(result.gotDocument);
    }
}

// ---------------------------------------------------------------------------
// The token: the key must be the certificate's and sign in a user's session.

TEST_F(SealbrookOnToken, KeyHandlesThatAreNotTheSignersKeyAreRefused) {
    const std::string xml = render(Template{});
    const CK_OBJECT_HANDLE signerKey = key;
    key = signerKey + 1000;
    EXPECT_EQ(sign(xml).code, SEALBROOK_KEY_UNUSABLE);

    CertificateSpec spec;
    spec.key = KeyPair::rsa(2048, 1);
    const IssuedCertificate other(spec);
    // A usable RSA key on the same token, with its own id. Nothing about the key is wrong by
    // itself, so the comparison with the certificate has to catch it.
    token().importKeyAndCertificate(other, {0x02}, "other");
    key = findKey(other);
    ASSERT_NE(key, 0UL);
    const Signed mismatch = sign(xml);
    EXPECT_EQ(mismatch.code, SEALBROOK_KEY_MISMATCH);
    EXPECT_FALSE(mismatch.gotDocument);

    // Back to the right handle: the two refusals have left the session able to sign.
    key = signerKey;
    EXPECT_EQ(sign(xml).code, SEALBROOK_OK);
}

TEST_F(SealbrookOnToken, SessionNotLoggedInIsRefused) {
    // The session stays open after the logout, which is why the code expected is not
    // SEALBROOK_SESSION_UNUSABLE.
    ASSERT_EQ(util.Logout(), 0);
    const Signed result = sign(render(Template{}));
    EXPECT_EQ(result.code, SEALBROOK_NOT_LOGGED_IN);
    EXPECT_FALSE(result.gotDocument);
}

TEST_F(SealbrookOnToken, TokenPulledBeforeTheCallEndsTheSession) {
    // Pulled after the fixture has logged in, so the session handle passed is one the module no
    // longer honours.
    control.pull(0);
    const Signed result = sign(render(Template{}));
    EXPECT_EQ(result.code, SEALBROOK_SESSION_UNUSABLE);
    EXPECT_FALSE(result.gotDocument);
}

TEST_F(SealbrookOnToken, TokenPulledWhileSigningGivesNoDocument) {
    const std::string xml = render(twoReferences());
    // The failure is set for this one function, so the session and key checks pass and the error
    // appears once xmlsec asks for the signature. With it lifted, the same session signs again.
    control.failAlways("C_SignInit", CKR_DEVICE_REMOVED);
    Signed result = sign(xml);
    EXPECT_EQ(result.code, SEALBROOK_TOKEN_SIGN_FAILED);
    EXPECT_FALSE(result.gotDocument);
    control.stopFailing("C_SignInit");
    EXPECT_EQ(sign(xml).code, SEALBROOK_OK);

    // The token goes at the signature itself (the simulator answers for
    // SoftHSM2, whose operation is left active: nothing signs after it).
    control.failAlways("C_Sign", CKR_DEVICE_REMOVED);
    result = sign(xml);
    EXPECT_EQ(result.code, SEALBROOK_TOKEN_SIGN_FAILED);
    EXPECT_FALSE(result.gotDocument);
}

TEST_F(SealbrookOnToken, ArgumentsThatBreakTheContractAreRefused) {
    std::string xml = render(Template{});
    std::string id = "sig1";
    std::string certificate = signer->base64();
    CK_FUNCTION_LIST* functions = util.functionList();
    // A non-null start value makes the null afterwards mean something: the call has to clear the
    // output even when it refuses the arguments.
    wchar_t sentinel[] = L"left over";
    wchar_t* out = sentinel;
    // The length must be where the terminator is: one less stops at a character that is not NUL,
    // one more takes the NUL into the text. The calls after these two set one pointer to null at a
    // time.
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), xml.data(), xml.size() - 1, &out,
                             id.data(), certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), xml.data(), xml.size() + 1, &out,
                             id.data(), certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(SignUseXsecP11(nullptr, key, util.session(), xml.data(), xml.size(), &out, id.data(),
                             certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), nullptr, 0, &out, id.data(),
                             certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), xml.data(), xml.size(), nullptr,
                             id.data(), certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), xml.data(), xml.size(), &out, nullptr,
                             certificate.data()),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(SignUseXsecP11(functions, key, util.session(), xml.data(), xml.size(), &out,
                             id.data(), nullptr),
              SEALBROOK_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace keystead::testing
