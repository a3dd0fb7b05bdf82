// The selection dialog as the engine runs it: the rows and their columns,
// the expired mark, the OK rules and the texts in both languages, with the
// scripted operator as the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "pickwell/certificate_db_client_ui.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui_backend.h"
#include "testing/ui_operator.h"

namespace keystead::testing {
namespace {

namespace ui = platform::ui;
// Control id of the certificate list in the selection dialog. The snapshot helper and the scripts
// reach the list through it, so it has to match the id in the dialog template.
constexpr int kList = 201;

// What the dialog showed when it opened.
struct Shown {
    std::wstring caption;
    std::vector<std::wstring> headers;
    std::vector<int> widths;
    std::vector<std::vector<std::wstring>> rows;
    std::wstring ok;
    std::wstring cancel;
};

// Copies the texts and rows by value, because most checks run after the engine call has returned
// and must not depend on the window still existing. The caption comes from the dialog template,
// while the button texts are read from the window.
Shown look(ui::DialogWindow& w) {
    Shown shown;
    shown.caption = w.dialogTemplate().caption;
    for (const auto& column : w.control(kList)->columns) {
        shown.headers.push_back(column.title);
        shown.widths.push_back(column.width);
    }
    shown.rows = w.control(kList)->rows;
    shown.ok = w.text(IDOK);
    shown.cancel = w.text(IDCANCEL);
    return shown;
}

// Tests queue a script on the operator first and then call the engine, which opens the dialog and
// lets the script act as the user. Results are read from the engine and the operator afterwards.
class PickwellSelectionDialog : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // 1033 is US English, so the English texts are expected unless a test sets another
        // language before it opens the dialog.
        SetThreadUILanguage(1033);
        engine.setPKCS11LibName("");
    }

    // Three candidates: a signing, an encryption and an expired certificate.
    void addThree() {
        // The numbers in front of the file names fix the candidate order: Alice is row 0, Bob row
        // 1 and Carol row 2. The scripts choose by these indexes, so renaming a file changes what
        // they pick.
        alice = add("1-alice.cer", person("Alice"));
        bob = add("2-bob.cer", person("Bob", key_usage::kKeyEncipherment));
        CertificateSpec old = person("Carol");
        // Both ends of the validity move into the past, from 30 to 2 days ago, which keeps the
        // start before the end whatever dates person() sets.
        old.notBefore = daysFromNow(-30);
        old.notAfter = daysFromNow(-2);
        carol = add("3-carol.cer", old);
    }

    // Takes everything after the first "CN=", so it gives a bare name when CN is the last part of
    // the subject: "...CN=Bob" becomes "Bob". A null subject name, as before a successful choice,
    // gives an empty string.
    std::string chosenCN() const {
        const std::string subject = engine.subjectName() ? engine.subjectName() : "";
        const auto at = subject.find("CN=");
        return at == std::string::npos ? "" : subject.substr(at + 3);
    }

    // Keeps the order in which the boxes appeared, so a comparison checks their number and
    // sequence as well as the words.
    std::vector<std::wstring> boxTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& box : op.messageBoxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }

    // Declared before the engine, so the operator is constructed first and destroyed last, and is
    // there for the engine's whole life.
    UiOperator op;
    CCertificateDBClientUI engine;
    // Empty until addThree() fills them; a test that dereferences one has to call that first.
    std::optional<IssuedCertificate> alice, bob, carol;
};

TEST_F(PickwellSelectionDialog, ListsOneRowPerCandidateInSixColumns) {
    addThree();
    Shown shown;
    // Queues the script; it runs inside selectCertificate below. Capturing locals by reference
    // works because they outlive that call.
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = look(d.window());
        d.window().selectListItem(kList, 1);
        d.window().click(IDOK);
    });
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(op.openedDialogs(), (std::vector<UINT>{103}));
    EXPECT_EQ("Bob", chosenCN());

    EXPECT_EQ(shown.caption, L"Select a Certificate");
    EXPECT_EQ(shown.headers,
              (std::vector<std::wstring>{L"Subject", L"Issuer", L"Serial", L"Key Usage",
                                         L"Not Before", L"Not After"}));
    EXPECT_EQ(shown.widths, (std::vector<int>{140, 140, 150, 130, 100, 100}));
    EXPECT_EQ(shown.ok, L"OK");
    EXPECT_EQ(shown.cancel, L"Cancel");
    // An ASSERT, since the lines below index rows 0 to 2 and would read past the end if a row were
    // missing.
    ASSERT_EQ(shown.rows.size(), 3u);
    // Cells 4 and 5 are compared with themselves because the dates depend on the day of the run,
    // so this checks the first four texts. Dates are checked on Carol's row below.
    EXPECT_EQ(shown.rows[0], (std::vector<std::wstring>{L"Alice", L"Bank A CA", L"01", L"Signature",
                                                        shown.rows[0][4], shown.rows[0][5]}));
    EXPECT_EQ(shown.rows[1][0], L"Bob");
    EXPECT_EQ(shown.rows[1][3], L"Encryption");
    EXPECT_EQ(shown.rows[2][0], L"Carol (Expired)");
    // The dates are the certificate's own, as CMyCertContext gives them.
    CMyCertContext reference;
    // Parses Carol's certificate a second time, outside the dialog, to get the expected date texts
    // without repeating their format here.
    ASSERT_EQ(0, reference.setCertContext(carol->base64Lines().c_str(), false));
    EXPECT_EQ(shown.rows[2][4], platform::toWide(reference.before()));
    EXPECT_EQ(shown.rows[2][5], platform::toWide(reference.after()));
}

TEST_F(PickwellSelectionDialog, TextsInTraditionalChinese) {
    // 1028 is Traditional Chinese (Taiwan). It replaces the language from SetUp and has to be set
    // before the dialog opens.
    SetThreadUILanguage(1028);
    // No key usage at all, which the fourth column shows as the undefined text checked below.
    add("1.cer", person("Alice", std::nullopt));
    CertificateSpec old = person("Carol");
    old.notAfter = daysFromNow(-1);
    old.notBefore = daysFromNow(-9);
    add("2.cer", old);
    Shown shown;
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = look(d.window());
        d.window().click(IDOK);  // nothing selected
        // The refused OK left nothing selected, so these two toggles give exactly rows 0 and 1.
        d.window().toggleListItem(kList, 0);
        d.window().toggleListItem(kList, 1);
        d.window().click(IDOK);
        d.window().click(IDCANCEL);
    });
    // Neither OK was accepted, so the dialog ends through Cancel and the call gives 28.
    EXPECT_EQ(28, engine.selectCertificate(0));
    EXPECT_EQ(shown.caption, L"選擇憑證");
    EXPECT_EQ(shown.headers,
              (std::vector<std::wstring>{L"發給", L"發行者", L"憑證序號", L"憑證金鑰使用方式",
                                         L"有效起始", L"有效到"}));
    EXPECT_EQ(shown.ok, L"確定");
    EXPECT_EQ(shown.cancel, L"取消");
    EXPECT_EQ(shown.rows.at(0).at(3), L"未定義");
    EXPECT_EQ(shown.rows.at(1).at(0), L"Carol (已過期)");
    // Row 1 is expired, yet the second OK gives just the "only one" message: with two rows
    // selected, the count is what gets reported.
    ASSERT_EQ(op.messageBoxes().size(), 2u);
    EXPECT_EQ(op.messageBoxes()[0].text, L"請選擇憑證！");
    EXPECT_EQ(op.messageBoxes()[0].caption, L"訊息");
    EXPECT_EQ(op.messageBoxes()[1].text, L"一次只能選擇一張憑證！");
}

// OK without a row, and with two rows, leaves the dialog open with nothing
// selected; one row then ends it.
TEST_F(PickwellSelectionDialog, OkWantsExactlyOneRow) {
    addThree();
    std::vector<std::vector<int>> afterBox;
    // Runs while a box is showing, so it records the selection at that moment, not after the box
    // closes. The -9 stands for an owner that is no dialog window and makes the final comparison
    // fail.
    op.onMessageBox([&](const RecordedMessageBox& box) {
        auto* w = ui::DialogWindow::fromHwnd(box.owner);
        afterBox.push_back(w ? w->control(kList)->selectedRows : std::vector<int>{-9});
    });
    op.nextDialog([](ui::DialogDriver& d) {
        auto& w = d.window();
        w.click(IDOK);
        w.selectListItem(kList, 0);
        w.toggleListItem(kList, 1);
        w.click(IDOK);
        EXPECT_FALSE(w.ended());
        // Row 0 has to be selected again, because the refusal emptied the selection.
        w.selectListItem(kList, 0);
        w.click(IDOK);
    });
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ("Alice", chosenCN());
    EXPECT_EQ(boxTexts(), (std::vector<std::wstring>{L"Please select a Certificate!",
                                                     L"Only one Certificate can be selected!"}));
    ASSERT_EQ(op.messageBoxes().size(), 2u);
    EXPECT_EQ(op.messageBoxes()[0].caption, L"Message");
    EXPECT_EQ(op.messageBoxes()[0].icon(), MB_ICONINFORMATION);
    EXPECT_EQ(op.messageBoxes()[0].ownerTemplate, 103u);
    EXPECT_EQ(op.messageBoxes()[1].caption, L"Error");  // the system's default caption
    EXPECT_EQ(op.messageBoxes()[1].icon(), MB_ICONINFORMATION);
    // The selection was cleared before each box showed.
    EXPECT_EQ(afterBox, (std::vector<std::vector<int>>{{}, {}}));
}

TEST_F(PickwellSelectionDialog, ExpiredRowRefusedWhileBlocked) {
    addThree();
    // Not a row index, so the 2 expected at the end shows that the script got as far as reading
    // the selection.
    int selectedAfterRefusal = -2;
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        w.selectListItem(kList, 2);
        w.click(IDOK);
        EXPECT_FALSE(w.ended());
        // Unlike the refusals for no row or two rows, this one leaves the row selected.
        selectedAfterRefusal = w.control(kList)->selectedRow;
        // The refusal keeps the dialog open, so the script has to end it for selectCertificate to
        // return.
        w.click(IDCANCEL);
    });
    EXPECT_EQ(28, engine.selectCertificate(0));
    EXPECT_EQ(boxTexts(),
              (std::vector<std::wstring>{L"The expired Certificate can not be selected!"}));
    EXPECT_EQ(op.messageBoxes().at(0).caption, L"Error");
    EXPECT_EQ(selectedAfterRefusal, 2);
    EXPECT_EQ(engine.subjectName(), nullptr);
}

TEST_F(PickwellSelectionDialog, ExpiredRowAcceptedWhenNotBlocked) {
    addThree();
    // Blocking is on by default: the test above gets its refusal without setting it.
    engine.setBlockExpiredCert(false);
    op.nextDialog([](ui::DialogDriver& d) {
        d.window().selectListItem(kList, 2);
        d.window().click(IDOK);
    });
    // Several candidates: no 8 for the expired choice.
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ("Carol", chosenCN());
    EXPECT_TRUE(op.messageBoxes().empty());
}

// Cancel, Esc and the close box all end the selection with 28, leaving
// earlier results.
TEST_F(PickwellSelectionDialog, CancelEscAndCloseGiveTwentyEight) {
    addThree();
    // A first successful choice gives the engine a result that the three abandoned dialogs must
    // not disturb.
    op.nextDialog([](ui::DialogDriver& d) {
        d.window().selectListItem(kList, 0);
        d.window().click(IDOK);
    });
    ASSERT_EQ(0, engine.selectCertificate(0));
    op.nextDialog([](ui::DialogDriver& d) {
        // Selects Bob before cancelling, so a selection that leaked into the results would show as
        // "Bob" instead of "Alice".
        d.window().selectListItem(kList, 1);
        d.window().click(IDCANCEL);
    });
    op.nextDialog([](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); });
    op.nextDialog([](ui::DialogDriver& d) { d.window().close(); });
    for (int i = 0; i < 3; ++i) {
        // The printed index tells which ending failed: 0 is Cancel, 1 is Esc and 2 is the close
        // box, in the order the scripts were queued.
        EXPECT_EQ(28, engine.selectCertificate(0)) << i;
    }
    EXPECT_EQ("Alice", chosenCN());
}

// Column 0 keeps to 255 characters; an expired name gives way to the mark.
TEST_F(PickwellSelectionDialog, LongSubjectNamesAreCutToTheColumn) {
    const std::string longName(300, 'x');
    add("1.cer", person(longName));
    CertificateSpec old = person(std::string(300, 'y'));
    old.notBefore = daysFromNow(-30);
    old.notAfter = daysFromNow(-2);
    add("2.cer", old);
    Shown shown;
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = look(d.window());
        d.window().click(IDCANCEL);
    });
    EXPECT_EQ(28, engine.selectCertificate(0));
    ASSERT_EQ(shown.rows.size(), 2u);
    EXPECT_EQ(shown.rows[0][0], std::wstring(255, L'x'));
    // The mark with its leading space is 10 characters, so 245 of the name remain and the cell is
    // again 255 long.
    EXPECT_EQ(shown.rows[1][0], std::wstring(255 - 10, L'y') + L" (Expired)");
}

// A certificate with both usages is of class 1 and shows "Signature".
TEST_F(PickwellSelectionDialog, BothUsagesShowAsSignature) {
    add("1.cer", person("Both", key_usage::kDigitalSignature | key_usage::kKeyEncipherment));
    add("2.cer", person("Other"));
    Shown shown;
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = look(d.window());
        d.window().click(IDCANCEL);
    });
    EXPECT_EQ(28, engine.selectCertificate(0));
    EXPECT_EQ(shown.rows.at(0).at(3), L"Signature");
}

// A candidate that cannot be read gets no row, so the second row stands for
// the third candidate and choosing it gives index 2, not 1.
TEST_F(PickwellSelectionDialog, ChosenRowMapsBackToItsOwnCandidate) {
    // The DER bytes last only until the lambda returns, so the context must hold its own copy. The
    // caller owns the result and frees it at the end of the test.
    auto contextOf = [](const CertificateSpec& spec) {
        const Bytes der = IssuedCertificate(spec).der();
        return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()));
    };
    std::vector<unsigned char> foreign(256, 0);  // not a context of the platform
    PCCERT_CONTEXT candidates[] = {contextOf(person("First")),
                                   reinterpret_cast<PCCERT_CONTEXT>(foreign.data()),
                                   contextOf(person("Third"))};
    Shown shown;
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = look(d.window());
        d.window().selectListItem(kList, 1);
        d.window().click(IDOK);
    });
    // Neither a candidate index nor the -1 for no choice, so both checks below prove that the
    // engine wrote the value.
    int index = -5;
    EXPECT_EQ(0, engine.setUISelectCert(candidates, 3, &index));
    EXPECT_EQ(2, index);
    ASSERT_EQ(shown.rows.size(), 2u);
    EXPECT_EQ(shown.rows[1][0], L"Third");
    // Nothing to choose from: no dialog, no choice.
    EXPECT_EQ(0, engine.setUISelectCert(candidates, 0, &index));
    // The call succeeds with 0 even without a choice, so a caller has to look at the index; here
    // it changes from 2 to -1.
    EXPECT_EQ(-1, index);
    EXPECT_EQ(op.openedDialogs().size(), 1u);
    // The middle entry is not freed here: it points into the vector, which owns that memory.
    CertFreeCertificateContext(candidates[0]);
    CertFreeCertificateContext(candidates[2]);
}

// With SelectLatestCert the dialog never opens.
TEST_F(PickwellSelectionDialog, LatestCertificateNeedsNoDialog) {
    CertificateSpec early = person("Early");
    // Both certificates are still valid and differ in their end, 10 against 20 days ahead, so the
    // later end decides.
    early.notAfter = daysFromNow(10);
    add("1.cer", early);
    CertificateSpec late = person("Late");
    late.notAfter = daysFromNow(20);
    add("2.cer", late);
    engine.setSelectLatestCert(true);
    // No script is queued, as no dialog is expected.
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ("Late", chosenCN());
    EXPECT_TRUE(op.openedDialogs().empty());
}

}  // namespace
}  // namespace keystead::testing
