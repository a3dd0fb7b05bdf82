// The control as a page drives it on the user's store: registration,
// creation by ProgID, every selection member with the filters, the
// selection dialog, the fields read back against openssl's reading of the
// same certificate, the messages of the codes, and the refusals of bad
// arguments.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "pickwell_page.h"

namespace pickwell::testing {
namespace {

using keystead::testing::daysFromNow;
using keystead::testing::writeFile;

// Google Test cases that call the control by member name through page_ and compare the answer's
// code, its HRESULT and the LastErrorStr text. A test puts certificate files into the store, sets
// filters by puts, selects, and then reads the delivered certificate back through the control's
// properties. Fields, filters and the last error stay in the control from one call to the next, so
// the steps inside a test depend on their order. The store fixture holds two certificates that
// differ in issuer, serial number, key usage and provider, so that one criterion is enough to tell
// them apart.
std::string hexOf(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        // The high half goes first and a leading zero is kept: 0x0A gives "0A". The unsigned loop
        // variable keeps bytes from 0x80 up from giving a negative index.
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

class PickwellControl : public PickwellPage {
protected:
    // The subject CN of the delivered certificate.
    std::string chosen() const {
        const std::string subject = chosenSubject();
        // Searches from the end and takes all that follows, so the CN has to be the last part of
        // the subject: "O=Bank B,CN=Bob" gives "Bob".
        const auto at = subject.rfind("CN=");
        return at == std::string::npos ? "<none>" : subject.substr(at + 3);
    }
};

// ---------------------------------------------------------------------------
// Registration and the object

TEST_F(PickwellControl, RegistrationWritesTheClassKeysAndNoControlKeys) {
    const auto entries = classesRoot();
    // The CLSID macro must be a string literal, since it is joined to the prefix at compile time.
    const std::string clsid = "CLSID\\" KEYSTEAD_TEST_PICKWELL_CLSID;
    for (const std::string& expected : keystead::testing::registrationKeys({
             .classId = KEYSTEAD_TEST_PICKWELL_CLSID,
           .description = "PickwellCtrl Class",
           .progId = "Pickwell.PickwellCtrl.1",
           .versionIndependentProgId = "Pickwell.PickwellCtrl",
           .typeLibId = KEYSTEAD_TEST_PICKWELL_LIBID,
           .libraryPath = libraryPath_,
         })) {
        EXPECT_TRUE(entries.count(expected)) << expected;
    }
    // An embeddable OLE control registers subkeys like these under its class. This object is plain
    // automation, so none of them may appear.
    for (const char* absent :
         {"\\Control", "\\MiscStatus", "\\Insertable", "\\ToolboxBitmap32", "\\Version"}) {
        EXPECT_FALSE(entries.count(clsid + absent)) << absent;
    }

    // The page and the control are let go before the library is unregistered, so that the test
    // holds no object of the class while its registration is removed.
    page_.reset();
    control_.reset();
    // /s keeps regsvr from showing a message and /u unregisters. The checks below mean nothing
    // unless this succeeded, hence the ASSERT.
    ASSERT_EQ(runProgram(regsvr() + " /s /u " + libraryPath_), 0);
    const auto after = classesRoot();
    EXPECT_FALSE(after.count(clsid));
    EXPECT_FALSE(after.count("Pickwell.PickwellCtrl.1"));
    CLSID id{};
    // Asks the COM runtime as well as the listed keys: the ProgID must no longer lead to a class.
    // The kind of failure is left open.
    EXPECT_NE(CLSIDFromProgID(L"Pickwell.PickwellCtrl.1", &id), S_OK);
}

TEST_F(PickwellControl, ScriptableObjectWithoutControlInterfaces) {
    ComPtr<IUnknown> ole;
    EXPECT_EQ(control_->QueryInterface(IID_IOleObject, ole.putVoid()), E_NOINTERFACE);
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(control_->QueryInterface(IID_IObjectSafety, safety.putVoid()), S_OK);
    ASSERT_NO_FATAL_FAILURE(keystead::testing::expectSafeForScripting(safety.get()));
    // The 42 members by DISPID.
    const wchar_t* const members[] = {L"selectCertificate",
                                      L"certificate",
                                      L"serialNumber",
                                      L"issuerName",
                                      L"subjectName",
                                      L"keyUsage",
                                      L"startDate",
                                      L"endDate",
                                      L"LastErrorStr",
                                      L"selectCertificateBySubject",
                                      L"selectCertificateBySubjectCN",
                                      L"getCertificate",
                                      L"checkCertificateExpired",
                                      L"getCertificateInfo",
                                      L"get_Issuer",
                                      L"get_Subject",
                                      L"get_SerialNumber",
                                      L"get_KeyUsage",
                                      L"get_StartDate",
                                      L"get_EndDate",
                                      L"selectCertificate_Ex",
                                      L"selectCertificateBySubjectCN_Ex",
                                      L"selectCertificateBySubject_Ex",
                                      L"selectCertificateBySerialNum",
                                      L"getErrMsgByErrCode",
                                      L"TokenType",
                                      L"selectCertificateByMultipleIssuer",
                                      L"selectCertificateByMultipleIssuer_Ex",
                                      L"init",
                                      L"selectCertificateByProvider",
                                      L"selectCertificateByProvider_Ex",
                                      L"TokenProvider",
                                      L"setLogFile",
                                      L"BlockExpiredCert",
                                      L"ShowExpiredCert",
                                      L"SelectLatestCert",
                                      L"PKCS11LibName",
                                      L"selectCertificateBySubject_Text",
                                      L"FullPath",
                                      L"setLanguage",
                                      L"RSAKeyLength",
                                      L"changeTokenPIN"};
    for (DISPID dispid = 1; dispid <= 42; ++dispid) {
        EXPECT_EQ(page_->id(members[dispid - 1]), dispid) << utf8(members[dispid - 1]);
    }
    // The puts cannot be read, the gets cannot be written.
    for (const wchar_t* put : {L"TokenType", L"TokenProvider", L"BlockExpiredCert",
                               L"ShowExpiredCert", L"SelectLatestCert", L"PKCS11LibName"}) {
        EXPECT_EQ(page_->get(put).hr, DISP_E_MEMBERNOTFOUND) << utf8(put);
    }
    for (const wchar_t* get : {L"certificate", L"LastErrorStr", L"FullPath"}) {
        EXPECT_EQ(page_->put(get, L"x"), DISP_E_MEMBERNOTFOUND) << utf8(get);
    }
}

// Pins down what a page reads before any selection: the certificate's texts are null, the key
// length is 0, and the last error is an empty text.
TEST_F(PickwellControl, FreshObjectHasNoFields) {
    for (const wchar_t* get : {L"certificate", L"serialNumber", L"issuerName", L"subjectName",
                               L"keyUsage", L"startDate", L"endDate"}) {
        Answer answer = page_->get(get);
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_TRUE(answer.isNullText()) << utf8(get);
    }
    for (const wchar_t* method : {L"get_Issuer", L"get_Subject", L"get_SerialNumber",
                                  L"get_KeyUsage", L"get_StartDate", L"get_EndDate"}) {
        EXPECT_TRUE(page_->call(method).isNullText()) << utf8(method);
    }
    // A number has no null form here, so a missing key length reads as 0.
    EXPECT_EQ(page_->get(L"RSAKeyLength").code(), 0);
    Answer error = page_->get(L"LastErrorStr");
    // Unlike the fields, the last error is a string from the start, so a page can use it without a
    // test for null.
    EXPECT_EQ(error.value.vt, VT_BSTR);
    EXPECT_EQ(error.text(), L"");
    // The path ends in a slash and is known without a certificate having been selected.
    EXPECT_EQ(page_->text(L"FullPath"), wide(directory_ + "/"));
}

// ---------------------------------------------------------------------------
// Fields against openssl

TEST_F(PickwellControl, FieldsReadBackAsOpensslReadsTheCertificate) {
    CertificateSpec spec = person("Alice Chen");
    // The first byte is below 0x10, so the serial number also shows whether a leading zero digit
    // survives: openssl prints 0A1B2C.
    spec.serial = {0x0A, 0x1B, 0x2C};
    spec.key = KeyPair::rsa(3072);
    IssuedCertificate alice = add("alice.cer", spec);
    const std::string file = store_ + "/alice.cer";

    // The store holds one matching certificate, so it is delivered without a dialog.
    Answer answer = select(L"selectCertificate");
    ASSERT_EQ(answer.code(), 0) << utf8(page_->lastError());
    EXPECT_EQ(answer.hr, S_OK);

    // sep_comma_plus joins the parts of a name by a bare comma, the form in which the control
    // gives names. iso_8601 gives dates that localTimeText can take apart.
    const std::string openssl =
        runAndRead("openssl x509 -inform DER -in " + file +
                   " -noout -serial -subject -issuer -nameopt sep_comma_plus -dateopt iso_8601 "
                   "-startdate -enddate");
    EXPECT_EQ(utf8(page_->text(L"serialNumber")), valueOf(openssl, "serial"));
    EXPECT_EQ(utf8(page_->text(L"subjectName")), valueOf(openssl, "subject"));
    EXPECT_EQ(utf8(page_->text(L"issuerName")), valueOf(openssl, "issuer"));
    // openssl prints times in UTC while the control gives local time, so the expected text is
    // converted first. A direct comparison would fail on a machine in another time zone.
    EXPECT_EQ(utf8(page_->text(L"startDate")), localTimeText(valueOf(openssl, "notBefore")));
    EXPECT_EQ(utf8(page_->text(L"endDate")), localTimeText(valueOf(openssl, "notAfter")));
    const std::string usage =
        runAndRead("openssl x509 -inform DER -in " + file + " -noout -ext keyUsage");
    // Makes sure that the certificate really carries the digital signature bit, as the expected
    // "Sign" below rests on it.
    ASSERT_NE(usage.find("Digital Signature"), std::string::npos) << usage;
    EXPECT_EQ(page_->text(L"keyUsage"), L"Sign");
    const std::string text = runAndRead("openssl x509 -inform DER -in " + file + " -noout -text");
    // openssl writes the size as "Public-Key: (3072 bit)". The text searched for is built from the
    // control's own number, so a different number is not found.
    EXPECT_NE(
        text.find("Public-Key: (" + std::to_string(page_->get(L"RSAKeyLength").code()) + " bit)"),
        std::string::npos);
    EXPECT_EQ(page_->get(L"RSAKeyLength").code(), 3072);

    // The certificate: Base64 lines of 76 characters that openssl decodes to
    // the very DER of the file.
    const std::string base64 = utf8(page_->text(L"certificate"));
    // find gives the position of the first CR LF, so 76 means a first line of exactly 76
    // characters. A bare LF would give npos.
    EXPECT_EQ(base64.find("\r\n"), 76u);
    const std::string pem = store_ + "/../alice-back.pem";
    // The control gives Base64 without the BEGIN and END lines, which openssl needs to read the
    // text as PEM.
    writeFile(pem, "-----BEGIN CERTIFICATE-----\n" + base64 + "\n-----END CERTIFICATE-----\n");
    int status = -1;
    // od -v prints repeated lines in full instead of shortening them to an asterisk, and tr
    // removes blanks and line ends. What remains is one run of lower-case hex digits.
    const std::string back = runAndRead(
        "openssl x509 -in " + pem + " -outform DER | od -An -v -tx1 | tr -d ' \\n'", &status);
    EXPECT_EQ(status, 0);
    // hexOf writes capitals and od small letters, so one side has to be changed before they can be
    // compared.
    std::string lowerHex = hexOf(alice.der());
    for (char& c : lowerHex) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // before the call.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(back, lowerHex);

    // The get_ methods give the same texts.
    EXPECT_EQ(page_->call(L"get_Issuer").text(), page_->text(L"issuerName"));
    EXPECT_EQ(page_->call(L"get_Subject").text(), page_->text(L"subjectName"));
    EXPECT_EQ(page_->call(L"get_SerialNumber").text(), page_->text(L"serialNumber"));
    EXPECT_EQ(page_->call(L"get_KeyUsage").text(), L"Sign");
    EXPECT_EQ(page_->call(L"get_StartDate").text(), page_->text(L"startDate"));
    EXPECT_EQ(page_->call(L"get_EndDate").text(), page_->text(L"endDate"));
}

// Reads certificates that are not in the store, so the usage text is tested without any selection
// or filter.
TEST_F(PickwellControl, KeyUsageTexts) {
    struct Case {
        // Empty means that no key usage is given to the certificate, for which the control must
        // answer "UnDefined".
        std::optional<unsigned> bits;
        const wchar_t* text;
    };
    // The third case has both bits set and expects "Sign": the signature bit wins over key
    // encipherment.
    for (const Case& c :
         {Case{key_usage::kKeyEncipherment, L"Encrypt"}, Case{std::nullopt, L"UnDefined"},
          Case{key_usage::kDigitalSignature | key_usage::kKeyEncipherment, L"Sign"}}) {
        IssuedCertificate certificate(person("One", c.bits));
        // Has to be an ASSERT: a failed read leaves the fields as they were, so the next check
        // would look at the text of the case before.
        ASSERT_EQ(page_->call(L"getCertificateInfo", {wide(certificate.base64Lines())}).code(), 0);
        EXPECT_EQ(page_->text(L"keyUsage"), c.text);
    }
}

// ---------------------------------------------------------------------------
// Every selection member on the store

class PickwellStoreSelections : public PickwellControl {
protected:
    // The base class goes first, since add() needs the store of the page fixture. Alice signs and
    // Bob encrypts, under different banks and providers, so a single criterion leaves one
    // candidate.
    void SetUp() override {
        PickwellControl::SetUp();
        alice_ = add("1-alice.cer", aliceSpec(), "Keystead Token CSP");
        CertificateSpec bob = person("Bob", key_usage::kKeyEncipherment, "Bank B");
        // 0xB0 has its top bit set, so DER needs the zero byte in front to keep the number
        // positive. The tests look it up as "b0", which shows that neither this zero nor the
        // letter case matters.
        bob.serial = {0x00, 0xB0};
        bob_ = add("2-bob.cer", bob, "Microsoft Enhanced Cryptographic Provider v1.0");
    }
    static CertificateSpec aliceSpec() {
        CertificateSpec spec = person("Alice Chen");
        spec.serial = {0x0A, 0x1B};
        return spec;
    }
    // Optional, because the certificates are issued in SetUp and not when the fixture is
    // constructed.
    std::optional<IssuedCertificate> alice_, bob_;
};

// Runs the selection members one after another on a single control. Besides finding the right
// certificate, this shows that the criterion of one call does not last: Bob is found by CN right
// after a call limited to key usage 1, which he does not have.
TEST_F(PickwellStoreSelections, EachMemberFindsItsCertificate) {
    struct Case {
        const wchar_t* member;
        std::vector<Arg> arguments;
        const char* chosen;
    };
    // Key usage 1 leaves Alice, 2 leaves Bob and 0 leaves out neither. Subjects match in part, as
    // "CN=Alice" finds "Alice Chen". Issuers can be a list in braces, where one match is enough,
    // or a single name with semicolons for commas. selectCertificateBySubject_Text needs both
    // words, "Ali" and "Bank A", to fit Alice, and takes the usage 9, while the _Ex members refuse
    // a number such as 3.
    const std::vector<Case> cases = {
        {L"selectCertificate_Ex", {1}, "Alice Chen"},
        {L"selectCertificate_Ex", {2}, "Bob"},
        {L"selectCertificateBySubject", {L"O=Bank B"}, "Bob"},
        {L"selectCertificateBySubject_Ex", {L"CN=Alice", 1}, "Alice Chen"},
        {L"selectCertificateBySubjectCN", {L"Bob"}, "Bob"},
        {L"selectCertificateBySubjectCN_Ex", {L"Alice Chen", 0}, "Alice Chen"},
        {L"selectCertificateBySerialNum", {L"b0"}, "Bob"},
        {L"getCertificate", {L"C=TW,O=Bank A,CN=Bank A CA", L"0A1B"}, "Alice Chen"},
        {L"selectCertificateByMultipleIssuer",
         {L"{C=TW,O=Nobody}{C=TW,O=Bank B,CN=Bank B CA}"},
         "Bob"},
        {L"selectCertificateByMultipleIssuer_Ex", {L"C=TW;O=Bank A;CN=Bank A CA", 1}, "Alice Chen"},
        {L"selectCertificateByProvider", {L"Keystead Token CSP"}, "Alice Chen"},
        {L"selectCertificateByProvider_Ex",
         {L"Microsoft Enhanced Cryptographic Provider v1.0", 2},
         "Bob"},
        {L"selectCertificateBySubject_Text", {L"Ali,Bank A", 9}, "Alice Chen"},
    };
    for (const Case& c : cases) {
        Answer answer = select(c.member, c.arguments);
        EXPECT_EQ(answer.code(), 0) << utf8(c.member) << ": " << utf8(page_->lastError());
        EXPECT_EQ(answer.hr, S_OK) << utf8(c.member);
        EXPECT_EQ(chosen(), c.chosen) << utf8(c.member);
    }
    // One candidate was left in each case. A dialog would mean that a criterion let both
    // certificates through.
    EXPECT_TRUE(op_.openedDialogs().empty());
}

// A page the address check refuses (another host, or no address at all)
// reaches no certificate, token, module or file: every such member answers
// 61 with its message; the members that read a certificate the page has
// still work.
TEST_F(PickwellStoreSelections, APageOnNoAllowedHostReachesNothing) {
    // Starts out empty, so that any log file made by a refused setLogFile shows up below.
    const std::string logDirectory = TestEnvironment::instance().makeDirectory("refused-log");
    // Held in a variable because the cases take a pointer into the text, which must stay valid
    // through both rounds.
    const std::wstring logPath = keystead::platform::toWide(logDirectory);
    const std::wstring certificate = keystead::platform::toWide(alice_->base64());
    struct Case {
        const wchar_t* member;
        std::vector<Arg> arguments;
    };
    // The selections use criteria that fit a certificate in the store, so an answer of 61 comes
    // from the page's address and not from an empty search.
    const std::vector<Case> cases = {
        {L"selectCertificate", {}},
        {L"selectCertificate_Ex", {1}},
        {L"selectCertificateBySubject", {L"O=Bank B"}},
        {L"selectCertificateBySubject_Ex", {L"CN=Alice", 1}},
        {L"selectCertificateBySubjectCN", {L"Bob"}},
        {L"selectCertificateBySubjectCN_Ex", {L"Alice Chen", 0}},
        {L"selectCertificateBySerialNum", {L"b0"}},
        {L"getCertificate", {L"C=TW,O=Bank A,CN=Bank A CA", L"0A1B"}},
        {L"selectCertificateByMultipleIssuer", {L"{C=TW,O=Bank B,CN=Bank B CA}"}},
        {L"selectCertificateByMultipleIssuer_Ex", {L"C=TW;O=Bank A;CN=Bank A CA", 1}},
        {L"selectCertificateByProvider", {L"Keystead Token CSP"}},
        {L"selectCertificateByProvider_Ex", {L"Keystead Token CSP", 1}},
        {L"selectCertificateBySubject_Text", {L"Ali,Bank A", 9}},
        {L"init", {}},
        {L"setLogFile", {logPath.c_str(), L"refused"}},
        {L"changeTokenPIN", {L"dkck201.dll", L"1234", L"5678"}},
    };
    for (const wchar_t* address : {L"https://evil.example/sign.html", L""}) {
        // The empty address marks the second round, in which the control gets no site at all
        // instead of a page on another host.
        if (*address) {
            sitePage(address);
        } else {
            site(nullptr);
        }
        for (const Case& c : cases) {
            Answer answer = select(c.member, c.arguments);
            EXPECT_EQ(answer.code(), 61) << utf8(c.member);
            // The text is the bare message of code 61, without the "CPickwellCtrl::" prefix that
            // other failures carry.
            EXPECT_EQ(page_->lastError(),
                      L"Can't identify the URL, please contact customer service.")
                << utf8(c.member);
        }
        EXPECT_TRUE(page_->get(L"certificate").isNullText());
        // setLogFile was among the refused calls, so the directory must have stayed empty.
        EXPECT_TRUE(std::filesystem::is_empty(logDirectory));
    }
    EXPECT_TRUE(op_.openedDialogs().empty());
    // Reading a certificate the page itself has reaches nothing of the user's.
    EXPECT_EQ(select(L"getCertificateInfo", {certificate.c_str()}).code(), 0);

    // A refusal does not stick: back on the allowed address, the same control selects again
    // without init.
    sitePage(spec_.pageAddress);
    EXPECT_EQ(select(L"selectCertificateBySubjectCN", {L"Bob"}).code(), 0);
    EXPECT_EQ(chosen(), "Bob");
}

// Finding nothing is an ordinary answer: code 4 with S_FALSE, and the member's name in the last
// error with nothing after the arrow.
TEST_F(PickwellStoreSelections, NothingFoundGivesFourAroundTheEngineText) {
    Answer answer = select(L"selectCertificateBySubjectCN", {L"Nobody"});
    EXPECT_EQ(answer.code(), 4);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->lastError(), L"CPickwellCtrl::selectCertificateBySubjectCN -> ");
    EXPECT_TRUE(page_->get(L"subjectName").isNullText());
    // Bank B and serial number 0A1B both exist in the store, but on different certificates. Issuer
    // and number have to match on the same one.
    EXPECT_EQ(select(L"getCertificate", {L"C=TW,O=Bank B,CN=Bank B CA", L"0A1B"}).code(), 4);
    // This member's text ends right after the arrow, while the one above has a blank there. The
    // texts are compared character by character.
    EXPECT_EQ(page_->lastError(), L"CPickwellCtrl::getCertificate ->");
}

// Contrasts the two members that take a certificate from the page: one judges its dates and
// changes no field, the other fills the fields whatever the dates are.
TEST_F(PickwellStoreSelections, CheckAndReadACertificateThePageHas) {
    CertificateSpec old = person("Old");
    // Valid from 30 days ago until yesterday, so expiry is the one thing wrong with its dates.
    old.notBefore = daysFromNow(-30);
    old.notAfter = daysFromNow(-1);
    IssuedCertificate expired(old);
    EXPECT_EQ(page_->call(L"checkCertificateExpired", {wide(alice_->base64Lines())}).code(), 0);
    Answer answer = page_->call(L"checkCertificateExpired", {wide(expired.base64Lines())});
    EXPECT_EQ(answer.code(), 8);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->lastError(), L"CPickwellCtrl::checkCertificateExpired -> ");
    // Checking leaves the fields alone; reading fills them.
    EXPECT_TRUE(page_->get(L"certificate").isNullText());
    // An expired certificate is still read: only checkCertificateExpired answers 8 for it here.
    ASSERT_EQ(page_->call(L"getCertificateInfo", {wide(expired.base64Lines())}).code(), 0);
    EXPECT_EQ(chosen(), "Old");
    EXPECT_EQ(page_->call(L"getCertificateInfo", {L"not a certificate"}).code(), 3);
    // rfind with position 0 tests for a beginning. The engine's words after the second arrow are
    // left open.
    EXPECT_EQ(page_->lastError().rfind(L"CPickwellCtrl::getCertificateInfo -> "
                                       L"CCertificateDBClient::getCertificateInfo -> ",
                                       0),
              0u)
        << utf8(page_->lastError());
    // The failed read did not clear the fields, which still belong to the certificate read before.
    EXPECT_EQ(chosen(), "Old");
}

// ---------------------------------------------------------------------------
// Filters

TEST_F(PickwellStoreSelections, TokenTypeAndProviderFilters) {
    // Token type 1: a provider without "Microsoft" in its name; 2: with.
    ASSERT_EQ(page_->put(L"TokenType", 2), S_OK);
    // Both certificates would do without the filter, and a dialog would open. Type 2 leaves Bob,
    // whose provider has "Microsoft" in its name.
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Bob");
    ASSERT_EQ(page_->put(L"TokenType", 1), S_OK);
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Alice Chen");
    // A refused put reports S_FALSE and leaves the earlier value in force, as the next selection
    // shows.
    EXPECT_EQ(page_->put(L"TokenType", 3), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::put_TokenType -> error invalid parameter(TokenType)!");
    ASSERT_EQ(select(L"selectCertificate").code(), 0);  // still 1
    EXPECT_EQ(chosen(), "Alice Chen");
    // 0 takes the token type filter off, so that the provider list alone decides from here on.
    ASSERT_EQ(page_->put(L"TokenType", 0), S_OK);

    // One fitting name in the list is enough: "Other CSP" fits neither certificate, the second
    // name fits Bob.
    ASSERT_EQ(page_->put(L"TokenProvider",
                         L"{Other CSP}{Microsoft Enhanced Cryptographic "
                         L"Provider v1.0}"),
              S_OK);
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Bob");
    // The first group is well formed and the second is never closed. The whole list is refused, so
    // "{a}" does not replace the list set before.
    EXPECT_EQ(page_->put(L"TokenProvider", L"{a}{"), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::setMultipleTokenProviderRestriction -> "
              L"CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria setting "
              L"format error");
    // An empty text is an error and does not lift the restriction.
    EXPECT_EQ(page_->put(L"TokenProvider", L""), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::put_TokenProvider -> error during invalid parameter(providerName)!");
    ASSERT_EQ(select(L"selectCertificate").code(), 0);  // the restriction stays
    EXPECT_EQ(chosen(), "Bob");
}

// Follows one control through the switches for expired certificates. The order matters, because
// each switch stays as it was last set.
TEST_F(PickwellControl, ExpiryFiltersAndTheLatestCertificate) {
    add("1-old.cer", expired("Old"));
    // One candidate, expired: 8 while blocked, delivered when not.
    Answer answer = select(L"selectCertificate");
    // Blocking is on in a fresh object. The certificate is found and then refused, which is why
    // the code is 8 and not 4.
    EXPECT_EQ(answer.code(), 8);
    EXPECT_EQ(page_->lastError(), L"CPickwellCtrl::selectCertificate ->Certificate is Expired!");
    // VARIANT_TRUE is -1. The number 1 goes through invoke as a LONG, to show how the switch takes
    // a value that is not a proper boolean.
    Variant one(static_cast<LONG>(1));
    ASSERT_EQ(page_->invoke(L"BlockExpiredCert", DISPATCH_PROPERTYPUT, {&one}).hr, S_OK);
    ASSERT_EQ(select(L"selectCertificate").code(), 0);  // 1 is not VARIANT_TRUE: off
    EXPECT_EQ(chosen(), "Old");
    // Blocking is on again, yet the answer below is 4 and not 8: an expired certificate that is
    // not shown drops out before the blocking test could refuse it.
    ASSERT_EQ(page_->putSwitch(L"BlockExpiredCert", true), S_OK);
    ASSERT_EQ(page_->putSwitch(L"ShowExpiredCert", false), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 4);

    CertificateSpec early = person("Early");
    early.notAfter = daysFromNow(10);
    add("2-early.cer", early);
    CertificateSpec late = person("Late");
    late.notAfter = daysFromNow(20);
    add("3-late.cer", late);
    ASSERT_EQ(page_->call(L"init").code(), 0);  // the store is read again
    // Early and Late both qualify, which would otherwise open the dialog. With this switch on, the
    // later end date decides: 20 days ahead beats 10.
    ASSERT_EQ(page_->putSwitch(L"SelectLatestCert", true), S_OK);
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Late");
    EXPECT_TRUE(op_.openedDialogs().empty());
}

// ---------------------------------------------------------------------------
// The selection dialog through the control

TEST_F(PickwellControl, SeveralCandidatesAskTheUser) {
    // The files give three rows counted from 0: Anna, Ben and the expired Cleo. The answer to a
    // dialog is queued before the selection, because the call returns only once the dialog has
    // closed.
    add("1-a.cer", person("Anna"));
    add("2-b.cer", person("Ben"));
    add("3-c.cer", expired("Cleo"));

    // A row.
    op_.nextDialog(chooseRow(1));
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Ben");

    // No row, then Cancel.
    op_.nextDialog([](ui::DialogDriver& d) {
        // OK without a row brings up a message and leaves the dialog open, so a second click is
        // needed to end it.
        d.window().click(IDOK);
        d.window().click(IDCANCEL);
    });
    Answer answer = select(L"selectCertificate");
    EXPECT_EQ(answer.code(), 28);
    EXPECT_EQ(answer.hr, S_FALSE);
    // Cancelling keeps the certificate delivered by the selection before.
    EXPECT_EQ(chosen(), "Ben");

    // Two rows, then one.
    op_.nextDialog([](ui::DialogDriver& d) {
        d.window().selectListItem(kList, 0);
        // Adds Cleo's row to Anna's, so two rows are marked when OK is pressed. Selecting row 0
        // again afterwards leaves a single one.
        d.window().toggleListItem(kList, 2);
        d.window().click(IDOK);
        d.window().selectListItem(kList, 0);
        d.window().click(IDOK);
    });
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Anna");

    // The expired row, refused; then cancelled.
    op_.nextDialog([](ui::DialogDriver& d) {
        // An expired certificate is listed but refused on OK, and the dialog stays open.
        d.window().selectListItem(kList, 2);
        d.window().click(IDOK);
        // Escape ends the dialog like Cancel, with code 28.
        d.window().pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(select(L"selectCertificate").code(), 28);

    // The boxes of all four dialogs are collected in the order they appeared, so the list also
    // shows that the valid choices raised none.
    std::vector<std::wstring> texts;
    for (const auto& box : op_.messageBoxes()) {
        texts.push_back(box.text);
    }
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Please select a Certificate!",
                                                L"Only one Certificate can be selected!",
                                                L"The expired Certificate can not be selected!"}));
    // The parentheses build four equal entries, one per selection. A refused OK must not open the
    // dialog anew.
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>(4, kSelectionDialog)));
}

// ---------------------------------------------------------------------------
// Messages of the codes

TEST_F(PickwellControl, MessagesOfTheCodesInBothLanguages) {
    struct Case {
        LONG code;
        const wchar_t* chinese;
        const wchar_t* english;
    };
    // The codes with a message run from 0 to 28, then come single ones between 51 and 63, and 99.
    // The rows after 99 ask for the gaps, such as 29 and 53, and for the limits of the number
    // range, all of which must give the text for an unknown code.
    const std::vector<Case> cases = {
        {0, L"功能處理成功", L"Process ok"},
        {1, L"傳入參數錯誤", L"Parameter error"},
        {2, L"記憶體不足", L"Memory space is insufficient"},
        {3, L"功能處理錯誤", L"Process error"},
        {4, L"憑證找不到", L"Certificate not found"},
        {5, L"憑證或CRL格式錯誤", L"Certificate or CRL format error"},
        {6, L"憑證或CRL找不到簽發單位", L"CA issuer not found"},
        {7, L"憑證或CRL驗證失敗", L"Verification error"},
        {8, L"憑證或CRL過期", L"Certificate or CRL overdue"},
        {9, L"憑證未登記", L"Certificate not registered"},
        {10, L"憑證已暫禁", L"Certificate has been suspended"},
        {11, L"憑證已註銷", L"Certificate has been canceled"},
        {12, L"找不到對應的Public Key", L"Public key not found"},
        {13, L"找不到對應的Private Key", L"Private key not found"},
        {14, L"憑證的Public Key與Private Key不相符", L"Publie key and private key not consistent"},
        {15, L"上載資料格式錯誤", L"Upload data format error"},
        {16, L"下載資料格式錯誤", L"Download data format error"},
        {17, L"輸入資料格式錯誤", L"Input data format error"},
        {18, L"Template格式錯誤", L"Template format error"},
        {19, L"資料(如XML element)找不到", L"Data (e.g. XML element) not found"},
        {20, L"檔案找不到", L"File not found"},
        {21, L"密碼(憑證申請密碼, 憑證註銷密碼)錯誤",
         L"Password error (e.g. Certificate apply/cancel)"},
        {22, L"通訊錯誤", L"Communication error"},
        {23, L"亂碼化運算錯誤", L"Random arithmetic operation error"},
        {24, L"金鑰型態錯誤", L"Key type error"},
        {25, L"演算法錯誤", L"Algorithm error"},
        {26, L"金鑰長度錯誤", L"Key length error"},
        {27, L"金鑰找不到", L"Key not found"},
        {28, L"使用者取消", L"User cancel the request"},
        {51, L"憑證載具密碼不合法", L"Token PIN is invalid"},
        {52, L"憑證載具密碼錯誤次數超過限制, 憑證具載具已被鎖住",
         L"An incorrect password is entered more than a specified number of times, token has been "
         L"locked"},
        {56, L"憑證載具密碼錯誤", L"Token PIN is incorrect"},
        {57, L"憑證載具密碼已過期", L"Token PIN is expired"},
        {61, L"元件使用之URL不合法", L"Can't identify the URL, please contact customer service."},
        {62, L"憑證載具插拔驗證逾時", L"Pluging token or unpluging token is timeout"},
        {63, L"載入憑證載具PKCS11 DLL發生錯誤", L"Loading PKCS11 DLL failed"},
        {99, L"其它錯誤", L"Other errors"},
        {29, L"不明錯誤代碼", L"Error code is unknown"},
        {53, L"不明錯誤代碼", L"Error code is unknown"},
        {54, L"不明錯誤代碼", L"Error code is unknown"},
        {55, L"不明錯誤代碼", L"Error code is unknown"},
        {64, L"不明錯誤代碼", L"Error code is unknown"},
        {70, L"不明錯誤代碼", L"Error code is unknown"},
        {-1, L"不明錯誤代碼", L"Error code is unknown"},
        {INT_MIN, L"不明錯誤代碼", L"Error code is unknown"},
        {INT_MAX, L"不明錯誤代碼", L"Error code is unknown"},
    };
    page_->call(L"setLanguage", {L"zh_TW"});
    for (const Case& c : cases) {
        Answer answer = page_->call(L"getErrMsgByErrCode", {c.code});
        // An unknown code is no failure of the call: it too answers S_OK with a text.
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.text(), c.chinese) << c.code;
    }
    // The odd mix of capitals shows that the letter case of the language name does not matter.
    ASSERT_EQ(page_->call(L"setLanguage", {L"EN_us"}).code(), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(page_->call(L"getErrMsgByErrCode", {c.code}).text(), c.english) << c.code;
    }
    // Simplified Chinese has no strings of its own.
    ASSERT_EQ(page_->call(L"setLanguage", {L"zh_CN"}).code(), 0);
    // The control spoke English until now, so this text shows that zh_CN does switch the language
    // and is served with the Traditional Chinese strings.
    EXPECT_EQ(page_->call(L"getErrMsgByErrCode", {4}).text(), L"憑證找不到");
    // The whole table, one message for every code from 0 to 28.
    for (LONG code = 0; code <= 28; ++code) {
        EXPECT_FALSE(page_->call(L"getErrMsgByErrCode", {code}).text().empty()) << code;
    }
    // Asking for messages, even of unknown codes, does not count as an error and leaves the last
    // error empty.
    EXPECT_EQ(page_->lastError(), L"");
}

// ---------------------------------------------------------------------------
// Bad arguments

struct BadCall {
    const wchar_t* member;
    std::vector<Arg> arguments;
    // The expected code, which is 1 in all rows of the table below.
    LONG code;
    // The complete last error, prefix included.
    const wchar_t* text;
};

// Pins the refusals down to their exact texts, which differ between members: most text arguments
// say "error during invalid parameter", the key usage says "error invalid parameter".
TEST_F(PickwellStoreSelections, EmptyNullAndOutOfRangeArgumentsAreRefused) {
    // A typed null pointer, so that Arg takes it as a text and not as a number.
    const wchar_t* none = nullptr;
    // Where two arguments are bad, the row shows which is checked first: an empty subject with key
    // usage 5 is reported as the subject, and two nulls in getCertificate as the issuer. "{a}{}"
    // is not an empty text, so it gets past the first check and fails in the list parser, whose
    // name then stands in the message.
    const std::vector<BadCall> calls = {
        {L"selectCertificate_Ex",
         {3},
         1,
         L"CPickwellCtrl::selectCertificate_Ex -> error invalid parameter(KeyUsage)!"},
        {L"selectCertificate_Ex",
         {-1},
         1,
         L"CPickwellCtrl::selectCertificate_Ex -> error invalid parameter(KeyUsage)!"},
        {L"selectCertificate_Ex",
         {INT_MAX},
         1,
         L"CPickwellCtrl::selectCertificate_Ex -> error invalid parameter(KeyUsage)!"},
        {L"selectCertificateBySubject",
         {none},
         1,
         L"CPickwellCtrl::selectCertificateBySubject -> error during invalid "
         L"parameter(subjectName)!"},
        {L"selectCertificateBySubject",
         {L""},
         1,
         L"CPickwellCtrl::selectCertificateBySubject -> error during invalid "
         L"parameter(subjectName)!"},
        {L"selectCertificateBySubject_Ex",
         {L"", 5},
         1,
         L"CPickwellCtrl::selectCertificateBySubject_Ex -> error during invalid "
         L"parameter(subjectName)!"},
        {L"selectCertificateBySubject_Ex",
         {L"CN=Alice", 5},
         1,
         L"CPickwellCtrl::selectCertificateBySubject_Ex -> error invalid parameter(KeyUsage)!"},
        {L"selectCertificateBySubjectCN",
         {none},
         1,
         L"CPickwellCtrl::selectCertificateBySubjectCN -> error during invalid "
         L"parameter(subjectCN)!"},
        {L"selectCertificateBySubjectCN_Ex",
         {L"", 0},
         1,
         L"CPickwellCtrl::selectCertificateBySubjectCN_Ex -> error during invalid "
         L"parameter(subjectCN)!"},
        {L"selectCertificateBySubjectCN_Ex",
         {L"Bob", 3},
         1,
         L"CPickwellCtrl::selectCertificateBySubjectCN_Ex -> error invalid parameter(KeyUsage)!"},
        {L"getCertificate",
         {none, none},
         1,
         L"CPickwellCtrl::getCertificate -> error during invalid parameter(issuerName)!"},
        {L"getCertificate",
         {L"C=TW", L""},
         1,
         L"CPickwellCtrl::getCertificate -> error during invalid parameter(serialNumber)!"},
        {L"checkCertificateExpired",
         {none},
         1,
         L"CPickwellCtrl::checkCertificateExpired -> error invalid parameter(certificate)!"},
        {L"getCertificateInfo",
         {L""},
         1,
         L"CPickwellCtrl::getCertificateInfo -> error during invalid parameter(certificate)!"},
        {L"selectCertificateBySerialNum",
         {none},
         1,
         L"CPickwellCtrl::selectCertificateBySerialNum -> error during invalid "
         L"parameter(serialNum)!"},
        {L"selectCertificateByMultipleIssuer",
         {L""},
         1,
         L"CPickwellCtrl::selectCertificateByMultipleIssuer -> error during invalid "
         L"parameter(multimpleIssuer)!"},
        {L"selectCertificateByMultipleIssuer_Ex",
         {none, 1},
         1,
         L"CPickwellCtrl::selectCertificateByMultipleIssuer_Ex -> error during invalid "
         L"parameter(multimpleIssuer)!"},
        {L"selectCertificateByMultipleIssuer_Ex",
         {L"{a}", 7},
         1,
         L"CPickwellCtrl::selectCertificateByMultipleIssuer_Ex -> error invalid "
         L"parameter(KeyUsage)!"},
        {L"selectCertificateByMultipleIssuer",
         {L"{a}{}"},
         1,
         L"CPickwellCtrl::selectCertificateByMultipleIssuer -> "
         L"CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria setting format "
         L"error"},
        {L"selectCertificateByProvider",
         {none},
         1,
         L"CPickwellCtrl::selectCertificateByProvider -> error during invalid "
         L"parameter(providerName)!"},
        {L"selectCertificateByProvider_Ex",
         {L"x", -5},
         1,
         L"CPickwellCtrl::selectCertificateByProvider_Ex -> error invalid parameter(KeyUsage)!"},
        {L"selectCertificateBySubject_Text",
         {L"", 1},
         1,
         L"CCertificateDBClientCOMCtrl::selectCertificateBySubject_Text -> error during invalid "
         L"parameter(subject text)!"},
        {L"setLogFile",
         {none, L"pick"},
         1,
         L"CPickwellCtrl::setLogFile -> error during invalid parameter(logPath)!"},
        {L"setLogFile",
         {L"/tmp", L""},
         1,
         L"CPickwellCtrl::setLogFile -> error during invalid parameter(logFileName)!"},
    };
    for (const BadCall& call : calls) {
        Answer answer = select(call.member, call.arguments);
        EXPECT_EQ(answer.code(), call.code) << utf8(call.member);
        EXPECT_EQ(answer.hr, S_FALSE) << utf8(call.member);
        EXPECT_EQ(page_->lastError(), call.text) << utf8(call.member);
    }
    // None of the refused calls went on to select, although the store holds certificates.
    EXPECT_TRUE(page_->get(L"certificate").isNullText());
    // A success afterwards leaves the last failure's text.
    ASSERT_EQ(select(L"selectCertificateBySubjectCN", {L"Bob"}).code(), 0);
    // Success does not clear the last error, which is still that of setLogFile, the last row. A
    // page must therefore look at the code before it reads the text.
    EXPECT_EQ(page_->lastError(), calls.back().text);
}

// A page's text ends at its first NUL: what is checked is what is used.
TEST_F(PickwellStoreSelections, ATextEndsAtItsFirstNul) {
    Variant text;
    text.vt = VT_BSTR;
    // The length of 4 counts the NUL in front of "Bob". SysAllocString would stop at that NUL and
    // could not build this text.
    text.bstrVal = SysAllocStringLen(L"\0Bob", 4);
    Answer answer = page_->invoke(L"selectCertificateBySubjectCN", DISPATCH_METHOD, {&text});
    // 1 and not 4: the argument counts as empty and is refused before any search. Neither the full
    // four characters nor the "Bob" behind the NUL is used.
    EXPECT_EQ(answer.code(), 1);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::selectCertificateBySubjectCN -> error during invalid "
              L"parameter(subjectCN)!");
}

// Texts far longer than any name: nothing matches, nothing overruns.
TEST_F(PickwellStoreSelections, OverLongArgumentsFindNothing) {
    const std::wstring huge(200000, L'A');
    // A well-formed list of two groups, so that the length is tested and not the parser's format
    // check.
    const std::wstring hugeList = L"{" + huge + L"}{" + huge + L"}";
    const std::vector<std::pair<const wchar_t*, std::vector<Arg>>> calls = {
        {L"selectCertificateBySubject", {huge}},
        {L"selectCertificateBySubjectCN_Ex", {huge, 1}},
        {L"selectCertificateBySerialNum", {huge}},
        {L"getCertificate", {huge, huge}},
        {L"selectCertificateByMultipleIssuer", {hugeList}},
        {L"selectCertificateByProvider", {huge}},
        {L"selectCertificateBySubject_Text", {huge + L"," + huge, 0}},
    };
    for (const auto& [member, arguments] : calls) {
        // 4 means that the argument was accepted, compared and matched nothing.
        EXPECT_EQ(select(member, arguments).code(), 4) << utf8(member);
    }
    // The letter A is valid Base64 for six zero bits, so the text can be decoded, but the result
    // is not a certificate: 3.
    EXPECT_EQ(page_->call(L"checkCertificateExpired", {huge}).code(), 3);
    EXPECT_EQ(page_->call(L"getCertificateInfo", {huge}).code(), 3);
    // The message stays short although the argument had 200000 characters, so the argument is not
    // copied into it.
    EXPECT_LT(page_->lastError().size(), 512u);
    // The list is accepted and stays in force, which is why the plain selection after it finds
    // nothing.
    EXPECT_EQ(page_->put(L"TokenProvider", hugeList), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 4);
    // A module name of any length is kept and fails to load.
    EXPECT_EQ(page_->put(L"PKCS11LibName", huge), S_OK);
    ASSERT_EQ(page_->call(L"init").code(), 0);
    // 23 and not 4: the failure comes before any certificate is compared, so the provider list
    // still in force plays no part.
    EXPECT_EQ(select(L"selectCertificate").code(), 23);
    // The empty name leads back from the module to the store.
    EXPECT_EQ(page_->put(L"PKCS11LibName", L""), S_OK);
    ASSERT_EQ(page_->call(L"init").code(), 0);
    // Replaces the huge list, which would still shut out both certificates. The new one fits Alice
    // alone, so no dialog opens.
    ASSERT_EQ(page_->put(L"TokenProvider", L"{Keystead Token CSP}"), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Alice Chen");
}

// The puts and the common members with NULL and over-long texts.
TEST_F(PickwellStoreSelections, PutsAndCommonMembersTakeNullAndHugeTexts) {
    const wchar_t* none = nullptr;
    const std::wstring huge(100000, L'z');
    // Null is treated like the empty text: refused, with the same message.
    EXPECT_EQ(page_->put(L"TokenProvider", none), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::put_TokenProvider -> error during invalid parameter(providerName)!");
    EXPECT_EQ(page_->put(L"PKCS11LibName", none), S_OK);  // the store road
    ASSERT_EQ(select(L"selectCertificateBySubjectCN", {L"Bob"}).code(), 0);
    EXPECT_EQ(page_->put(L"TokenType", -1), S_FALSE);
    EXPECT_EQ(page_->put(L"TokenType", INT_MAX), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::put_TokenType -> error invalid parameter(TokenType)!");
    // Other members refuse a null or empty text with 1. setLanguage answers 0 for these, and for a
    // name it cannot know.
    for (const Arg& language : {Arg(none), Arg(L""), Arg(huge)}) {
        Answer answer = page_->call(L"setLanguage", {language});
        EXPECT_EQ(answer.code(), 0);
        EXPECT_EQ(answer.hr, S_OK);
    }
    // The texts are not empty, so they pass the check that answers 1. The failure comes later and
    // has the code -1.
    EXPECT_EQ(page_->call(L"setLogFile", {huge, huge}).code(), -1);
    // The module name is the same in this call and the one below, yet the codes differ: an
    // over-long new PIN is refused with 70 before the module's failure to load could give 23.
    EXPECT_EQ(page_->call(L"changeTokenPIN", {huge, L"1234", huge}).code(), 70);
    const std::wstring hugePin(100000, L'7');
    Answer pinChange = page_->call(L"changeTokenPIN", {huge, hugePin, L"5678"});
    EXPECT_EQ(pinChange.code(), 23);
    // changeTokenPIN reports its failure in the code alone, while the selection members also
    // answer S_FALSE.
    EXPECT_EQ(pinChange.hr, S_OK);
    EXPECT_LT(page_->lastError().size(), 512u);
    // The old PIN consists of sevens, so any longer piece of it in the message would contain
    // "7777". A PIN must not reach a text that the page can read.
    EXPECT_EQ(page_->lastError().find(L"7777"), std::wstring::npos);
}

}  // namespace
}  // namespace pickwell::testing
