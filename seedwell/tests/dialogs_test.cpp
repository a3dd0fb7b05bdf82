// The login dialog on a token behind the simulator, and the progress dialog
// with test workers on the virtual clock, both driven by the UI operator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "enroll_fixture.h"
#include "platform/debug.h"
#include "platform/resources.h"
#include "seedwell/dialogs.h"
#include "seedwell/seedwell_resources.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"

namespace seedwell::testing {
namespace {

namespace ui = keystead::platform::ui;
using keystead::testing::typeInto;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;

// Runs two modal dialogs against scripts that play the user. Each script is queued with
// op.nextDialog before DoModal, because DoModal returns only once the dialog has closed; results
// are then read from the dialog's fields, the recorded message boxes and the debug text. The login
// tests share an opened token, which the dialog borrows through m_pToken. The progress tests hand
// over a suspended thread and measure the dialog on the virtual clock, while the thread itself
// runs in real time and reports through atomic flags.
class LoginDialog : public SimulatedTokens {
protected:
    void SetUp() override {
        addToken(0);
        std::snprintf(token.m_chLibraryName, sizeof token.m_chLibraryName, "%s", module().c_str());
        ASSERT_EQ(token.Initial(nullptr), 0) << token.GetErrMsg();
    }
    // Each script types one PIN and presses OK; the texts of the message
    // boxes the dialog shows come back in `op`.
    INT_PTR run(CLOGIN& dialog, std::vector<std::wstring> pins) {
        op.nextDialog([pins](ui::DialogDriver& d) {
            for (const std::wstring& pin : pins) {
                // Once the dialog has ended, the remaining PINs are dropped. This lets a test list
                // more PINs than should be used and so prove that the dialog closed in time.
                if (!d.window().acceptsInput()) {
                    return;
                }
                typeInto(d.window(), IDC_PIN, pin);
                d.window().click(IDOK);
            }
        });
        dialog.m_pToken = &token;
        return dialog.DoModal();
    }
    // Besides collecting the texts in order, this checks that every box has the error caption and
    // icon and belongs to the login dialog.
    std::vector<std::wstring> shownTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& box : op.messageBoxes()) {
            texts.push_back(box.text);
            EXPECT_EQ(box.caption, resources().loadString(IDS_ERROR_CAPTION));
            EXPECT_EQ(box.icon(), MB_ICONERROR);
            EXPECT_EQ(box.ownerTemplate, static_cast<UINT>(IDD_LOGIN));
        }
        return texts;
    }
    // Expected texts come from the same resources as the dialog's own, so the comparisons hold in
    // whichever language the thread has.
    std::wstring text(UINT id) const { return resources().loadString(id); }

    // Members of this class are destroyed before those of the base, so the token goes away while
    // the simulator's control still exists.
    Token token;
    UiOperator op;
};

TEST_F(LoginDialog, AnEmptyPinAsksAgainAndTwoWrongOnesLeaveTheThirdTry) {
    CLOGIN dialog(L"t", L"p");
    EXPECT_EQ(run(dialog, {L"", L"1111", L"2222", L"1234"}), IDOK);
    EXPECT_TRUE(dialog.m_bLoginOK);
    // Four entries, but a count of 2: the empty PIN is not a try, and neither is the successful
    // one.
    EXPECT_EQ(dialog.m_iTryCount, 2);
    EXPECT_EQ(shownTexts(), (std::vector<std::wstring>{text(IDS_PIN_EMPTY), text(IDS_PIN_WRONG),
                                                       text(IDS_PIN_WRONG)}));
    EXPECT_TRUE(token.IsLoggedIn());
}

TEST_F(LoginDialog, ThreeWrongPinsGiveUp) {
    CLOGIN dialog(L"t", L"p");
    // The fourth PIN is the right one. If the dialog were still open after the third failure, it
    // would log in and m_bLoginOK would be true. DoModal gives IDOK in both outcomes, so callers
    // have to look at m_bLoginOK.
    EXPECT_EQ(run(dialog, {L"1111", L"2222", L"3333", L"1234"}), IDOK);
    EXPECT_FALSE(dialog.m_bLoginOK);
    EXPECT_EQ(dialog.m_iTryCount, 3);
    EXPECT_EQ(shownTexts(), (std::vector<std::wstring>{text(IDS_PIN_WRONG), text(IDS_PIN_WRONG),
                                                       text(IDS_PIN_WRONG_THRICE)}));
    EXPECT_FALSE(token.IsLoggedIn());
}

TEST_F(LoginDialog, ALockedPinEndsAtOnce) {
    // The first C_Login goes through and fails on the wrong PIN itself; the second gets the locked
    // answer.
    control.failAfter("C_Login", 1, CKR_PIN_LOCKED);
    CLOGIN dialog(L"t", L"p");
    EXPECT_EQ(run(dialog, {L"1111", L"2222", L"3333"}), IDOK);
    EXPECT_FALSE(dialog.m_bLoginOK);
    // Locking replaces the running count with a fixed value, though only two PINs were entered.
    EXPECT_EQ(dialog.m_iTryCount, CLOGIN::kLockedTryCount);
    EXPECT_EQ(shownTexts(), (std::vector<std::wstring>{text(IDS_PIN_WRONG), text(IDS_PIN_LOCKED)}));
}

TEST_F(LoginDialog, ShowsItsTitleAndPromptInEitherLanguageAndCancels) {
    for (LANGID language :
         {keystead::platform::kLanguageEnglish, keystead::platform::kLanguageTraditionalChinese}) {
        // The language has to be set before the title and prompt are loaded below, since loading
        // picks the language.
        SetThreadUILanguage(language);
        std::wstring caption;
        std::wstring prompt;
        int limit = 0;
        op.nextDialog([&](ui::DialogDriver& d) {
            caption = d.window().caption();
            prompt = d.window().text(IDC_PROMPT);
            limit = d.window().control(IDC_PIN)->limit;
            EXPECT_EQ(d.window().focus(), IDC_PIN);
            d.window().pressKey(ui::Key::Escape);
        });
        CLOGIN dialog(text(IDS_LOGIN_TITLE), text(IDS_LOGIN_PROMPT));
        dialog.m_pToken = &token;
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        const bool english = language == keystead::platform::kLanguageEnglish;
        EXPECT_EQ(caption, english ? L"Token Login" : L"載具登入");
        EXPECT_EQ(prompt, english ? L"Input PIN:" : L"請輸入密碼:");
        EXPECT_EQ(limit, 20);
    }
}

// ---------------------------------------------------------------------------

std::atomic<bool> workerRan{false};
// Atomic because the test's thread writes it while the worker reads it.
std::atomic<bool> releaseWorker{false};

DWORD quickWorker(LPVOID) {
    workerRan = true;
    return 0;
}

DWORD blockedWorker(LPVOID) {
    workerRan = true;
    while (!releaseWorker) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

class ProgressDialog : public ::testing::Test {
protected:
    // The flags are globals and keep their values from the test before; a stale workerRan would
    // break the check that the worker is still suspended.
    void SetUp() override {
        workerRan = false;
        releaseWorker = false;
    }
    VirtualClock clock;
    UiOperator op;
    keystead::platform::DebugCapture debug;
};

TEST_F(ProgressDialog, ResumesTheWorkerAfter200msAndClosesAtTheNextStepAfterIt) {
    SetThreadUILanguage(keystead::platform::kLanguageEnglish);
    HANDLE worker = CreateThread(nullptr, 0, &quickWorker, nullptr, CREATE_SUSPENDED, nullptr);
    std::wstring shown;
    int positionAt500 = -1;
    op.nextDialog([&](ui::DialogDriver& d) {
        shown = d.window().text(IDC_TEXT);
        d.window().pressKey(ui::Key::Escape);  // ignored
        EXPECT_TRUE(d.wait(199));
        EXPECT_FALSE(workerRan);
        // 199 + 2 = 201 ms, just past the timer at 200 ms.
        EXPECT_TRUE(d.wait(2));  // timer 2 resumes the worker
        // The worker ends in real time; no further tick passes meanwhile.
        for (int i = 0; i < 5000 && !g_bWorkerDone; ++i) {
            // At most 5000 sleeps, so a worker that never reports fails the test after some
            // seconds instead of hanging it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(g_bWorkerDone.load());
        EXPECT_FALSE(d.window().ended());
        // From 201 ms this wait would reach 501, but the step at 500 ms closes the dialog. The
        // elapsed time checked below is therefore exactly 500.
        EXPECT_FALSE(d.wait(300));  // the first step ends it
        positionAt500 = d.window().control(IDC_PROGRESS)->position;
    });
    CMyProgressBar dialog;
    dialog.m_pThread = worker;
    const std::uint64_t start = clock.elapsedMs();
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(clock.elapsedMs() - start, 500u);
    EXPECT_TRUE(workerRan);
    EXPECT_EQ(shown, L"Generating RSA key pair, please wait.");
    EXPECT_EQ(positionAt500, 5);
    EXPECT_NE(debug.text().find("press ESC\n"), std::string::npos);
    EXPECT_NE(debug.text().find("call timer 2\n"), std::string::npos);
    EXPECT_NE(debug.text().find("StepIn\n"), std::string::npos);
    // The dialog leaves the thread handle open, so the test waits for the thread and closes the
    // handle itself.
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);
}

TEST_F(ProgressDialog, StepsCycleAndTheWaitRunsOutAfter600000ms) {
    HANDLE worker = CreateThread(nullptr, 0, &blockedWorker, nullptr, CREATE_SUSPENDED, nullptr);
    std::vector<int> positions;
    op.nextDialog([&](ui::DialogDriver& d) {
        for (int tick = 0; tick < 22; ++tick) {
            d.wait(500);
            positions.push_back(d.window().control(IDC_PROGRESS)->position);
        }
        // The rest of the wait passes at once; the worker never ends.
    });
    CMyProgressBar dialog;
    dialog.m_pThread = worker;
    const std::uint64_t start = clock.elapsedMs();
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The result is IDOK on a time-out too, so it does not tell whether the worker finished.
    EXPECT_GE(clock.elapsedMs() - start, 600000u);
    ASSERT_GE(positions.size(), 22u);
    EXPECT_EQ(positions[0], 5);
    // Each step adds 5, so the 20th, at index 19, reaches 20 * 5 = 100.
    EXPECT_EQ(positions[19], 100);
    EXPECT_EQ(positions[20], 5);  // it starts again
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(worker, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The worker loops until this is set; waiting for it first would never return.
    releaseWorker = true;
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);
}

TEST_F(ProgressDialog, WithoutAWorkerItClosesAtTheFirstStep) {
    SetThreadUILanguage(keystead::platform::kLanguageTraditionalChinese);
    std::wstring shown;
    op.nextDialog([&](ui::DialogDriver& d) { shown = d.window().text(IDC_TEXT); });
    CMyProgressBar dialog;
    const std::uint64_t start = clock.elapsedMs();
    // m_pThread was left unset, and the dialog still needs one step, at 500 ms, to close.
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(clock.elapsedMs() - start, 500u);
    EXPECT_EQ(shown, L"憑證產生中，請稍後");
}

}  // namespace
}  // namespace seedwell::testing
