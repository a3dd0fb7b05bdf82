// The three signing roads through IDispatch, on the simulator "dkck201.dll"
// over SoftHSM2: each LoginAgencyType, the login agency on and off, the PIN
// cache, wrong and locked PINs, the dialogs answered by the scripted
// operator; every signature checked by OpenSSL.
#include "inkstone_page.h"

namespace inkstone::testing {
namespace {

// The data holds Chinese characters on purpose. Tests give the control this text widened, then
// hash these narrow UTF-8 bytes themselves with digestOf, so a match shows that the control turned
// its wide text back into UTF-8 before hashing.
constexpr const char* kData = "轉帳 1000 TWD 至 012-345678";

// Signing tests start with initSecCtrl already answered 0 and with the login agency not yet
// switched on. A test that wants a dialog must set EnableLoginAgency itself, and must queue the
// operator's script before the signing call, because the dialog opens and ends inside that call.
class Signing : public InkstonePage {
protected:
    void SetUp() override {
        InkstonePage::SetUp();
        ASSERT_EQ(initSecCtrl().code(), 0);
    }
    // Decodes whatever resultHex holds at the moment, so call it after a signing has been asserted
    // to return 0. A failed call can leave an earlier signature there, or a null text that is no
    // hex at all.
    Bytes signature() const { return fromHex(page_->resultHex()); }
    // Follows the virtual keyBits(): 2048 / 8 = 256 bytes here, 512 in Signing4096.
    std::size_t modulusBytes() const { return static_cast<std::size_t>(keyBits() / 8); }
};

// ---------------------------------------------------------------------------
// sign: the raw road

TEST_F(Signing, SignAsksWardlightsDialogOnlyAndSignsTheRawBlock) {
    // -1 switches the agency on. Without this line sign opens no dialog, as the next test shows.
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);  // the raw road ignores it
    op_.nextDialog(confirmWardlight(wide(kPin)));
    const Bytes digest = digestOf(EVP_sha256(), kData);
    // The page builds the whole block itself: a SHA-256 digest of 32 bytes goes in behind 224 zero
    // bytes, 256 in all, sent as 512 hex digits.
    Answer answer = sign(rawBlockHex(digest));
    ASSERT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(answer.hr, S_OK);
    const std::wstring hex = page_->resultHex();
    // Two digits a byte, 2 * 256 = 512. The fixed size also means that a signature starting with a
    // zero byte keeps its leading zeros.
    EXPECT_EQ(hex.size(), 2 * modulusBytes());
    EXPECT_EQ(hex.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos);
    // Recovered with RSA_NO_PADDING, so the comparison covers the full block. Padding or a digest
    // prefix added by the control would show up in place of the zeros.
    EXPECT_EQ(recoverRaw(*signer_, signature()), zeroPadded(digest, modulusBytes()));
    EXPECT_EQ(page_->get(L"result").text(), hex);
    // No countdown, though the token was present at initSecCtrl.
    ASSERT_EQ(op_.openedDialogs().size(), 1u);
    EXPECT_NE(op_.openedDialogs()[0], kCountdownDialog);
    EXPECT_NE(op_.openedDialogs()[0], kPinDialog);
}

// EnableLoginAgency is left as the control starts, which is off. No dialog supplies a PIN, the
// login fails, and the call ends with S_FALSE and a null resultHex.
TEST_F(Signing, SignWithTheAgencyOffLogsInWithAnEmptyPin) {
    Answer answer = sign(rawBlockHex(digestOf(EVP_sha1(), kData)));
    EXPECT_NE(answer.code(), 0);
    EXPECT_EQ(answer.hr, S_FALSE);
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    // What follows the prefix is left open.
    EXPECT_EQ(page_->lastError().rfind(L"CInkstoneCtrl::sign -> CRSASignatureClient::login -> ", 0),
              0u)
        << Bstr(page_->lastError()).utf8();
    EXPECT_TRUE(op_.openedDialogs().empty());
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
}

// How to end Wardlight's dialog and the code the signing call must then return. Esc is pressed
// when both counts are 0; {0, 4} therefore means four wrong keys, not a cancel.
struct CaptchaEnd {
    const char* label;
    int wrongCaptchas;  // 0: Esc
    int wrongKeys;
    int code;
};

// Wardlight's captcha-and-PIN dialog ended without a PIN: Esc, or wrong
// captchas, or wrong confirmation keys.
keystead::testing::DialogScript endWardlightWithoutAPin(const CaptchaEnd& c) {
    // The case is captured by value because the script runs later, when the dialog opens, long
    // after this function has returned.
    return [c](ui::DialogDriver& d) {
        auto ids = wardlight::testing::idsOf(d.templateId());
        auto& w = d.window();
        if (c.wrongCaptchas == 0 && c.wrongKeys == 0) {
            w.pressKey(ui::Key::Escape);
            return;
        }
        // The count is an upper limit: the loop stops as soon as the dialog has ended, so no
        // further input goes to a closed window. The PIN and the confirmation key are right in
        // each round, which leaves the captcha as the one cause of the failure.
        for (int i = 0; i < c.wrongCaptchas && !w.ended(); ++i) {
            wardlight::testing::fillIn(w, ids, L"WRONG", wide(kPin));
            w.click(wardlight::testing::confirmKey(w, ids));
        }
        if (c.wrongKeys > 0) {
            // Captcha and PIN are filled in correctly, once, before the loop. The presses that
            // follow are then wrong in the key alone, which is what separates 54 from the
            // captcha's 53.
            wardlight::testing::fillIn(w, ids, wardlight::testing::currentCode(), wide(kPin));
            for (int i = 0; i < c.wrongKeys && !w.ended(); ++i) {
                w.click(wardlight::testing::wrongKey(w, ids));
            }
        }
    };
}

class SignDialogEnds : public Signing, public ::testing::WithParamInterface<CaptchaEnd> {};

// A first signature succeeds and is remembered, then a second call is broken off in the dialog.
// Both the result and the error text must still be those of the first call.
TEST_P(SignDialogEnds, EndWithoutAPinAndKeepThePreviousResult) {
    page_->put(L"EnableLoginAgency", -1);
    // With the PIN cache on, the second sign would reuse the first login and open no dialog, and
    // there would be nothing to break off.
    page_->put(L"PWDCatch", 0);
    op_.nextDialog(confirmWardlight(wide(kPin)));
    ASSERT_EQ(sign(rawBlockHex(digestOf(EVP_sha1(), "first"))).code(), 0);
    const std::wstring first = page_->resultHex();
    const std::wstring text = page_->lastError();

    const CaptchaEnd& c = GetParam();
    op_.nextDialog(endWardlightWithoutAPin(c));
    // The digest differs from the first on purpose. Raw RSA gives the same signature for the same
    // block, so signing "first" again would hide a result that had been overwritten.
    Answer answer = sign(rawBlockHex(digestOf(EVP_sha1(), "second")));
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->resultHex(), first);
    EXPECT_EQ(page_->lastError(), text);  // these codes come without a text
}

// The label becomes the test's name suffix, so it has to be unique within the suite and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SignDialogEnds,
                         ::testing::Values(CaptchaEnd{"Cancelled", 0, 0, 28},
                                           CaptchaEnd{"FourWrongCaptchas", 4, 0, 53},
                                           CaptchaEnd{"FourWrongKeys", 0, 4, 54}),
                         [](const auto& info) { return std::string(info.param.label); });

// Both roads must map a token's refusal to the same codes, 21 for a wrong PIN and 52 for a locked
// one, while their error texts name different inner steps. Failed logins are not kept, so each of
// the four calls needs its own dialog script.
TEST_F(Signing, WrongAndLockedPinsGive21And52) {
    page_->put(L"EnableLoginAgency", -1);
    op_.nextDialog(confirmWardlight(L"9999"));
    EXPECT_EQ(sign(rawBlockHex(digestOf(EVP_sha1(), kData))).code(), 21);
    EXPECT_EQ(page_->lastError().rfind(L"CInkstoneCtrl::sign -> CRSASignatureClient::login -> ", 0),
              0u);

    // Type 4 takes signPKCS1 straight to the token PIN dialog. The sign call above did not need
    // it, since the raw road ignores the type.
    page_->put(L"LoginAgencyType", 4);
    op_.nextDialog(confirmPinDialog(L"9999"));
    EXPECT_EQ(signPKCS1(wide(kData)).code(), 21);
    EXPECT_EQ(page_->lastError().rfind(
                  L"CInkstoneCtrl::signPKCS1 -> CRSASignatureClient::signPKCS1ByPKCS11 -> ", 0),
              0u)
        << Bstr(page_->lastError()).utf8();

    // This has to come after the wrong-PIN checks: from here on C_Login answers CKR_PIN_LOCKED
    // whatever the PIN, so even the right one gives 52.
    tokens_.failAlways("C_Login", CKR_PIN_LOCKED);
    op_.nextDialog(confirmWardlight(wide(kPin)));
    EXPECT_EQ(sign(rawBlockHex(digestOf(EVP_sha1(), kData))).code(), 52);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    EXPECT_EQ(signPKCS1(wide(kData)).code(), 52);
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
}

// A PIN that does not fit the 24-byte buffer is refused by Wardlight with 70
// and never reaches a login (a login would answer the locked PIN's 52).
TEST_F(Signing, APinLongerThan23BytesNeverReachesTheToken) {
    tokens_.failAlways("C_Login", CKR_PIN_LOCKED);
    page_->put(L"EnableLoginAgency", -1);
    // 30 digits are 30 bytes, above the 23 that fit beside the terminator in a 24-byte buffer.
    const std::wstring longPin(30, L'7');
    op_.nextDialog(confirmWardlight(longPin));
    Answer raw = sign(rawBlockHex(digestOf(EVP_sha1(), kData)));
    EXPECT_EQ(raw.code(), 70);
    EXPECT_EQ(raw.hr, S_FALSE);
    // Unlike the codes 28, 53 and 54, which leave the text alone, 70 writes one, naming the call
    // that refused.
    EXPECT_EQ(page_->lastError(), L"CInkstoneCtrl::sign -> ShowWardlight rtn=70");

    page_->put(L"LoginAgencyType", 3);
    // Type 3 opens the countdown twice before Wardlight's dialog. Scripts are used up in the order
    // they are queued, so these two must go in before confirmWardlight.
    answerCountdown();
    op_.nextDialog(confirmWardlight(longPin));
    EXPECT_EQ(signPKCS1(wide(kData)).code(), 70);
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
}

TEST_F(Signing, AnIssuerWithoutOIsRefusedByTheEdiRoad) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"CN", "Bob"}};  // self-issued: no O in the issuer
    IssuedCertificate noO(spec);
    // Called through the page directly because the signFEDIMessage helper always passes the
    // signer's own certificate, whose issuer does have an O.
    Answer answer =
        page_->call(L"signFEDIMessage",
                    {wide(noO.base64()).c_str(), L"UNH+1'USH+7'USA+X'BGM+1'UST+1'USR+X'UNT+2'"});
    EXPECT_EQ(answer.code(), 1);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CInkstoneCtrl::signFEDIMessage -> CRSASignatureClient::signFEDIMessage -> can't "
              L"find Issuer O of signerCert");
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
}

// ---------------------------------------------------------------------------
// signPKCS1 by LoginAgencyType

struct AgencyCase {
    const char* label;
    LONG type;
    // Needs exactly two entries: the tests read [0] and [1] without a size check. {true, false}
    // means the countdown first, then Wardlight's dialog.
    std::vector<bool> countdownThenPinDialog;  // {countdown?, toolkit PIN dialog?}
};

class SignPkcs1Agency : public Signing, public ::testing::WithParamInterface<AgencyCase> {};

TEST_P(SignPkcs1Agency, AsksThroughItsDialogAndSignsTheUtf8Data) {
    const AgencyCase& c = GetParam();
    const bool countdown = c.countdownThenPinDialog[0];
    const bool pinDialog = c.countdownThenPinDialog[1];
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", c.type);
    if (countdown) {
        answerCountdown();
    }
    op_.nextDialog(pinDialog ? confirmPinDialog(wide(kPin)) : confirmWardlight(wide(kPin)));
    Answer answer = signPKCS1(wide(kData));
    ASSERT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(answer.hr, S_OK);
    // The digest road ends in the same form of block as the raw road: 224 zero bytes and the bare
    // 32-byte SHA-256 digest, with no PKCS #1 padding and no DigestInfo. Here the control does the
    // hashing and the zero filling.
    EXPECT_EQ(recoverRaw(*signer_, signature()),
              zeroPadded(digestOf(EVP_sha256(), kData), modulusBytes()));

    std::vector<UINT> opened = op_.openedDialogs();
    // The countdown counts twice, once for pulling the token out and once for putting it back, so
    // 2 + 1 login dialog = 3.
    ASSERT_EQ(opened.size(), countdown ? 3u : 1u);
    if (countdown) {
        EXPECT_EQ(opened[0], kCountdownDialog);
        EXPECT_EQ(opened[1], kCountdownDialog);
    }
    // Compares two bools, so it also fails when the token PIN dialog appears for a type that
    // should have used Wardlight's.
    EXPECT_EQ(opened.back() == kPinDialog, pinDialog);
    EXPECT_EQ(op_.stalls(), 0);
}

// The EDI road asks the same way, through the digest road.
TEST_P(SignPkcs1Agency, SignFediMessageAsksTheSameWay) {
    const AgencyCase& c = GetParam();
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", c.type);
    if (c.countdownThenPinDialog[0]) {
        answerCountdown();
    }
    op_.nextDialog(c.countdownThenPinDialog[1] ? confirmPinDialog(wide(kPin))
                                               : confirmWardlight(wide(kPin)));
    ASSERT_EQ(signFEDIMessage(L"UNH+1'USH+7'USA+X'BGM+1'UST+1'USR+X'UNT+2'").code(), 0)
        << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(op_.openedDialogs().size(), c.countdownThenPinDialog[0] ? 3u : 1u);
    EXPECT_EQ(op_.openedDialogs().back() == kPinDialog, c.countdownThenPinDialog[1]);
}

// The raw road ignores the type: Wardlight's dialog alone, never a countdown.
TEST_P(SignPkcs1Agency, SignIgnoresTheType) {
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", GetParam().type);
    op_.nextDialog(confirmWardlight(wide(kPin)));
    // MD5 gives 16 bytes, so the block is 240 zeros and the digest. The raw road takes the block
    // as it comes and needs no digest name.
    const Bytes digest = digestOf(EVP_md5(), kData);
    ASSERT_EQ(sign(rawBlockHex(digest)).code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(recoverRaw(*signer_, signature()), zeroPadded(digest, modulusBytes()));
    ASSERT_EQ(op_.openedDialogs().size(), 1u);
    EXPECT_NE(op_.openedDialogs()[0], kCountdownDialog);
    EXPECT_NE(op_.openedDialogs()[0], kPinDialog);
}

// 2 and 4 lead to the token PIN dialog, with and without a countdown. 0 and 7 stand for values
// with no meaning of their own and must behave like 3.
INSTANTIATE_TEST_SUITE_P(Cases, SignPkcs1Agency,
                         ::testing::Values(AgencyCase{"PinDialog4", 4, {false, true}},
                                           AgencyCase{"CountdownAndPinDialog2", 2, {true, true}},
                                           AgencyCase{"CountdownAndWardlight3", 3, {true, false}},
                                           AgencyCase{"OtherValues0", 0, {true, false}},
                                           AgencyCase{"OtherValues7", 7, {true, false}}),
                         [](const auto& info) { return std::string(info.param.label); });

// The login agency's dialogs ended without a PIN: the mapped code, no login,
// and the client's earlier text (none here) inside the method's.
struct AgencyEnd {
    const char* label;
    LONG type;
    // For types 2 and 4 the test reads just end.code; the two counts do not matter there. The
    // inner label is unused, since the outer one names the test.
    CaptchaEnd end;  // for Wardlight's dialog; the PIN dialog is cancelled
};

class SignPkcs1DialogEnds : public Signing, public ::testing::WithParamInterface<AgencyEnd> {};

TEST_P(SignPkcs1DialogEnds, EndWithTheMappedCodeAndNoSignature) {
    const AgencyEnd& c = GetParam();
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", c.type);
    if (c.type != 4) {
        answerCountdown();
    }
    // Picks the script by the dialog that the type opens: the token PIN dialog for 4 and 2,
    // Wardlight's otherwise. Esc is the one way the PIN dialog is ended here.
    op_.nextDialog(c.type == 4 || c.type == 2 ? pressEscape() : endWardlightWithoutAPin(c.end));
    Answer answer = signPKCS1(wide(kData));
    EXPECT_EQ(answer.code(), c.end.code);
    EXPECT_EQ(answer.hr, S_FALSE);
    // The method's prefix stands with nothing after the arrow. sign behaves differently for the
    // same codes: it leaves the previous text untouched.
    EXPECT_EQ(page_->lastError(), L"CInkstoneCtrl::signPKCS1 -> ");
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
    EXPECT_EQ(op_.openedDialogs().back() == kPinDialog, c.type == 4 || c.type == 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignPkcs1DialogEnds,
                         ::testing::Values(AgencyEnd{"PinDialogCancelled4", 4, {"", 0, 0, 28}},
                                           AgencyEnd{"PinDialogCancelled2", 2, {"", 0, 0, 28}},
                                           AgencyEnd{"WardlightCancelled", 3, {"", 0, 0, 28}},
                                           AgencyEnd{"FourWrongCaptchas", 3, {"", 4, 0, 53}},
                                           AgencyEnd{"FourWrongKeys", 3, {"", 0, 4, 54}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Signing, ACountdownNotCompletedGives3AndNoPinDialog) {
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 2);
    // The virtual clock runs the first countdown out with the token still in its slot. The call
    // gives up there, so neither the second countdown nor a PIN dialog opens.
    op_.nextDialog([](ui::DialogDriver& d) { d.runToEnd(); });  // never pulled out
    Answer answer = signPKCS1(wide(kData));
    EXPECT_EQ(answer.code(), 3);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{kCountdownDialog});
}

struct DigestCase {
    const wchar_t* method;
    // Holds OpenSSL's getter rather than its result, so the digest is fetched when the test body
    // calls md().
    const EVP_MD* (*md)();
};

class SignPkcs1Digest : public Signing, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(SignPkcs1Digest, TheNamedDigestIsSigned) {
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(signPKCS1(wide(kData), GetParam().method).code(), 0)
        << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(recoverRaw(*signer_, signature()),
              zeroPadded(digestOf(GetParam().md(), kData), modulusBytes()));
}

// The mixed case of the names is part of the test: "sha1" and "Sha256" must be accepted as well as
// "MD5". The digests are 20, 32 and 16 bytes long, and the zero filling has to adapt.
INSTANTIATE_TEST_SUITE_P(Cases, SignPkcs1Digest,
                         ::testing::Values(DigestCase{L"MD5", EVP_md5},
                                           DigestCase{L"sha1", EVP_sha1},
                                           DigestCase{L"Sha256", EVP_sha256}));

TEST_F(Signing, AModel400TokenSignsTheBareDigestWithPkcs1Padding) {
    // Replaces the look of slot 0 after SetUp has already run initSecCtrl, so the test counts on
    // the model being read later than that.
    tokens_.setSlot(0, {.description = "Rainbow iKey 3000", .model = "iKey Model 400"});
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0) << Bstr(page_->lastError()).utf8();
    const Bytes digest = digestOf(EVP_sha256(), kData);
    keystead::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(signer_->key().get(), nullptr));
    const Bytes sig = signature();
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    // No digest is set on the context, so OpenSSL strips the PKCS #1 padding and compares what is
    // left with the bare 32 bytes. Setting SHA-256 as the signature digest would make it expect a
    // DigestInfo prefix, and this signature would fail.
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
}

// ---------------------------------------------------------------------------
// The PIN cache

TEST_F(Signing, PwdCatchOnKeepsTheLoginButARawLoginDoesNotCountForTheDigestRoad) {
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"PWDCatch", -1);
    page_->put(L"LoginAgencyType", 4);
    // Answers any login dialog that appears, however many, so the dialog counts below are what
    // tells a kept login from a new one.
    confirmEveryLogin();
    const std::wstring block = rawBlockHex(digestOf(EVP_sha1(), kData));
    ASSERT_EQ(sign(block).code(), 0);
    ASSERT_EQ(sign(block).code(), 0);
    EXPECT_EQ(op_.openedDialogs().size(), 1u);  // the second sign asked nothing

    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0);  // asks once: sign's login does not count
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0);
    ASSERT_EQ(
        signFEDIMessage(wide(std::string("UNH+1'USH+7'USA+X'BGM+1'UST+1'USR+X'UNT+2'"))).code(), 0);
    // Two in all: Wardlight's for the first sign and the token PIN dialog for the first signPKCS1.
    // The EDI message added none, since it shares the digest road's login.
    EXPECT_EQ(op_.openedDialogs().size(), 2u);
    EXPECT_EQ(op_.openedDialogs()[1], kPinDialog);

    // Off (any value but -1) empties the cache: every call asks.
    page_->put(L"PWDCatch", 1);
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0);
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0);
    ASSERT_EQ(sign(block).code(), 0);
    // 2 from before plus one for each of the three calls since the cache went off.
    EXPECT_EQ(op_.openedDialogs().size(), 5u);
}

// ---------------------------------------------------------------------------
// signFEDIMessage

TEST_F(Signing, SignFediMessageLeavesTheSignedMessageInResultHex) {
    // USA and USC come in as placeholders that the control must replace, and USR is where the
    // signature goes. The Chinese text in the body checks that the message is hashed as UTF-8.
    const std::string head = "UNH+1+FINPAY:1:1:TW'USH+7+1+3+1+2+1++++1:20261221:101500'";
    const std::string body = "BGM+451+TX0001+9'MOA+9:1000.00:TWD'FTX+AAA+++轉帳'";
    const std::string message =
        head + "USA+PLACEHOLDER'USC+PLACEHOLDER'" + body + "UST+1+3'USR+PLACEHOLDER'UNT+9+1'";
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    Answer answer = signFEDIMessage(wide(message));
    ASSERT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(answer.hr, S_OK);

    // The part that gets signed, from USH to the end of the body; UNH, UST, USR and UNT stay
    // outside. The single USA placeholder becomes two segments around USC, and USC is filled from
    // the certificate: serial 0A1B, the issuer's O and the subject's CN. That is why an issuer
    // without O is refused.
    const std::string secured =
        "USH+7+1+3+1+2+1++++1:20261221:101500'USA+1:::8:1'USC+0A1B+3:::::Keystead Bank::Alice'"
        "USA+6:::10:1'" +
        body;
    // On this road resultHex holds the message text itself, not hex digits. The signature inside
    // it is the hex part.
    const std::string signedMessage = Bstr(page_->resultHex()).utf8();
    const std::string start = "UNH+1+FINPAY:1:1:TW'" + secured + "UST+1+3'USR+";
    // Must stop the test on a mismatch: the substr calls below subtract from the size and rely on
    // the message being at least this long.
    ASSERT_EQ(signedMessage.rfind(start, 0), 0u) << signedMessage;
    ASSERT_EQ(signedMessage.substr(signedMessage.size() - 9), "'UNT+9+1'");
    // What remains between the start and the 9 characters of "'UNT+9+1'" is the signature in hex.
    const std::string hex =
        signedMessage.substr(start.size(), signedMessage.size() - 9 - start.size());
    // This road hashes with SHA-1, so the block is 236 zero bytes and a 20-byte digest, whereas
    // the signPKCS1 helper asks for SHA256 by default.
    EXPECT_EQ(recoverRaw(*signer_, fromHex(wide(hex))),
              zeroPadded(digestOf(EVP_sha1(), secured), modulusBytes()));
    EXPECT_EQ(page_->get(L"result").text(), page_->resultHex());
}

// ---------------------------------------------------------------------------
// The texts follow setLanguage

TEST_F(Signing, SetLanguageSwitchesTheNextDialogAndMessageBox) {
    Answer english = page_->call(L"setLanguage", {L"en_US"});
    EXPECT_EQ(english.code(), 0);
    EXPECT_EQ(english.hr, S_OK);
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);
    LANGID shown = 0;
    // Capturing shown by reference is fine because the dialog runs inside the signPKCS1 call
    // below, while this function's locals are still alive.
    op_.nextDialog([&](ui::DialogDriver& d) {
        shown = d.window().language();
        confirmPinDialog(wide(kPin))(d);
    });
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0);
    // 1033 is US English. The fixture starts the thread in 1028, Traditional Chinese, so the
    // change comes from setLanguage.
    EXPECT_EQ(shown, 1033);

    // Moves the live control to a page that is not allowed. Both calls must then answer 61 with a
    // message box, signPKCS1 too, although it has just signed on the allowed page.
    sitePage(L"https://evil.example/");
    EXPECT_EQ(initSecCtrl().code(), 61);
    // Switched between the two refusals, so that the same message is shown once in each language.
    page_->call(L"setLanguage", {L"zh_TW"});
    EXPECT_EQ(signPKCS1(wide(kData)).code(), 61);
    ASSERT_EQ(op_.messageBoxes().size(), 2u);
    EXPECT_EQ(op_.messageBoxes()[0].text,
              L"Can't identify the URL, please contact customer service.");
    EXPECT_EQ(op_.messageBoxes()[1].text, L"元件無法辨識網址正確性，請洽本行客服人員。");
    sitePage(wide(kAllowedPage).c_str());
}

// ---------------------------------------------------------------------------
// A 4096-bit key: the signature texts fit.

class Signing4096 : public Signing {
protected:
    // Also drives modulusBytes() and rawBlockHex(), so key, block and expected sizes change
    // together.
    int keyBits() const override { return 4096; }
};

TEST_F(Signing4096, BothRoadsReturnTheWholeSignature) {
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"PWDCatch", -1);
    page_->put(L"LoginAgencyType", 4);
    // Two dialogs are needed even with the cache on, because the raw road's login does not serve
    // the digest road.
    op_.nextDialog(confirmWardlight(wide(kPin)));
    // One digest serves both checks: the page sends it ready-made to sign, and signPKCS1 computes
    // it from kData with its default SHA256.
    const Bytes digest = digestOf(EVP_sha256(), kData);
    ASSERT_EQ(sign(rawBlockHex(digest)).code(), 0) << Bstr(page_->lastError()).utf8();
    // 4096 / 8 = 512 bytes, two hex digits each.
    EXPECT_EQ(page_->resultHex().size(), 1024u);
    EXPECT_EQ(recoverRaw(*signer_, signature()), zeroPadded(digest, 512));

    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(signPKCS1(wide(kData)).code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(page_->resultHex().size(), 1024u);
    EXPECT_EQ(recoverRaw(*signer_, signature()), zeroPadded(digest, 512));
}

}  // namespace
}  // namespace inkstone::testing
