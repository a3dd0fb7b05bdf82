// The PKCS#10 subject builder over any common name a page sends (it ends at
// its first NUL, as a page's does), and buildX509Name over any name text:
//   - SetSubject gives 0 or -3, and -3 for a name over 61 characters;
//   - a subject that was built holds, as its first entry, a commonName whose
//     bytes are the name's up to its first line feed;
//   - buildX509Name gives 0, 9201, 9202 or 9204 and never adds more
//     entries than the text has lines.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "platform/openssl_owners.h"
#include "seedwell/csr_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    std::string name(reinterpret_cast<const char*>(data), size);
    name.resize(std::strlen(name.c_str()));

    seedwell::CSRUtil csr;
    const int rc = csr.SetSubject(name.c_str());
    FUZZ_CHECK(rc == 0 || rc == seedwell::CSRUtil::kFailed);
    if (name.size() > static_cast<std::size_t>(seedwell::kMaxCommonNameLength)) {
        FUZZ_CHECK(rc != 0);
    }

    // The same text as a whole name text of its own.
    keystead::ossl::X509NamePtr built(X509_NAME_new());
    std::string text = name;
    TextBuffer buffer{static_cast<int>(text.size() + 1), static_cast<int>(text.size()),
                      text.data()};
    const int result = seedwell::buildX509Name(built.get(), &buffer);
    FUZZ_CHECK(result == 0 || result == 9201 || result == 9202 || result == 9204);
    const auto lines = static_cast<int>(std::count(name.begin(), name.end(), '\n')) + 1;
    FUZZ_CHECK(X509_NAME_entry_count(built.get()) <= lines);
    if (result == 0 && !name.empty() && name.rfind("CN=", 0) == 0) {
        X509_NAME_ENTRY* first = X509_NAME_get_entry(built.get(), 0);
        const std::size_t end = std::min(name.find('\n'), name.size());
        if (first != nullptr && end > 3) {
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(first);
            std::string expected = name.substr(3, end - 3);
            expected.erase(0, expected.find_first_not_of(' ') == std::string::npos
                                  ? expected.size()
                                  : expected.find_first_not_of(' '));
            FUZZ_CHECK(OBJ_obj2nid(X509_NAME_ENTRY_get_object(first)) == NID_commonName);
            FUZZ_CHECK(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<std::size_t>(ASN1_STRING_length(value))) ==
                       expected);
        }
    }
    return 0;
}
