// CertCreateCertificateContext over any bytes, then the name-to-text calls
// on what it accepts. The size protocol: asked with no buffer the call gives
// the size n (terminator included, at least 1); given n it writes n with a
// text that ends within them; given less it writes a cut text that ends
// within the room. A text is exactly as long as its reported size.
// Acceptance: a context is made only for bytes that OpenSSL's whole decode
// takes as one certificate, with both validity times readable, so the DER
// reader never takes what the rest of the suite would refuse.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include <ctime>

#include "check.h"
#include "platform/crypt.h"
#include "platform/openssl_owners.h"

namespace {

bool opensslTakes(const std::uint8_t* data, std::size_t size) {
    const unsigned char* p = data;
    const keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(size)));
    std::tm time{};
    return certificate && p == data + size &&
           ASN1_TIME_to_tm(X509_get0_notBefore(certificate.get()), &time) == 1 &&
           ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &time) == 1;
}

const DWORD kStrTypes[] = {
    CERT_SIMPLE_NAME_STR,
    CERT_X500_NAME_STR,
    CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG,
    CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG,
    CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_PLUS_FLAG,
};

// One name call under the size protocol; `call(buffer, room)` is it.
template <class Call>
void sizeProtocol(Call call) {
    const DWORD need = call(nullptr, 0);
    FUZZ_CHECK(need >= 1);
    FUZZ_CHECK(need < 1u << 20);
    std::vector<char> exact(need);
    const DWORD written = call(exact.data(), need);
    FUZZ_CHECK(written == need);
    const char* end = static_cast<const char*>(std::memchr(exact.data(), 0, need));
    FUZZ_CHECK(end);
    // The text read as C text is exactly as long as the size says: a NUL
    // inside a name never cuts it.
    FUZZ_CHECK(static_cast<DWORD>(end - exact.data()) == need - 1);
    for (DWORD room : {DWORD{1}, DWORD{2}, need / 2, need - 1}) {
        if (room == 0 || room >= need) {
            continue;
        }
        std::vector<char> cut(room);
        const DWORD n = call(cut.data(), room);
        FUZZ_CHECK(n >= 1 && n <= room);
        FUZZ_CHECK(std::memchr(cut.data(), 0, room));
        FUZZ_CHECK(std::strncmp(cut.data(), exact.data(), std::strlen(cut.data())) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 15) {
        return 0;
    }
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (!context) {
        return 0;
    }
    FUZZ_CHECK(opensslTakes(data, size));
    FUZZ_CHECK(context->cbCertEncoded == size);
    FUZZ_CHECK(std::memcmp(context->pbCertEncoded, data, size) == 0);
    for (CERT_NAME_BLOB* name : {&context->pCertInfo->Subject, &context->pCertInfo->Issuer}) {
        for (DWORD strType : kStrTypes) {
            sizeProtocol([&](LPSTR out, DWORD room) {
                return CertNameToStrA(X509_ASN_ENCODING, name, strType, out, room);
            });
        }
    }
    for (DWORD flags : {DWORD{0}, DWORD{CERT_NAME_ISSUER_FLAG}}) {
        for (DWORD type : {DWORD{CERT_NAME_SIMPLE_DISPLAY_TYPE}, DWORD{CERT_NAME_ATTR_TYPE}}) {
            char commonName[] = "2.5.4.3";
            void* para = type == CERT_NAME_ATTR_TYPE ? commonName : nullptr;
            sizeProtocol([&](LPSTR out, DWORD room) {
                return CertGetNameStringA(context, type, flags, para, out, room);
            });
        }
    }
    PCCERT_CONTEXT again = CertDuplicateCertificateContext(context);
    FUZZ_CHECK(again == context);
    FUZZ_CHECK(CertFreeCertificateContext(again));
    FUZZ_CHECK(CertFreeCertificateContext(context));
    return 0;
}
