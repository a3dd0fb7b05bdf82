// Owners for every OpenSSL object the tree uses: std::unique_ptr with the
// object's own free function, in namespace keystead::ossl. Use these, never a
// deleter of one's own or a hand-written free.
//
//     keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &p, length));
//     keystead::ossl::Text text(BN_bn2hex(number));   // OPENSSL_free'd
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/owner.h"

namespace keystead::ossl {

// The tree's owner pattern (platform/owner.h); each OpenSSL free accepts NULL
// as well, so a Deleter handed to a shared_ptr may see one.
using ::keystead::Deleter;
using ::keystead::Owner;

using X509Ptr = Owner<X509, X509_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509NameEntryPtr = Owner<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;
using X509ExtensionPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using X509ReqPtr = Owner<X509_REQ, X509_REQ_free>;
using X509StorePtr = Owner<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs7Ptr = Owner<PKCS7, PKCS7_free>;

using EvpPkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdPtr = Owner<EVP_MD, EVP_MD_free>;  // fetched digests only
using EvpMdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

using BioPtr = Owner<BIO, BIO_free_all>;
using BignumPtr = Owner<BIGNUM, BN_free>;
// A number that held a secret: wiped before it is freed.
using SecretBignumPtr = Owner<BIGNUM, BN_clear_free>;
using BnCtxPtr = Owner<BN_CTX, BN_CTX_free>;

using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using Asn1IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TypePtr = Owner<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1TimePtr = Owner<ASN1_TIME, ASN1_TIME_free>;
using Asn1BitStringPtr = Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1OctetStringPtr = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using BasicConstraintsPtr = Owner<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

using OsslParamPtr = Owner<OSSL_PARAM, OSSL_PARAM_free>;
using OsslParamBldPtr = Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

namespace detail {
inline void opensslFree(void* block) noexcept {
    OPENSSL_free(block);
}
inline void freeX509Stack(STACK_OF(X509) * stack) noexcept {
    sk_X509_pop_free(stack, X509_free);
}
inline void freeObjectStack(STACK_OF(ASN1_OBJECT) * stack) noexcept {
    sk_ASN1_OBJECT_pop_free(stack, ASN1_OBJECT_free);
}
}  // namespace detail

// Text and bytes that OpenSSL allocated for the caller (BN_bn2hex,
// X509_NAME_oneline, ASN1_STRING_to_UTF8, i2d_* with a NULL output, ...).
using Text = Owner<char, detail::opensslFree>;
using Bytes = Owner<unsigned char, detail::opensslFree>;

// A stack of certificates with the certificates it holds.
using X509StackPtr = Owner<STACK_OF(X509), detail::freeX509Stack>;
// A stack of object identifiers with them (EXTENDED_KEY_USAGE is one).
using ObjectStackPtr = Owner<STACK_OF(ASN1_OBJECT), detail::freeObjectStack>;
using ExtendedKeyUsagePtr = ObjectStackPtr;

}  // namespace keystead::ossl
