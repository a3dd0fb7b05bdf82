// Bad input from the page: NULL, empty and over-long texts in every
// argument, hexadecimal that is not, certificates that are not, messages
// without their segments, and VARIANTs of every type for the switches.
// Each gives its code, its LastErrorStr and its HRESULT.
#include <optional>

#include "inkstone_page.h"
#include "platform/registry.h"

namespace inkstone::testing {
namespace {

// An argument: a text, the signer's certificate, or a NULL BSTR.
struct Arg {
    // Text is the default, so a default-made Arg is an empty text and not a NULL. The two are
    // separate cases because an empty BSTR is a real pointer of length 0 and a NULL BSTR has no
    // pointer.
    enum Kind { Text, Certificate, Null } kind = Text;
    // Read only when kind is Text. It is a counted string, so a NUL inside it survives until the
    // BSTR is made.
    std::wstring text;
};
// A plain literal given here is converted up to its first NUL. A row that needs a NUL inside must
// therefore build the std::wstring itself, with a length or by joining pieces.
Arg text(std::wstring value) {
    return {Arg::Text, std::move(value)};
}
// Only a marker. The certificate belongs to the fixture and exists only while a test runs, so the
// test body fetches it when it meets this kind.
const Arg kCert{Arg::Certificate, {}};
const Arg kNull{Arg::Null, {}};

constexpr int kAnyFailure = -1;

// One call and what must come of it. The HRESULT has its own field because it does not follow from
// the code: a refused signing gives S_FALSE, while initSecCtrl gives 63 together with S_OK.
struct InputCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its suite.
    const char* label;
    const wchar_t* member;
    std::vector<Arg> arguments;
    int code;           // kAnyFailure: any code but 0
    std::wstring text;  // the whole text, or its start when it ends with "…"
    HRESULT hr;
};

// An even number of A's, and A is both a hexadecimal digit and a base64 character. So the text is
// well formed for either argument: as a digest its 100000 digits stand for 50000 bytes. Only its
// length and its content are wrong.
const std::wstring kLongText(100000, L'A');
// Carries the USH, USA, UST and USR segments, so rows that pair it with a bad certificate can fail
// only because of the certificate.
const std::wstring kMessage =
    L"UNH+1'USH+7+1'USA+X'USC+X'BGM+451+TX1'MOA+9:1:TWD'UST+1+3'USR+X'UNT+9+1'";

class BadInput : public InkstonePage, public ::testing::WithParamInterface<InputCase> {
protected:
    void SetUp() override {
        InkstonePage::SetUp();
        ASSERT_EQ(initSecCtrl().code(), 0);
        page_->put(L"EnableLoginAgency", -1);
        page_->put(L"LoginAgencyType", 4);
        confirmEveryLogin();
    }
};

// Turns the row's arguments into BSTR VARIANTs, makes the one call, and compares the HRESULT, the
// code, LastErrorStr and, for the signing members, whether a result was left behind.
TEST_P(BadInput, GivesItsCodeTextAndHresult) {
    const InputCase& c = GetParam();
    // Holds the VARIANTs until the test ends. The call gets only pointers into this vector, so it
    // must outlive the call and must not grow once they are taken.
    std::vector<Variant> values;
    for (const Arg& arg : c.arguments) {
        Variant value;
        value.vt = VT_BSTR;
        if (arg.kind == Arg::Text) {
            // The counted form copies NULs inside the text, which SysAllocString would stop at.
            // For an empty text it gives a BSTR of length 0 and not a NULL.
            value.bstrVal = SysAllocStringLen(arg.text.data(), static_cast<UINT>(arg.text.size()));
        } else if (arg.kind == Arg::Certificate) {
            value.bstrVal = SysAllocString(certificate().c_str());
        } else {
            // The type stays VT_BSTR and only the pointer is null. This is how COM passes a
            // missing string, and it differs from VT_EMPTY or VT_NULL.
            value.bstrVal = nullptr;
        }
        values.push_back(std::move(value));
    }
    std::vector<const VARIANT*> arguments;
    // A second loop, run after the last push_back: a vector that grows moves its elements, and
    // pointers taken during the first loop would be left dangling.
    for (const Variant& value : values) {
        arguments.push_back(&value);
    }
    Answer answer = page_->callWith(c.member, arguments);
    EXPECT_EQ(answer.hr, c.hr);
    if (c.code == kAnyFailure) {
        EXPECT_NE(answer.code(), 0);
    } else {
        EXPECT_EQ(answer.code(), c.code);
    }
    const std::wstring error = page_->lastError();
    // The test for empty must come first, since back() is undefined on an empty string. An empty
    // expectation goes to the exact comparison below and so demands that no error text was left.
    if (!c.text.empty() && c.text.back() == L'…') {
        // Drops the closing "…" and asks rfind to look at position 0 only, which makes it a test
        // of the start. A text that holds the expected words further on gives npos and fails.
        EXPECT_EQ(error.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << Bstr(error).utf8();
    } else {
        EXPECT_EQ(error, c.text) << Bstr(error).utf8();
    }
    // Nothing was signed unless the call succeeded.
    if (std::wstring_view(c.member).rfind(L"sign", 0) == 0) {
        // Compares two truth values, so it holds in both directions: code 0 needs a result, any
        // other code needs a null one. The prefix picks sign, signPKCS1 and signFEDIMessage and
        // leaves out initSecCtrl and setLanguage.
        EXPECT_EQ(page_->get(L"resultHex").isNullText(), answer.code() != 0);
    }
}

// The same text is expected for a NULL certificate, an empty one and one that starts with a NUL,
// since all three count as empty.
const std::wstring kSignCert =
    L"CInkstoneCtrl::sign -> error during invalid parameter(signerCertB64)!";
const std::wstring kPkcs1Cert =
    L"CInkstoneCtrl::signPKCS1 -> error during invalid parameter(signerCertB64)!";
const std::wstring kFediCert =
    L"CInkstoneCtrl::signFEDIMessage -> error during invalid parameter(signerCertB64)!";
// The start of errors that come from the signing client and not from the control's own argument
// checks. A row adds the rest of the text, or "…" when only the road matters.
const std::wstring kDigestRoad =
    L"CInkstoneCtrl::signPKCS1 -> CRSASignatureClient::signPKCS1ByPKCS11 -> ";
const std::wstring kFediRoad =
    L"CInkstoneCtrl::signFEDIMessage -> CRSASignatureClient::signFEDIMessage -> ";

// The arguments are the certificate, then the digest. Each row spoils one and keeps the other
// good: bad certificates go with the digest 00, bad digests with the signer's certificate. A
// missing argument is refused by the control itself, a malformed one further on in the client, and
// the expected road shows which. ABC has three digits and so no whole number of bytes; the digits
// of WideHexadecimal are full-width characters, not ASCII zeros. CertificateAfterANul gives its
// length, 5, to keep the leading NUL and the four letters after it.
INSTANTIATE_TEST_SUITE_P(
    Sign, BadInput,
    ::testing::Values(
        InputCase{"NullCertificate", L"sign", {kNull, text(L"00")}, 1, kSignCert, S_FALSE},
        InputCase{"EmptyCertificate", L"sign", {text(L""), text(L"00")}, 1, kSignCert, S_FALSE},
        // A text ends at its first NUL.
        InputCase{"CertificateAfterANul",
                  L"sign",
                  {text(std::wstring(L"\0MIIB", 5)), text(L"00")},
                  1,
                  kSignCert,
                  S_FALSE},
        InputCase{"NotACertificate",
                  L"sign",
                  {text(L"bm90IGEgY2VydGlmaWNhdGU="), text(L"00")},
                  kAnyFailure,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::getCertID -> …",
                  S_FALSE},
        InputCase{"LongCertificate",
                  L"sign",
                  {text(kLongText), text(L"00")},
                  kAnyFailure,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::getCertID -> …",
                  S_FALSE},
        InputCase{"NullDigest",
                  L"sign",
                  {kCert, kNull},
                  1,
                  L"CInkstoneCtrl::sign -> error during invalid parameter(digestHex)!",
                  S_FALSE},
        InputCase{"EmptyDigest",
                  L"sign",
                  {kCert, text(L"")},
                  1,
                  L"CInkstoneCtrl::sign -> error during invalid parameter(digestHex)!",
                  S_FALSE},
        InputCase{"NotHexadecimal",
                  L"sign",
                  {kCert, text(L"XYZ1")},
                  -1,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::signByPKCS11 -> …",
                  S_FALSE},
        InputCase{"OddHexadecimal",
                  L"sign",
                  {kCert, text(L"ABC")},
                  -1,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::signByPKCS11 -> …",
                  S_FALSE},
        InputCase{"WideHexadecimal",
                  L"sign",
                  {kCert, text(L"００")},
                  -1,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::signByPKCS11 -> …",
                  S_FALSE},
        InputCase{"LongDigest",
                  L"sign",
                  {kCert, text(kLongText)},
                  kAnyFailure,
                  L"CInkstoneCtrl::sign -> CRSASignatureClient::signByPKCS11 -> …",
                  S_FALSE}),
    [](const auto& info) { return std::string(info.param.label); });

// The arguments are the certificate, the digest method and the data. A missing method is not
// refused by the control but reaches the digest lookup, which quotes it between brackets: nothing
// for NULL, SHA512 for the unknown one. The long method is compared only up to the opening
// bracket. Missing or empty data fails earlier, at the control's conversion to bytes. LongData,
// with 200000 characters, shows that length alone is no reason to refuse data.
INSTANTIATE_TEST_SUITE_P(
    SignPkcs1, BadInput,
    ::testing::Values(
        InputCase{"NullCertificate",
                  L"signPKCS1",
                  {kNull, text(L"SHA1"), text(L"d")},
                  1,
                  kPkcs1Cert,
                  S_FALSE},
        InputCase{"EmptyCertificate",
                  L"signPKCS1",
                  {text(L""), text(L"SHA1"), text(L"d")},
                  1,
                  kPkcs1Cert,
                  S_FALSE},
        InputCase{"NotACertificate",
                  L"signPKCS1",
                  {text(L"bm90IGEgY2VydGlmaWNhdGU="), text(L"SHA1"), text(L"d")},
                  kAnyFailure,
                  kDigestRoad + L"…",
                  S_FALSE},
        InputCase{"LongCertificate",
                  L"signPKCS1",
                  {text(kLongText), text(L"SHA1"), text(L"d")},
                  kAnyFailure,
                  kDigestRoad + L"…",
                  S_FALSE},
        InputCase{"NullDigestMethod",
                  L"signPKCS1",
                  {kCert, kNull, text(L"d")},
                  1,
                  kDigestRoad + L"CHashUtils::getDigestInfoEx -> not support digest method[]",
                  S_FALSE},
        InputCase{"UnknownDigestMethod",
                  L"signPKCS1",
                  {kCert, text(L"SHA512"), text(L"d")},
                  1,
                  kDigestRoad + L"CHashUtils::getDigestInfoEx -> not support digest method[SHA512]",
                  S_FALSE},
        InputCase{"LongDigestMethod",
                  L"signPKCS1",
                  {kCert, text(kLongText), text(L"d")},
                  1,
                  kDigestRoad + L"CHashUtils::getDigestInfoEx -> not support digest method[…",
                  S_FALSE},
        InputCase{"NullData",
                  L"signPKCS1",
                  {kCert, text(L"SHA1"), kNull},
                  1,
                  L"CInkstoneCtrl::signPKCS1::WideCharToMultiByte -> …",
                  S_FALSE},
        InputCase{"EmptyData",
                  L"signPKCS1",
                  {kCert, text(L"SHA1"), text(L"")},
                  1,
                  L"CInkstoneCtrl::signPKCS1::WideCharToMultiByte -> …",
                  S_FALSE},
        InputCase{"LongData",
                  L"signPKCS1",
                  {kCert, text(L"SHA1"), text(kLongText + kLongText)},
                  0,
                  L"",
                  S_OK}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    SignFediMessage, BadInput,
    ::testing::Values(
        InputCase{
            "NullCertificate", L"signFEDIMessage", {kNull, text(kMessage)}, 1, kFediCert, S_FALSE},
        InputCase{"EmptyCertificate",
                  L"signFEDIMessage",
                  {text(L""), text(kMessage)},
                  1,
                  kFediCert,
                  S_FALSE},
        InputCase{"NotACertificate",
                  L"signFEDIMessage",
                  {text(L"bm90IGEgY2VydGlmaWNhdGU="), text(kMessage)},
                  kAnyFailure,
                  kFediRoad + L"…",
                  S_FALSE},
        InputCase{"NullMessage",
                  L"signFEDIMessage",
                  {kCert, kNull},
                  1,
                  L"CInkstoneCtrl::signFEDIMessage -> error during invalid parameter(fediMessage)!",
                  S_FALSE},
        InputCase{"EmptyMessage",
                  L"signFEDIMessage",
                  {kCert, text(L"")},
                  1,
                  L"CInkstoneCtrl::signFEDIMessage -> error during invalid parameter(fediMessage)!",
                  S_FALSE},
        InputCase{"MessageAfterANul",
                  L"signFEDIMessage",
                  {kCert, text(L'\0' + kMessage)},
                  1,
                  L"CInkstoneCtrl::signFEDIMessage -> error during invalid parameter(fediMessage)!",
                  S_FALSE},
        InputCase{"NoSecuritySegments",
                  L"signFEDIMessage",
                  {kCert, text(L"UNH+1'BGM+1'UNT+2'")},
                  1,
                  kFediRoad + L"CFEDIMessage::setSignerInfo -> 找不到 [USA+]",
                  S_FALSE},
        InputCase{"NoHeader",
                  L"signFEDIMessage",
                  {kCert, text(L"UNH+1'USA+X'BGM+1'UST+1'USR+X'UNT+2'")},
                  1,
                  kFediRoad + L"CFEDIMessage::getDataToBeSign -> 找不到 [USH+]",
                  S_FALSE},
        InputCase{"NoResultSegment",
                  L"signFEDIMessage",
                  {kCert, text(L"UNH+1'USH+7'USA+X'BGM+1'UST+1'UNT+2'")},
                  1,
                  kFediRoad + L"CFEDIMessage::setSignValueIntoFediMsg -> 找不到 [USR+]",
                  S_FALSE},
        InputCase{
            "LongMessage",
            L"signFEDIMessage",
            {kCert, text(L"UNH+1'USH+7'USA+X'BGM+1'FTX+" + kLongText + L"'UST+1'USR+X'UNT+2'")},
            0,
            L"",
            S_OK}),
    [](const auto& info) { return std::string(info.param.label); });

// These calls come after the successful initSecCtrl of SetUp, so they run on a control that is
// already initialized. A name that cannot be used gives 63 with S_OK, and only the over-long one,
// past 127 bytes, also leaves a text. setLanguage gives 0 for whatever it gets.
INSTANTIATE_TEST_SUITE_P(
    CommonMembers, BadInput,
    ::testing::Values(InputCase{"InitNullName", L"initSecCtrl", {kNull}, 63, L"", S_OK},
                      InputCase{"InitEmptyName", L"initSecCtrl", {text(L"")}, 63, L"", S_OK},
                      InputCase{"InitLongName",
                                L"initSecCtrl",
                                {text(kLongText)},
                                63,
                                L"CInkstoneCtrl::initSecCtrl -> TokenLibName longer than 127 bytes",
                                S_OK},
                      InputCase{"LanguageNull", L"setLanguage", {kNull}, 0, L"", S_OK},
                      InputCase{"LanguageEmpty", L"setLanguage", {text(L"")}, 0, L"", S_OK},
                      InputCase{"LanguageLong", L"setLanguage", {text(kLongText)}, 0, L"", S_OK}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs without initSecCtrl, so the property can be set before the page check. The 300 characters
// are one byte each and pass the limit of 255.
TEST_F(InkstonePage, AModuleNameLongerThan255BytesIsRefusedByThePut) {
    EXPECT_EQ(page_->put(L"PKCS11LibName", std::wstring(300, L'm').c_str()), S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CZENRRSASignatureClientCtrl::setPKCS11LibName -> "
              L"CRSASignatureClient::setPKCS11LibName -> pchPKCS11LibName longer than 255 bytes");
    // A NULL BSTR is taken as a valid value here, unlike the over-long name, and an ordinary name
    // is still accepted after both.
    Variant null;
    null.vt = VT_BSTR;
    null.bstrVal = nullptr;
    EXPECT_EQ(page_->put(L"PKCS11LibName", null), S_OK);
    EXPECT_EQ(page_->put(L"PKCS11LibName", L"dkck201.dll"), S_OK);
}

// No initSecCtrl is called here either: the member looks at the page's address itself on each
// call, which is why siting the control elsewhere further down is enough to have it refused.
TEST_F(InkstonePage, GetRegistryValueStrReadsTheNamedValueAndReportsWhatIsMissing) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Keystead", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the closing NUL: two characters of three UTF-8 bytes each, plus one, make 7.
    ASSERT_EQ(RegSetValueExA(key, "Bank", 0, REG_SZ, reinterpret_cast<const BYTE*>("銀行"), 7),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Variant root;
    // Unsigned, because 0x80000001 does not fit a signed 32-bit integer as a positive number.
    root.vt = VT_UI4;
    root.ulVal = 0x80000001;  // HKEY_CURRENT_USER
    Variant dir(L"Software\\Keystead");
    Variant name(L"Bank");
    Answer value = page_->callWith(L"getRegistryValueStr", {&root, &dir, &name});
    EXPECT_EQ(value.hr, S_OK);
    EXPECT_EQ(value.text(), L"銀行");

    Variant null;
    null.vt = VT_BSTR;
    null.bstrVal = nullptr;
    Variant missing(L"Software\\Nowhere");
    Variant longText(kLongText.c_str());
    // A key that does not exist and a path far too long are both reported through LastErrorStr
    // alone. The HRESULT stays S_OK, so a page cannot tell from it that nothing was read.
    for (const VARIANT* directory : std::vector<const VARIANT*>{&missing, &longText}) {
        Answer answer = page_->callWith(L"getRegistryValueStr", {&root, directory, &name});
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_NE(page_->lastError(), L"");
    }
    // A NULL directory and a NULL name together must not make the call fail. Only the HRESULT is
    // checked for this pair.
    EXPECT_EQ(page_->callWith(L"getRegistryValueStr", {&root, &null, &null}).hr, S_OK);

    // A page the address check refuses reads no registry value.
    for (const wchar_t* address : {L"https://evil.example/sign.html", L""}) {
        // The empty string is a marker for this loop: it selects site(nullptr) and is not itself
        // used as an address.
        if (*address) {
            sitePage(address);
        } else {
            site(nullptr);
        }
        Answer refused = page_->callWith(L"getRegistryValueStr", {&root, &dir, &name});
        // S_FALSE sets a refused page apart from a missing value, which gives S_OK above.
        EXPECT_EQ(refused.hr, S_FALSE);
        // The value is still in the registry, so this shows that the refusal does not hand it over
        // along with the error.
        EXPECT_NE(refused.text(), L"銀行");
        EXPECT_EQ(page_->lastError(), L"Can't identify the URL, please contact customer service.");
    }
}

// ---------------------------------------------------------------------------
// The switches: on exactly for -1 after the dispatch's conversion.

constexpr HRESULT kAnyFailureHr = 1;

// A value to put into a switch and what must follow. Both tests of Switches read the same rows, so
// the two switches are held to the same conversion.
struct SwitchCase {
    const char* label;
    // A function and not a ready VARIANT, because a row may allocate a BSTR and each test needs
    // one of its own.
    VARIANT (*make)();
    HRESULT hr;  // kAnyFailureHr: any failure
    // The state of the switch after the put. Where the put fails this is false, since the switch
    // was off before and a failed put must leave it so.
    bool on;
};

// Sets the type only. A row that needs a value then writes the member that belongs to that type.
VARIANT variantOf(VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    return v;
}

// Unlike BadInput, this fixture leaves the agency off and scripts no dialogs, because the switches
// and the dialogs they cause are what the tests look at.
class Switches : public InkstonePage, public ::testing::WithParamInterface<SwitchCase> {
protected:
    void SetUp() override {
        InkstonePage::SetUp();
        ASSERT_EQ(initSecCtrl().code(), 0);
    }
    void expectHr(HRESULT hr) const {
        // The marker has the value of S_FALSE, which is a success code. It can't be mistaken for a
        // real failure, but no row can ask for exactly S_FALSE.
        if (GetParam().hr == kAnyFailureHr) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(hr, GetParam().hr) << std::hex << hr;
        }
    }
    // A digest of the size the raw signature takes: the 20 bytes of SHA-1 behind leading zeros.
    // For a 2048-bit key that is 236 zero bytes and the digest, 512 digits in all.
    std::wstring block() const { return rawBlockHex(digestOf(EVP_sha1(), "switch")); }
};

// Reads the switch by its effect: when it is on, signing opens a dialog, which Escape cancels with
// 28; when it is off, no dialog opens.
TEST_P(Switches, EnableLoginAgency) {
    Variant value;
    // The assignment goes through the VARIANT base and copies the fields as they are, so value
    // takes over the BSTR that make() may have allocated.
    static_cast<VARIANT&>(value) = GetParam().make();
    expectHr(page_->put(L"EnableLoginAgency", value));
    // Scripted before the signing call, which opens the dialog while it runs. With the switch off
    // the script is left unused.
    op_.nextDialog(pressEscape());
    Answer answer = sign(block());
    if (GetParam().on) {
        EXPECT_EQ(answer.code(), 28);  // Wardlight's dialog was asked and cancelled
        EXPECT_EQ(op_.openedDialogs().size(), 1u);
    } else {
        EXPECT_NE(answer.code(), 28);  // logged in with an empty PIN
        EXPECT_TRUE(op_.openedDialogs().empty());
    }
}

// Signs twice and counts the dialogs: with the switch on, the PIN from the first is used again and
// one dialog is enough; with it off, each signing asks.
TEST_P(Switches, PwdCatch) {
    // The agency must be on, or no dialog would open in either state and the count would say
    // nothing about PWDCatch.
    page_->put(L"EnableLoginAgency", -1);
    Variant value;
    static_cast<VARIANT&>(value) = GetParam().make();
    expectHr(page_->put(L"PWDCatch", value));
    op_.everyDialog(confirmWardlight(wide(kPin)));
    // Both signings must succeed before the count means anything, since a failed one might not
    // have come as far as its dialog.
    ASSERT_EQ(sign(block()).code(), 0);
    ASSERT_EQ(sign(block()).code(), 0);
    EXPECT_EQ(op_.openedDialogs().size(), GetParam().on ? 1u : 2u);
}

// Each row runs once for each of the two switches. Only a value that converts to exactly -1 turns
// a switch on; one that converts to another number is accepted with S_OK and leaves it off.
INSTANTIATE_TEST_SUITE_P(
    Cases, Switches,
    ::testing::Values(
        SwitchCase{"I4MinusOne",
                   [] {
                       auto v = variantOf(VT_I4);
                       v.lVal = -1;
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"I4One",
                   [] {
                       auto v = variantOf(VT_I4);
                       v.lVal = 1;
                       return v;
                   },
                   S_OK, false},
        SwitchCase{"I4Zero",
                   [] {
                       auto v = variantOf(VT_I4);
                       v.lVal = 0;
                       return v;
                   },
                   S_OK, false},
        SwitchCase{"BoolTrue",
                   [] {
                       auto v = variantOf(VT_BOOL);
                       // VARIANT_TRUE is the 16-bit value -1, so a page's true turns the switch
                       // on, while the number 1 does not.
                       v.boolVal = VARIANT_TRUE;
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"BoolFalse",
                   [] {
                       auto v = variantOf(VT_BOOL);
                       v.boolVal = VARIANT_FALSE;
                       return v;
                   },
                   S_OK, false},
        SwitchCase{"I2MinusOne",
                   [] {
                       auto v = variantOf(VT_I2);
                       v.iVal = -1;
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"UI1Max",
                   [] {
                       auto v = variantOf(VT_UI1);
                       // An unsigned byte keeps its value when it is widened. The bits of 255
                       // would be -1 in a signed byte, but here the result is 255 and the switch
                       // stays off.
                       v.bVal = 255;
                       return v;
                   },
                   S_OK, false},
        SwitchCase{"R8MinusOne",
                   [] {
                       auto v = variantOf(VT_R8);
                       v.dblVal = -1.0;
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"R8RoundsToMinusOne",
                   [] {
                       auto v = variantOf(VT_R8);
                       // The conversion rounds to the nearest integer, so -0.6 becomes -1. Cutting
                       // off the fraction would give 0 and leave the switch off.
                       v.dblVal = -0.6;
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"R8TooLarge",
                   [] {
                       auto v = variantOf(VT_R8);
                       // Far beyond a 32-bit integer, so the conversion itself fails and the put
                       // reports the overflow.
                       v.dblVal = 1e20;
                       return v;
                   },
                   DISP_E_OVERFLOW, false},
        SwitchCase{"TextMinusOne",
                   [] {
                       auto v = variantOf(VT_BSTR);
                       // A text is read as a number, so "-1" counts as the number does. The text
                       // "on" below is no number and gives a type mismatch.
                       v.bstrVal = SysAllocString(L"-1");
                       return v;
                   },
                   S_OK, true},
        SwitchCase{"TextNotANumber",
                   [] {
                       auto v = variantOf(VT_BSTR);
                       v.bstrVal = SysAllocString(L"on");
                       return v;
                   },
                   DISP_E_TYPEMISMATCH, false},
        SwitchCase{"NullText", [] { return variantOf(VT_BSTR); }, kAnyFailureHr, false},
        SwitchCase{"Empty", [] { return variantOf(VT_EMPTY); }, S_OK, false},
        SwitchCase{"Null", [] { return variantOf(VT_NULL); }, kAnyFailureHr, false},
        SwitchCase{"NoObject", [] { return variantOf(VT_DISPATCH); }, kAnyFailureHr, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The type is given as the text "4" and must be converted to the number, which makes signing ask
// with the token's PIN dialog.
TEST_F(InkstonePage, LoginAgencyTypeTakesAnyNumberAndAsksByIt) {
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"EnableLoginAgency", -1);
    Variant four(L"4");
    EXPECT_EQ(page_->put(L"LoginAgencyType", four), S_OK);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    EXPECT_EQ(signPKCS1(L"data").code(), 0) << Bstr(page_->lastError()).utf8();
    // The template shows that the converted type was used: another type could have opened a
    // different dialog.
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{kPinDialog});
}

}  // namespace
}  // namespace inkstone::testing
