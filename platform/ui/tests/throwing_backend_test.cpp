// A backend or a dialog handler that throws never reaches the caller: the
// message box answers 0 and the run ends as a dialog that could not be
// shown (-1); the framework is usable afterwards.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_backend.h"
#include "testing/ui_operator.h"

namespace ui = keystead::platform::ui;
using keystead::platform::ResourceLibrary;

namespace {

const ResourceLibrary& library() {
    static ResourceLibrary* lib = [] {
        auto* l = new ResourceLibrary("throwing-backend-test");
        ui::DialogTemplate t;
        t.id = 100;
        t.width = 100;
        t.height = 50;
        t.controls = {{IDOK, ui::ControlKind::PushButton, {5, 5, 40, 14}, ui::kTabStop, L"OK"}};
        l->addDialog(1028, t);
        return l;
    }();
    return *lib;
}

class ThrowingBackend final : public ui::UiBackend {
public:
    void runModal(ui::DialogWindow&) override {
        ++runs;
        throw std::runtime_error("no display");
    }
    int messageBox(HWND, const std::wstring&, const std::wstring&, UINT) override {
        ++boxes;
        throw std::bad_alloc();
    }
    int runs = 0;
    int boxes = 0;
};

class Plain : public ui::Dialog {
public:
    Plain() : Dialog(library(), 100) {}
};

class ThrowsOnInit : public ui::Dialog {
public:
    ThrowsOnInit() : Dialog(library(), 100) {}
    BOOL OnInitDialog() override { throw std::logic_error("bad template"); }
};

TEST(ThrowingBackend, TheMessageBoxAnswersZeroAndTheRunMinusOne) {
    ThrowingBackend backend;
    ui::UiBackend* previous = ui::setUiBackend(&backend);
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", MB_OK), 0);
    Plain dialog;
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);  // the run is over
    EXPECT_EQ(backend.runs, 1);
    EXPECT_EQ(backend.boxes, 1);
    ui::setUiBackend(previous);

    // The scripted backend runs the same dialog afterwards.
    keystead::testing::UiOperator op;
    op.nextDialog([](ui::DialogDriver& d) { d.window().click(IDOK); });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(op.openedDialogs().size(), 1u);
    EXPECT_EQ(op.stalls(), 0);
}

TEST(ThrowingBackend, AHandlerThatThrowsEndsTheRunWithMinusOne) {
    keystead::testing::UiOperator op;
    ThrowsOnInit dialog;
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_TRUE(op.openedDialogs().empty());  // it never got as far as the backend
    Plain plain;
    op.nextDialog([](ui::DialogDriver& d) { d.window().click(IDOK); });
    EXPECT_EQ(plain.DoModal(), IDOK);
}

}  // namespace
