// What the control tests need to be the page: libpickwell.so registered into
// the test's private registry from a directory of its own (with an
// "etoken.dll" beside it), created by ProgID and called through IDispatch by
// name; a store directory of factory certificates; SoftHSM2 tokens behind
// the simulator copy "dkck201.dll"; the scripted operator for the selection
// dialog; and the openssl command line to read certificates with.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/ui_backend.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"

namespace pickwell::testing {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::Name;
using keystead::testing::SoftHsm;
using keystead::testing::TestEnvironment;
using keystead::testing::Token;
using keystead::testing::TokenSimControl;
using keystead::testing::UiOperator;
namespace key_usage = keystead::testing::key_usage;
namespace ui = keystead::platform::ui;

constexpr const char* kPin = "1234";
constexpr int kList = 201;
constexpr UINT kSelectionDialog = 103;

inline std::wstring wide(const std::string& text) {
    return keystead::platform::toWide(text);
}
inline std::string utf8(const std::wstring& text) {
    return keystead::platform::toUtf8(text);
}

// One member call as the page sees it: the HRESULT and the value returned.
struct Answer {
    HRESULT hr = E_FAIL;
    Variant value;
    LONG code() const { return value.vt == VT_I4 ? value.lVal : -12345; }
    std::wstring text() const {
        return value.vt == VT_BSTR && value.bstrVal
                   ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                   : std::wstring();
    }
    bool isNullText() const { return value.vt == VT_BSTR && value.bstrVal == nullptr; }
};

// An argument: a text (NULL for none) or a number.
struct Arg {
    Arg(const wchar_t* text) : value(text) {}
    Arg(const std::wstring& text) : value(text.c_str()) {}
    Arg(LONG number) : value(number) {}
    Variant value;
};

// Calls members through IDispatch by name, arguments in source order.
class Page {
public:
    explicit Page(IDispatch* control) : control_(control) {}

    DISPID id(const wchar_t* name) const {
        DISPID dispid = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK)
            << "no member " << utf8(name);
        return dispid;
    }

    Answer invoke(const wchar_t* name, WORD flags,
                  const std::vector<const VARIANT*>& arguments) const {
        std::vector<VARIANT> reversed;
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
            reversed.push_back(**it);  // shallow: the caller keeps them
        }
        DISPID named = DISPID_PROPERTYPUT;
        const bool put = flags == DISPATCH_PROPERTYPUT;
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), put ? &named : nullptr,
                          static_cast<UINT>(reversed.size()), put ? 1u : 0u};
        Answer answer;
        answer.hr = control_->Invoke(id(name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                     put ? nullptr : &answer.value, nullptr, nullptr);
        return answer;
    }

    Answer call(const wchar_t* name, const std::vector<Arg>& arguments = {}) const {
        std::vector<const VARIANT*> pointers;
        for (const Arg& argument : arguments) {
            pointers.push_back(&argument.value);
        }
        return invoke(name, DISPATCH_METHOD, pointers);
    }
    Answer get(const wchar_t* name) const { return invoke(name, DISPATCH_PROPERTYGET, {}); }
    HRESULT put(const wchar_t* name, const Arg& value) const {
        return invoke(name, DISPATCH_PROPERTYPUT, {&value.value}).hr;
    }
    HRESULT putSwitch(const wchar_t* name, bool on) const {
        Variant v;
        v.vt = VT_BOOL;
        v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
        return invoke(name, DISPATCH_PROPERTYPUT, {&v}).hr;
    }

    std::wstring lastError() const { return get(L"LastErrorStr").text(); }
    std::wstring text(const wchar_t* name) const { return get(name).text(); }

private:
    IDispatch* control_;
};

// What a program prints on its standard output; the status in *status.
inline std::string runAndRead(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

// The value after "key=" on the line of openssl's output that starts with it.
inline std::string valueOf(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// openssl's time "2026-12-21 09:00:00Z" as the control's local-time text.
inline std::string localTimeText(const std::string& iso) {
    std::tm utc{};
    if (!strptime(iso.c_str(), "%Y-%m-%d %H:%M:%SZ", &utc)) {
        return "?";
    }
    const std::time_t t = timegm(&utc);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// HKEY_CLASSES_ROOT as "key" and "key|value line" entries, from its file.
inline std::set<std::string> classesRoot() {
    std::ifstream in(std::string(std::getenv("KEYSTEAD_HOME")) + "/registry/HKEY_CLASSES_ROOT.reg");
    std::set<std::string> entries;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line.substr(1, line.size() - 2);
            entries.insert(section);
        } else {
            entries.insert(section + "|" + line);
        }
    }
    return entries;
}

// Dialog scripts for the selection dialog.
inline keystead::testing::DialogScript chooseRow(int row) {
    return [row](ui::DialogDriver& d) {
        d.window().selectListItem(kList, row);
        d.window().click(IDOK);
    };
}
// The row whose subject column reads `subject`, then OK.
inline keystead::testing::DialogScript chooseRowOf(std::wstring subject) {
    return [subject](ui::DialogDriver& d) {
        const auto& rows = d.window().control(kList)->rows;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (!rows[row].empty() && rows[row][0] == subject) {
                d.window().selectListItem(kList, static_cast<int>(row));
            }
        }
        d.window().click(IDOK);
    };
}
inline keystead::testing::DialogScript cancelDialog() {
    return [](ui::DialogDriver& d) { d.window().click(IDCANCEL); };
}

// The library installed and registered, a store of its own, the control
// created by ProgID.
class PickwellPage : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KEYSTEAD_MODULE_PATH", TokenSimControl::directory().c_str(), 1);
        // Local time differs from UTC, so the dates show which one they are in.
        ::setenv("TZ", "Asia/Taipei", 1);
        ::tzset();
        SetThreadUILanguage(1033);
        static int counter = 0;
        store_ = TestEnvironment::instance().makeDirectory("store" + std::to_string(counter++));
        ::setenv("KEYSTEAD_CERT_STORE", store_.c_str(), 1);
        installLibrary();
        ASSERT_EQ(runProgram(regsvr() + " /s " + libraryPath_), 0);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        control_ = create();
        ASSERT_TRUE(control_);
        page_ = std::make_unique<Page>(control_.get());
    }

    void TearDown() override {
        page_.reset();
        control_.reset();
        CoUninitialize();
        ::unsetenv("KEYSTEAD_CERT_STORE");
    }

    static int runProgram(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string regsvr() { return TestEnvironment::buildDir() + "/bin/keystead-regsvr"; }

    // The library in a directory of its own, with the eToken module beside it.
    void installLibrary() {
        directory_ = TestEnvironment::instance().makeDirectory("pickwell-lib");
        libraryPath_ = directory_ + "/libpickwell.so";
        namespace fs = std::filesystem;
        fs::copy_file(TestEnvironment::buildDir() + "/lib/pickwell/libpickwell.so", libraryPath_,
                      fs::copy_options::overwrite_existing);
        fs::copy_file(TokenSimControl::modulePath("etoken.dll"), directory_ + "/etoken.dll",
                      fs::copy_options::overwrite_existing);
    }

    static ComPtr<IDispatch> create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"Pickwell.PickwellCtrl", &clsid), S_OK);
        ComPtr<IDispatch> object;
        EXPECT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.putVoid()),
            S_OK);
        return object;
    }

    // A certificate file in the store (file names fix the order), with a
    // key link naming its provider when one is given.
    IssuedCertificate add(const std::string& file, const CertificateSpec& spec,
                          std::optional<std::string> provider = std::nullopt) {
        IssuedCertificate certificate(spec);
        certificate.writeDer(store_ + "/" + file);
        if (provider) {
            keystead::testing::writeFile(store_ + "/" + file + ".key", *provider);
        }
        return certificate;
    }

    static CertificateSpec person(const std::string& commonName,
                                  std::optional<unsigned> keyUsage = key_usage::kDigitalSignature,
                                  const std::string& bank = "Bank A") {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", bank}, {"CN", commonName}};
        spec.issuer = Name{{"C", "TW"}, {"O", bank}, {"CN", bank + " CA"}};
        spec.keyUsage = keyUsage;
        return spec;
    }
    static CertificateSpec expired(const std::string& commonName) {
        CertificateSpec spec = person(commonName);
        spec.notBefore = keystead::testing::daysFromNow(-30);
        spec.notAfter = keystead::testing::daysFromNow(-2);
        return spec;
    }

    // The subject CN of the delivered certificate, from its subject name.
    std::string chosenSubject() const { return utf8(page_->text(L"subjectName")); }

    Answer select(const wchar_t* member, const std::vector<Arg>& arguments = {}) const {
        return page_->call(member, arguments);
    }

    UiOperator op_;
    TokenSimControl tokens_;
    SoftHsm& hsm_ = SoftHsm::instance();
    std::string store_;
    std::string directory_;
    std::string libraryPath_;
    ComPtr<IDispatch> control_;
    std::unique_ptr<Page> page_;
};

}  // namespace pickwell::testing
