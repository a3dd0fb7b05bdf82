// What the control tests need to be the page: the control library
// registered into the test's private registry from a directory of its own
// (with an "etoken.dll" beside it), created by ProgID, sited with a client
// site that gives the page's address, and called through IDispatch by name;
// a SoftHSM2 token behind the simulator copy "dkck201.dll" with a "Rainbow"
// slot and the signer's key and certificate on it; the scripted operator
// and the virtual clock for the dialogs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "captcha_fixture.h"
#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/page_site.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"

namespace inkstone::testing {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::SlotLook;
using keystead::testing::SoftHsm;
using keystead::testing::TestEnvironment;
using keystead::testing::Token;
using keystead::testing::TokenSimControl;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
namespace ui = keystead::platform::ui;

constexpr const char* kPin = "1234";
const SlotLook kRainbow{.description = "Rainbow iKey 3000"};
constexpr const char* kAllowedPage = "https://localhost/ebank/sign.html";

// One member call as the page sees it: the HRESULT and the value returned.
struct Answer {
    HRESULT hr = E_FAIL;
    Variant value;
    LONG code() const { return value.vt == VT_I4 ? value.lVal : -12345; }
    std::wstring text() const {
        return value.vt == VT_BSTR && value.bstrVal
                   ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                   : std::wstring(L"<no text>");
    }
    bool isNullText() const { return value.vt == VT_BSTR && value.bstrVal == nullptr; }
};

// Calls members through IDispatch by name, arguments in source order.
class Page {
public:
    explicit Page(IDispatch* control) : control_(control) {}

    DISPID id(const wchar_t* name) const {
        DISPID dispid = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK)
            << "no member " << Bstr(name).utf8();
        return dispid;
    }

    Answer invoke(const wchar_t* name, WORD flags, const std::vector<const VARIANT*>& arguments,
                  UINT* argError = nullptr) const {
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
                                     put ? nullptr : &answer.value, nullptr, argError);
        return answer;
    }

    Answer call(const wchar_t* name, const std::vector<const VARIANT*>& arguments) const {
        return invoke(name, DISPATCH_METHOD, arguments);
    }
    // Every argument a text.
    Answer call(const wchar_t* name, std::initializer_list<const wchar_t*> texts) const {
        std::vector<Variant> values;
        for (const wchar_t* text : texts) {
            values.emplace_back(text);
        }
        std::vector<const VARIANT*> arguments;
        for (const Variant& value : values) {
            arguments.push_back(&value);
        }
        return call(name, arguments);
    }
    Answer get(const wchar_t* name) const { return invoke(name, DISPATCH_PROPERTYGET, {}); }
    HRESULT put(const wchar_t* name, const VARIANT& value) const {
        return invoke(name, DISPATCH_PROPERTYPUT, {&value}).hr;
    }
    HRESULT put(const wchar_t* name, LONG value) const { return put(name, Variant(value)); }
    HRESULT put(const wchar_t* name, const wchar_t* value) const {
        return put(name, Variant(value));
    }

    std::wstring lastError() const { return get(L"LastErrorStr").text(); }
    std::wstring resultHex() const { return get(L"resultHex").text(); }

private:
    IDispatch* control_;
};

inline std::wstring wide(const std::string& text) {
    return keystead::platform::toWide(text);
}

inline Bytes fromHex(const std::wstring& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The block under a signature with no padding removed (OpenSSL's arithmetic).
inline Bytes recoverRaw(const IssuedCertificate& certificate, const Bytes& signature) {
    keystead::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(certificate.key().get(), nullptr));
    std::size_t length = signature.size();
    Bytes out(length);
    if (signature.empty() || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(),
                                signature.size()) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

// A modulus-length block that is zero except for `tail` at its end.
inline Bytes zeroPadded(const Bytes& tail, std::size_t size) {
    Bytes block(size - tail.size(), 0);
    block.insert(block.end(), tail.begin(), tail.end());
    return block;
}

inline Bytes digestOf(const EVP_MD* md, const std::string& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

inline int runProgram(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// ---------------------------------------------------------------------------
// Dialog scripts

// Wardlight's captcha-and-PIN dialog (either design): the captcha, the PIN,
// the confirmation key.
inline keystead::testing::DialogScript confirmWardlight(std::wstring pin) {
    return [pin](ui::DialogDriver& d) {
        auto ids = wardlight::testing::idsOf(d.templateId());
        wardlight::testing::fillIn(d.window(), ids, wardlight::testing::currentCode(), pin);
        d.window().click(wardlight::testing::confirmKey(d.window(), ids));
    };
}

inline keystead::testing::DialogScript pressEscape() {
    return [](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); };
}

// The token PIN dialog: the PIN typed and OK.
constexpr int kPinEdit = 201;
inline keystead::testing::DialogScript confirmPinDialog(std::wstring pin) {
    return [pin](ui::DialogDriver& d) {
        keystead::testing::typeInto(d.window(), kPinEdit, pin);
        d.window().click(IDOK);
    };
}

// The library installed, the signer's token in, the control created and
// sited on an allowed page.
class InkstonePage : public ::testing::Test {
protected:
    static constexpr UINT kPinDialog = 102;
    static constexpr UINT kCountdownDialog = 105;

    void SetUp() override {
        ::setenv("KEYSTEAD_MODULE_PATH", TokenSimControl::directory().c_str(), 1);
        SetThreadUILanguage(1028);
        installLibrary();
        ASSERT_EQ(runProgram(regsvr() + " /s " + libraryPath_), 0);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);

        CertificateSpec caSpec;
        caSpec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Keystead Root"}};
        caSpec.key = KeyPair::rsa(2048, 1);
        caSpec.ca = true;
        ca_ = std::make_unique<IssuedCertificate>(caSpec);
        Token& token = hsm_.createToken("Token 0", kPin);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"CN", "Alice"}};
        spec.serial = {0x0A, 0x1B};
        spec.key = KeyPair::rsa(keyBits());
        spec.signedBy(*ca_);
        signer_ = std::make_unique<IssuedCertificate>(spec);
        token.importKeyAndCertificate(*signer_, Bytes{0x4B, 0x01}, "signer");
        tokens_.setSlot(0, kRainbow);

        control_ = create();
        ASSERT_TRUE(control_);
        page_ = std::make_unique<Page>(control_.get());
        sitePage(wide(kAllowedPage).c_str());
    }

    void TearDown() override {
        page_.reset();
        control_.reset();
        CoUninitialize();
    }

    virtual int keyBits() const { return 2048; }

    static std::string regsvr() { return TestEnvironment::buildDir() + "/bin/keystead-regsvr"; }

    // The library in a directory of its own, with the eToken module beside it.
    void installLibrary() {
        directory_ = TestEnvironment::instance().makeDirectory("inkstone-lib");
        libraryPath_ = directory_ + "/libinkstone.so";
        namespace fs = std::filesystem;
        fs::copy_file(TestEnvironment::buildDir() + "/lib/inkstone/libinkstone.so", libraryPath_,
                      fs::copy_options::overwrite_existing);
        fs::copy_file(TokenSimControl::modulePath("etoken.dll"), directory_ + "/etoken.dll",
                      fs::copy_options::overwrite_existing);
    }

    ComPtr<IDispatch> create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"Inkstone.InkstoneCtrl.1", &clsid), S_OK);
        ComPtr<IDispatch> object;
        EXPECT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.putVoid()),
            S_OK);
        return object;
    }

    void site(IOleClientSite* site) {
        ComPtr<IOleObject> ole;
        ASSERT_EQ(control_->QueryInterface(IID_IOleObject, ole.putVoid()), S_OK);
        ASSERT_EQ(ole->SetClientSite(site), S_OK);
    }
    // Sites the control in a new client site whose moniker names the page
    // (NULL: a site without a moniker); the old site goes once released.
    void sitePage(const wchar_t* address) {
        ComPtr<IOleClientSite> next;
        ASSERT_EQ(keystead::com::createPageClientSite(address, next.put()), S_OK);
        site(next.get());
    }

    Answer initSecCtrl(const wchar_t* name = L"dkck201.dll") {
        return page_->call(L"initSecCtrl", {name});
    }
    std::wstring certificate() const { return wide(signer_->base64Lines()); }
    Answer sign(const std::wstring& digestHex) {
        return page_->call(L"sign", {certificate().c_str(), digestHex.c_str()});
    }
    Answer signPKCS1(const std::wstring& data, const wchar_t* method = L"SHA256") {
        return page_->call(L"signPKCS1", {certificate().c_str(), method, data.c_str()});
    }
    Answer signFEDIMessage(const std::wstring& message) {
        return page_->call(L"signFEDIMessage", {certificate().c_str(), message.c_str()});
    }

    // The pull-out-and-in countdown answered: out, then back in.
    void answerCountdown() {
        op_.nextDialog([this](ui::DialogDriver& d) {
            tokens_.pull(0);
            d.runToEnd();
        });
        op_.nextDialog([this](ui::DialogDriver& d) {
            d.wait(500);
            tokens_.insert(0);
            d.runToEnd();
        });
    }

    // The raw-road block of the signer's modulus size: zeros, then the digest.
    std::wstring rawBlockHex(const Bytes& digest) const {
        Bytes block = zeroPadded(digest, static_cast<std::size_t>(keyBits() / 8));
        static const char* digits = "0123456789ABCDEF";
        std::wstring hex;
        for (unsigned char b : block) {
            hex += static_cast<wchar_t>(digits[b >> 4]);
            hex += static_cast<wchar_t>(digits[b & 0x0F]);
        }
        return hex;
    }

    std::vector<std::wstring> boxTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& box : op_.messageBoxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }

    VirtualClock clock_;
    UiOperator op_;
    TokenSimControl tokens_;
    SoftHsm& hsm_ = SoftHsm::instance();
    std::unique_ptr<IssuedCertificate> ca_;
    std::unique_ptr<IssuedCertificate> signer_;
    std::string directory_;
    std::string libraryPath_;
    ComPtr<IDispatch> control_;
    std::unique_ptr<Page> page_;
};

}  // namespace inkstone::testing
