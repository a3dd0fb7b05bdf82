// Sealbrook's input document: SignUseXsecP11 over any text, with a token of
// the target's own (a function list whose C_Sign makes the RSA signature
// with an OpenSSL key, so each run stays in memory). The input is the
// signature Id, a 0x01 and the document (a page's texts end at their first
// NUL).
//
// Contract: the result is 0 or one of the documented refusals of a
// document (2, 3, 4, 5, 6, 7, 15); a refusal leaves no document; a
// signed document is NUL-terminated wide text that parses again, holds the
// Signature with that Id, and verifies under the signer's key with only
// same-document references and the certificate's key from outside it.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/openssl_owners.h"
#include "platform/text.h"
#include "sealbrook/sealbrook.h"
#include "xml_document.h"
#include "xml_owners.h"
#include "xmlsec_library.h"

namespace {

constexpr std::size_t kMaxInput = 65536;
constexpr CK_SESSION_HANDLE kSession = 1;
constexpr CK_OBJECT_HANDLE kKey = 2;

struct Signer {
    Signer() {
        keystead::ossl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        EVP_PKEY* generated = nullptr;
        FUZZ_CHECK(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) == 1 &&
                   EVP_PKEY_keygen(context.get(), &generated) == 1);
        key.reset(generated);
        certificate.reset(X509_new());
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), name);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
        X509_set_pubkey(certificate.get(), key.get());
        FUZZ_CHECK(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0);
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.get(), &der);
        keystead::ossl::Bytes owned(der);
        std::string text(static_cast<std::size_t>(length) * 2, '\0');
        text.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length)));
        base64 = text;
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), "n", &n);
        keystead::ossl::BignumPtr ownedN(n);
        modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, modulus.data());
    }
    keystead::ossl::EvpPkeyPtr key;
    keystead::ossl::X509Ptr certificate;
    std::string base64;
    std::vector<unsigned char> modulus;
};

Signer& signer() {
    static Signer instance;
    return instance;
}

CK_RV getSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
    *info = CK_SESSION_INFO{};
    info->state = CKS_RW_USER_FUNCTIONS;
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
            const CK_ULONG value = a.type == CKA_CLASS ? CKO_PRIVATE_KEY : CKK_RSA;
            std::memcpy(a.pValue, &value, sizeof value);
            a.ulValueLen = sizeof value;
        } else if (a.type == CKA_MODULUS) {
            const auto& modulus = signer().modulus;
            if (a.ulValueLen < modulus.size()) {
                return CKR_BUFFER_TOO_SMALL;
            }
            std::memcpy(a.pValue, modulus.data(), modulus.size());
            a.ulValueLen = modulus.size();
        }
    }
    return CKR_OK;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return mechanism->mechanism == CKM_RSA_PKCS && key == kKey ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    keystead::ossl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(signer().key.get(), nullptr));
    std::size_t out = *signatureLength;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(context.get(), signature, &out, data, length) != 1) {
        return CKR_FUNCTION_FAILED;
    }
    *signatureLength = out;
    return CKR_OK;
}

CK_FUNCTION_LIST& functions() {
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l{};
        l.C_GetSessionInfo = getSessionInfo;
        l.C_GetAttributeValue = getAttributeValue;
        l.C_SignInit = signInit;
        l.C_Sign = sign;
        return l;
    }();
    return list;
}

// The signed text, read back as UTF-8 in place of its declared encoding,
// verified by xmlsec under the signer's public key.
bool verifies(const std::string& utf8, const char* id) {
    std::string text = utf8;
    // The declaration names the template's encoding; the text is Unicode.
    // "<?xml1 ...?>" and the like are processing instructions and stay.
    if (text.rfind("<?xml", 0) == 0 && text.size() > 5 &&
        std::strchr(" \t\r\n", text[5]) != nullptr) {
        text.erase(0, text.find("?>") + 2);
    }
    sealbrook::XmlDocument document;
    if (sealbrook::XmlDocument::parse(text.data(), text.size(), document)) {
        return false;
    }
    xmlNode* signature = nullptr;
    if (document.findSignature(id, &signature)) {
        return false;
    }
    sealbrook::QuietXmlErrors quiet;
    sealbrook::XmlSecDSigCtxPtr context(xmlSecDSigCtxCreate(nullptr));
    EVP_PKEY* publicKey = X509_get_pubkey(signer().certificate.get());
    xmlSecKeyDataPtr value = xmlSecOpenSSLEvpKeyAdopt(publicKey);
    context->signKey = xmlSecKeyCreate();
    xmlSecKeySetValue(context->signKey, value);
    context->enabledReferenceUris =
        xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    return xmlSecDSigCtxVerify(context.get(), signature) == 0 &&
           context->status == xmlSecDSigStatusSucceeded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\x01');
    if (split == std::string::npos) {
        return 0;
    }
    std::string id = input.substr(0, split);
    std::string xml = input.substr(split + 1);
    id.resize(std::strlen(id.c_str()));
    xml.resize(std::strlen(xml.c_str()));
    FUZZ_CHECK(sealbrook::ensureXmlSecLibrary());
    std::string certificate = signer().base64;

    wchar_t* signedXml = nullptr;
    const int result = SignUseXsecP11(&functions(), kKey, kSession, xml.data(), xml.size(),
                                      &signedXml, id.data(), certificate.data());
    const bool documented =
        result == SEALBROOK_OK || result == SEALBROOK_OUT_OF_MEMORY ||
        result == SEALBROOK_BAD_DOCUMENT || result == SEALBROOK_NO_SIGNATURE ||
        result == SEALBROOK_INCOMPLETE_SIGNATURE || result == SEALBROOK_URI_REFUSED ||
        result == SEALBROOK_ALGORITHM_REFUSED || result == SEALBROOK_SIGNING_FAILED;
    FUZZ_CHECK(documented);
    if (result != SEALBROOK_OK) {
        FUZZ_CHECK(signedXml == nullptr);
        return 0;
    }
    FUZZ_CHECK(signedXml != nullptr);
    const std::string utf8 = keystead::platform::toUtf8(signedXml);
    std::free(signedXml);
    FUZZ_CHECK(verifies(utf8, id.c_str()));
    return 0;
}
