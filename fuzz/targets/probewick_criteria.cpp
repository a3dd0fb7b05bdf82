// Probewick's criteria: the token check's certificate wrapper over a token
// object's bytes (names, serial, validity, the RSA modulus) and the page's
// two name filters. The input is the common-name filter, a 0x01, the
// subject filter, a 0x01 and the certificate's DER (a page's texts end at
// their first NUL).
//
// Contract: the wrapper fills every field it promises (names, a serial of
// upper-case hexadecimal pairs, 14-digit times, a 128- or 256-byte modulus,
// a validity answer of 0 or 9) or answers 1, 2, 3 or 99 with a text; the
// comma form holds no ", " outside a quoted value; a filter that passes is in the name it was
// tested against, empty filters always pass, and a part of a passing filter
// passes too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "probewick/check_token_cert.h"
#include "probewick/my_cert_context.h"

namespace {

constexpr std::size_t kMaxInput = 16384;

bool isUpperHexPairs(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return text.size() % 2 == 0;
}

bool isDigits(const char* text, std::size_t length) {
    if (!text || std::strlen(text) != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// True when ", " stands in the name's text outside a quoted value (a value
// with a comma in it is quoted, and keeps its own blanks).
bool separatorWithBlank(std::string_view name) {
    bool quoted = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && name[i] == ',' && i + 1 < name.size() && name[i + 1] == ' ') {
            return true;
        }
    }
    return false;
}

// The page's text: up to its first NUL.
std::string pageText(std::string_view field) {
    return std::string(field.substr(0, field.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\x01');
    const std::size_t second =
        first == std::string_view::npos ? first : input.find('\x01', first + 1);
    if (second == std::string_view::npos) {
        return 0;
    }
    const std::string searchCN = pageText(input.substr(0, first));
    const std::string searchSubject = pageText(input.substr(first + 1, second - first - 1));
    const std::string_view der = input.substr(second + 1);

    probewick::CMyCertContext cert;
    const int rc = cert.setCertContext(reinterpret_cast<const unsigned char*>(der.data()),
                                       static_cast<int>(der.size()), true);
    if (rc != 0) {
        FUZZ_CHECK(rc == 1 || rc == 2 || rc == 3 || rc == 99);
        FUZZ_CHECK(cert.getErrMsg()[0] != '\0');
        FUZZ_CHECK(cert.modulusLength() == 0 || cert.modulusLength() == 128);
        return 0;
    }
    FUZZ_CHECK(cert.subjectCN() && cert.subjectDN() && cert.serialNumber());
    FUZZ_CHECK(!separatorWithBlank(cert.subjectDN()));
    FUZZ_CHECK(isUpperHexPairs(cert.serialNumber()));
    FUZZ_CHECK(isDigits(cert.before(), 14) && isDigits(cert.after(), 14));
    FUZZ_CHECK(cert.modulusLength() == 128 || cert.modulusLength() == 256);
    const int expired = cert.IsCertExpired();
    FUZZ_CHECK(expired == 0 || expired == 9);

    const char* cn = cert.subjectCN();
    const char* dn = cert.subjectDN();
    FUZZ_CHECK(passesNameFilters(cn, dn, "", nullptr));
    if (passesNameFilters(cn, dn, searchCN.c_str(), searchSubject.c_str())) {
        FUZZ_CHECK(searchCN.empty() || std::strstr(cn, searchCN.c_str()));
        FUZZ_CHECK(searchSubject.empty() || std::strstr(dn, searchSubject.c_str()));
        const std::string partCN = searchCN.substr(searchCN.size() / 2);
        const std::string partSubject = searchSubject.substr(0, searchSubject.size() / 2);
        FUZZ_CHECK(passesNameFilters(cn, dn, partCN.c_str(), partSubject.c_str()));
    }
    // The filter made of the names themselves always passes.
    FUZZ_CHECK(passesNameFilters(cn, dn, cn, dn));
    return 0;
}
