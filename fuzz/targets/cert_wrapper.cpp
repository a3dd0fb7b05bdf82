// The certificate wrapper over any certificate the platform accepts, and its
// criterion conversion over any page text:
//   - setCertContext from Base64 fills every text field on success (each
//     ending within its block; the issuer's O only when it has one), a key
//     length and validity texts of 14 digits; IsCertExpired answers 0 or 8;
//   - covMyNameTypeToX500: asked with no buffer it gives the need; with that
//     room it writes exactly the need (nothing past it), with less it
//     refuses with 1; the result adds one blank after each separator that
//     has none and keeps every other byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "toolkit/codec.h"
#include "toolkit/my_cert_context.h"

namespace {

void checkText(const char* text) {
    FUZZ_CHECK(text);
    (void)std::strlen(text);
}

void checkTime(const char* text) {
    FUZZ_CHECK(text && std::strlen(text) == 14);
}

void wrapCertificate(const std::uint8_t* data, std::size_t size) {
    char* base64 = CBase64Utils::Encode(data, static_cast<int>(size));
    FUZZ_CHECK(base64);
    CMyCertContext wrapper;
    const int rc = wrapper.setCertContext(base64, false);
    std::free(base64);
    FUZZ_CHECK(std::memchr(wrapper.getErrMsg(), 0, 512));
    if (rc != 0) {
        return;
    }
    FUZZ_CHECK(wrapper.context());
    checkText(wrapper.serialNumber());
    checkText(wrapper.issuerCN());
    checkText(wrapper.subjectCN());
    checkText(wrapper.issuerDN());
    checkText(wrapper.subjectDN());
    if (wrapper.issuerO()) {  // only when the issuer has an O
        (void)std::strlen(wrapper.issuerO());
    }
    checkText(wrapper.certificateText());
    checkTime(wrapper.before());
    checkTime(wrapper.after());
    FUZZ_CHECK(std::memchr(wrapper.provider(), 0, 128));
    FUZZ_CHECK(wrapper.keyLength() >= 0);
    const int expired = wrapper.IsCertExpired();
    FUZZ_CHECK(expired == 0 || expired == 8);
}

void convertCriterion(const std::uint8_t* data, std::size_t size) {
    const char* criterion = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);
    CMyCertContext wrapper;
    int need = -1;
    DWORD strType = 0;
    FUZZ_CHECK(wrapper.covMyNameTypeToX500(criterion, length, nullptr, &need, &strType) == 0);
    const std::string text(criterion, strnlen(criterion, size));
    const char separator = text.find(';') != std::string::npos ? ';' : ',';
    FUZZ_CHECK(strType == (separator == ';' ? CMyCertContext::kSemicolonNameType
                                            : CMyCertContext::kCommaNameType));
    std::string expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
        expected += text[i];
        if (text[i] == separator && (i + 1 == text.size() || text[i + 1] != ' ')) {
            expected += ' ';
        }
    }
    FUZZ_CHECK(need == static_cast<int>(expected.size()));
    std::vector<char> out(static_cast<std::size_t>(need) + 1, '\x7f');
    int room = need;
    FUZZ_CHECK(wrapper.covMyNameTypeToX500(criterion, length, out.data(), &room, nullptr) == 0);
    FUZZ_CHECK(std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    FUZZ_CHECK(out[static_cast<std::size_t>(need)] == '\x7f');  // nothing past the need
    if (need > 0) {
        room = need - 1;
        FUZZ_CHECK(wrapper.covMyNameTypeToX500(criterion, length, out.data(), &room, nullptr) == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 14) {
        return 0;
    }
    wrapCertificate(data, size);
    convertCriterion(data, size);
    return 0;
}
