// A control driven as a page drives it: the control library installed in a
// directory of the test's own and registered into the test's private
// registry with keystead-regsvr, created by ProgID through CoCreateInstance,
// sited in the platform's page client site under a page address, and called
// through IDispatch by name, with its dialogs answered by the scripted
// operator. See testing/README.md for a control test built on it.
//
//   class InkstonePage : public keystead::testing::ControlPageTest<SignerTokenTest> {
//       ControlSpec control() const override {
//           return {"inkstone/libinkstone.so", L"Inkstone.InkstoneCtrl.1"};
//       }
//   };
//   TEST_F(InkstonePage, Signs) {
//       EXPECT_EQ(page_->call(L"initSecCtrl", {L"dkck201.dll"}).code(), 0);
//   }
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"
#include "testing/ui_operator.h"

namespace keystead::testing {

// One member call as the page sees it: the HRESULT and the value returned
// (the [out, retval] or, for methods with a code in their last [out]
// argument, that code).
struct Answer {
    HRESULT hr = E_FAIL;
    com::Variant value;

    // The number returned; -12345 when the value is not a VT_I4.
    LONG code() const { return value.vt == VT_I4 ? value.lVal : -12345; }
    // The text returned (a NULL BSTR reads as empty, as script sees it);
    // "<no text>" when the value is not a BSTR.
    std::wstring text() const;
    bool isNullText() const { return value.vt == VT_BSTR && value.bstrVal == nullptr; }
};

// One argument as page script passes it: a text (NULL for none), a number
// or a switch (VARIANT_BOOL); or any VARIANT.
struct Arg {
    Arg(const wchar_t* text) : value(text) {}
    Arg(const std::wstring& text) : value(text.c_str()) {}
    Arg(LONG number) : value(number) {}
    Arg(const VARIANT& any);
    static Arg flag(bool on);

    com::Variant value;
};

// Calls the members of a control through IDispatch by name, arguments in
// source order (the page's order; COM's reverse order is made here).
class ControlPage {
public:
    explicit ControlPage(IDispatch* control) : control_(control) {}

    // The member's DISPID through GetIDsOfNames (a failed test when the
    // control has no such member; DISPID_UNKNOWN then).
    DISPID id(const wchar_t* name) const;

    // Invoke with the given flags; DISPATCH_PROPERTYPUT passes the one
    // argument as the named DISPID_PROPERTYPUT. argError receives the index
    // of a refused argument.
    Answer invoke(const wchar_t* name, WORD flags, const std::vector<const VARIANT*>& arguments,
                  UINT* argError = nullptr) const;
    Answer invoke(DISPID dispid, WORD flags, const std::vector<const VARIANT*>& arguments,
                  UINT* argError = nullptr) const;

    Answer call(const wchar_t* name, const std::vector<Arg>& arguments = {}) const;
    // With VARIANTs that the caller keeps (any type, by reference or not).
    Answer callWith(const wchar_t* name, const std::vector<const VARIANT*>& arguments) const {
        return invoke(name, DISPATCH_METHOD, arguments);
    }
    Answer get(const wchar_t* name) const { return invoke(name, DISPATCH_PROPERTYGET, {}); }
    HRESULT put(const wchar_t* name, const Arg& value) const {
        return invoke(name, DISPATCH_PROPERTYPUT, {&value.value}).hr;
    }
    HRESULT putSwitch(const wchar_t* name, bool on) const { return put(name, Arg::flag(on)); }

    // The text of a property (get(name).text()).
    std::wstring text(const wchar_t* name) const { return get(name).text(); }
    // LastErrorStr, which every control offers.
    std::wstring lastError() const { return text(L"LastErrorStr"); }
    // resultHex, for the signing controls.
    std::wstring resultHex() const { return text(L"resultHex"); }

    IDispatch* control() const { return control_; }

private:
    IDispatch* control_;
};

// A control library installed for one test: copied from the build tree into
// a fresh directory of the test's own (with the token simulator's
// "etoken.dll" beside it, as a page's FullPath names it) and registered with
// keystead-regsvr into the private registry.
class ControlLibrary {
public:
    // builtLibrary: relative to the build's lib/ ("inkstone/libinkstone.so").
    explicit ControlLibrary(const std::string& builtLibrary, bool withEToken = true);

    const std::string& directory() const { return directory_; }
    const std::string& path() const { return path_; }

    // A new object of the class registered under progId (a failed test and
    // NULL when CLSIDFromProgID or CoCreateInstance fails).
    static com::ComPtr<IDispatch> create(const wchar_t* progId);

private:
    std::string directory_;
    std::string path_;
};

// Sites `control` in a new platform page site under `address` (NULL: a site
// without a moniker); the old site goes once the control lets go of it.
void sitePage(IDispatch* control, const wchar_t* address);
// Sites it in `site` (NULL: takes the control out of its site): through
// IOleObject::SetClientSite, or IObjectWithSite::SetSite for a scriptable
// object.
void siteIn(IDispatch* control, IOleClientSite* site);

// Expects `safety` to support and enable both safe-for-scripting options
// (untrusted caller, untrusted data) for IDispatch, as a page host asks.
void expectSafeForScripting(IObjectSafety* safety);

// The control that a ControlPageTest drives.
struct ControlSpec {
    std::string builtLibrary;  // relative to the build's lib/
    const wchar_t* progId;
    // The page the control is sited under at the start (NULL: not sited).
    const wchar_t* pageAddress = L"https://localhost/ebank/sign.html";
    bool withEToken = true;
};

// The control page layer over any fixture layer (::testing::Test, the token
// layer or the signer token layer): the library installed and registered,
// COM entered, the control created by ProgID and sited, the scripted
// operator answering its dialogs. The concrete fixture names its control.
template <class Base = ::testing::Test>
class ControlPageTest : public Base {
protected:
    virtual ControlSpec control() const = 0;

    void SetUp() override {
        Base::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        spec_ = control();
        library_ = std::make_unique<ControlLibrary>(spec_.builtLibrary, spec_.withEToken);
        directory_ = library_->directory();
        libraryPath_ = library_->path();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        comEntered_ = true;
        control_ = ControlLibrary::create(spec_.progId);
        ASSERT_TRUE(control_);
        page_ = std::make_unique<ControlPage>(control_.get());
        if (spec_.pageAddress) {
            sitePage(spec_.pageAddress);
        }
    }

    void TearDown() override {
        page_.reset();
        control_.reset();
        if (comEntered_) {
            CoUninitialize();
            comEntered_ = false;
        }
        Base::TearDown();
    }

    // A new object of the same class, not sited.
    com::ComPtr<IDispatch> create() const { return ControlLibrary::create(spec_.progId); }
    void sitePage(const wchar_t* address) { keystead::testing::sitePage(control_.get(), address); }
    void site(IOleClientSite* site) { siteIn(control_.get(), site); }

    // The pull-out-and-in countdown of the token layer's first token
    // answered: out at once, then back in half a second later.
    void answerCountdown() {
        op_.nextDialog([this](platform::ui::DialogDriver& d) {
            this->tokens_.pull(0);
            d.runToEnd();
        });
        op_.nextDialog([this](platform::ui::DialogDriver& d) {
            d.wait(500);
            this->tokens_.insert(0);
            d.runToEnd();
        });
    }

    UiOperator op_;
    ControlSpec spec_;
    std::unique_ptr<ControlLibrary> library_;
    std::string directory_;
    std::string libraryPath_;
    com::ComPtr<IDispatch> control_;
    std::unique_ptr<ControlPage> page_;

private:
    bool comEntered_ = false;
};

// The texts of the message boxes that the operator recorded, in order.
std::vector<std::wstring> messageBoxTexts(const UiOperator& op);

// A program run through the shell: its exit status (-1 when it did not exit).
int runProgram(const std::string& command);
// The same, with what it printed on its standard output.
std::string runAndRead(const std::string& command, int* status = nullptr);
// The registration tool of the build, keystead-regsvr.
std::string regsvrPath();

// HKEY_CLASSES_ROOT of the private registry as "key" and "key|value line"
// entries, read from its file.
std::set<std::string> classesRoot();

// What a control's registration is expected to write under
// HKEY_CLASSES_ROOT, named in full by the test.
struct ClassRegistration {
    std::string classId = {};                   // "{...}"
    std::string description = {};               // "InkstoneCtrl Class"
    std::string progId = {};                    // "Inkstone.InkstoneCtrl.1"
    std::string versionIndependentProgId = {};  // "Inkstone.InkstoneCtrl"
    std::string typeLibId = {};                 // "{...}"
    std::string libraryPath = {};
    // The keys of an ActiveX control; none for a scriptable object.
    struct Control {
        int toolboxBitmap = 0;
        int miscStatus = 0;
        bool insertable = false;
    };
    std::optional<Control> control = std::nullopt;
    // The application's AppID keys, when it has them.
    struct AppId {
        std::string id = {};         // "{...}"
        std::string name = {};       // "Seedwell"
        std::string moduleKey = {};  // "Seedwell.DLL"
    };
    std::optional<AppId> appId = std::nullopt;
};

// The entries of that registration as classesRoot() reads them: both ProgIDs
// with their CLSID (and CurVer), the class key with its ProgIDs,
// Programmable, InprocServer32 (apartment threaded) and TypeLib; an ActiveX
// control's Control, Insertable, ToolboxBitmap32, MiscStatus and Version;
// the AppID keys; and "CLSID" (and "AppID") themselves.
std::set<std::string> registrationKeys(const ClassRegistration& registration);

}  // namespace keystead::testing
