// The members that the framework's and the page host's test controls share:
// Add, the Flag property and PageAddress, with the control's interface ID.
// Header-only (target keystead-testing-controls), so a test control library
// links nothing of the test fixtures. A control derives from it in place of
// its interface:
//
//   class CTestCtrl : public keystead::com::ActiveXControl<
//                         CTestCtrl, TestControlMembers<CTestCtrl, ITestCtrl, kInterfaceId>>
#pragma once

#include "platform/com_support.h"

namespace keystead::testing {

// Control: the control class (an ActiveXControl, for its page address);
// Itf: its dual interface, which declares these members; kIid: Itf's IID.
template <class Control, class Itf, const IID& kIid>
class TestControlMembers : public Itf {
public:
    static const IID& interfaceId() { return kIid; }

    // The sum with 32-bit wrap-around.
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* pVal) override {
        *pVal = static_cast<LONG>(static_cast<long long>(a) + b);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* pVal) override {
        *pVal = flag_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE put_Flag(VARIANT_BOOL newVal) override {
        flag_ = newVal;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_PageAddress(BSTR* pVal) override {
        return com::guard([&] {
            *pVal = com::Bstr::fromUtf8(static_cast<const Control*>(this)->pageAddress()).detach();
            return S_OK;
        });
    }

private:
    VARIANT_BOOL flag_ = VARIANT_FALSE;
};

}  // namespace keystead::testing
