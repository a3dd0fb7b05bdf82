// Pickwell driven as a page drives it, on the shared control page harness:
// libpickwell.so registered from a directory of its own (with an
// "etoken.dll" beside it), created by ProgID and called through IDispatch by
// name; a store directory of factory certificates; SoftHSM2 tokens behind
// the simulator copy "dkck201.dll" (the token layer); the scripted operator
// for the selection dialog; and the openssl command line to read
// certificates with.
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
#include "testing/control_page.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/test_names.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"

namespace pickwell::testing {

using namespace keystead::testing::names;

constexpr const char* kPin = "1234";
constexpr int kList = 201;
constexpr UINT kSelectionDialog = 103;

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
// created by ProgID and sited in a page on an allowed host (Pickwell is a
// scriptable object: IObjectWithSite).
class PickwellPage : public keystead::testing::ControlPageTest<keystead::testing::TokenTest> {
protected:
    keystead::testing::ControlSpec control() const override {
        return {"pickwell/libpickwell.so", L"Pickwell.PickwellCtrl"};
    }

    void SetUp() override {
        // Local time differs from UTC, so the dates show which one they are in.
        ::setenv("TZ", "Asia/Taipei", 1);
        ::tzset();
        SetThreadUILanguage(1033);
        static int counter = 0;
        store_ = TestEnvironment::instance().makeDirectory("store" + std::to_string(counter++));
        ::setenv("KEYSTEAD_CERT_STORE", store_.c_str(), 1);
        ControlPageTest::SetUp();
    }

    void TearDown() override {
        ControlPageTest::TearDown();
        ::unsetenv("KEYSTEAD_CERT_STORE");
    }

    static int runProgram(const std::string& command) {
        return keystead::testing::runProgram(command);
    }
    static std::string regsvr() { return keystead::testing::regsvrPath(); }
    static ComPtr<IDispatch> create() {
        return keystead::testing::ControlLibrary::create(L"Pickwell.PickwellCtrl");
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

    std::string store_;
};

}  // namespace pickwell::testing
