// Certificate contexts, certificate stores and private-key providers over
// OpenSSL, with the call shapes the components use: contexts are reference
// counted, names print in the X.500 text forms, and the user's system store
// "MY" is a directory of DER files (see platform/crypto/README.md).
//
// Every function that fails sets the thread's last error (GetLastError).
#pragma once

#include "platform/clock.h"
#include "platform/filetime.h"
#include "platform/module.h"
#include "platform/wintypes.h"

using HCERTSTORE = void*;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTPROV_LEGACY = HCRYPTPROV;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = std::uintptr_t;

// Encodings.
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPT_INTEGER_BLOB*;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // the content of the extension's OCTET STRING
};
using PCERT_EXTENSION = CERT_EXTENSION*;

struct CERT_INFO {
    DWORD dwVersion;  // 0 for version 1, 1 for version 2, 2 for version 3
    // The content bytes of the encoded INTEGER, least significant first; a
    // leading 00 of the encoding is kept (as the last byte here).
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  // the encoded name, as it stands in the certificate
    FILETIME NotBefore;     // UTC
    FILETIME NotAfter;      // UTC
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;  // the DER exactly as given
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;  // the store it came from, or NULL
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// CertNameToStrA string types and flags.
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000

// CertGetNameStringA types and flags.
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_ISSUER_FLAG 0x1

// Key-usage bits of the first byte.
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04
#define CERT_CRL_SIGN_KEY_USAGE 0x02

// CertCloseStore.
#define CERT_CLOSE_STORE_FORCE_FLAG 0x1
#define CERT_CLOSE_STORE_CHECK_FLAG 0x2

// CryptAcquireCertificatePrivateKey.
#define CRYPT_ACQUIRE_CACHE_FLAG 0x1
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x4
#define CRYPT_ACQUIRE_SILENT_FLAG 0x40
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// CryptGetProvParam.
#define PP_NAME 4

// Last-error values of this facility.
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#define NTE_BAD_UID static_cast<DWORD>(0x80090001)
#define NTE_BAD_TYPE static_cast<DWORD>(0x8009000A)
#define NTE_BAD_FLAGS static_cast<DWORD>(0x80090009)
#define CRYPT_E_NOT_FOUND static_cast<DWORD>(0x80092004)
#define CRYPT_E_NO_KEY_PROPERTY static_cast<DWORD>(0x8009200B)
#define CRYPT_E_PENDING_CLOSE static_cast<DWORD>(0x8009200F)
#define CRYPT_E_ASN1_BADTAG static_cast<DWORD>(0x8009310B)
#define E_INVALIDARG_DWORD static_cast<DWORD>(0x80070057)

extern "C" {
// A context over a copy of the encoded certificate; NULL with
// CRYPT_E_ASN1_BADTAG when the bytes are not one DER certificate (trailing
// bytes included), E_INVALIDARG for a missing buffer or an encoding other
// than X509_ASN_ENCODING.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* certEncoded,
                                            DWORD certEncodedLength);
// Another reference to the same context (the same pointer).
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// Drops one reference; TRUE also for NULL.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// The name in one of the text forms. Returns the number of characters
// including the terminator: the size needed when psz is NULL or csz is 0,
// otherwise the number written (a text cut to csz - 1 characters when the
// buffer is too small). An unreadable name gives 1 and an empty text.
DWORD CertNameToStrA(DWORD certEncodingType, PCERT_NAME_BLOB name, DWORD strType, LPSTR psz,
                     DWORD csz);
// The subject's (issuer's with CERT_NAME_ISSUER_FLAG) name for display;
// same size protocol as CertNameToStrA.
DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara,
                         LPSTR nameString, DWORD nameStringSize);

// Copies the first bytes of the key-usage bits into keyUsage (zero-filled);
// FALSE with last error 0 when the certificate has no key-usage extension.
BOOL CertGetIntendedKeyUsage(DWORD certEncodingType, PCERT_INFO certInfo, BYTE* keyUsage,
                             DWORD keyUsageLength);
// Key length in bits; 0 when the key cannot be read.
DWORD CertGetPublicKeyLength(DWORD certEncodingType, PCERT_PUBLIC_KEY_INFO publicKey);
// -1 before notBefore, 1 after notAfter, 0 within; NULL time means now (the
// platform clock).
LONG CertVerifyTimeValidity(const FILETIME* timeToVerify, PCERT_INFO certInfo);

// A system store of the current user ("MY": the directory of
// KEYSTEAD_CERT_STORE, or $KEYSTEAD_HOME/store/MY). NULL with
// ERROR_FILE_NOT_FOUND when the directory is missing, ERROR_ACCESS_DENIED
// when it cannot be read, ERROR_DIRECTORY when it is not a directory,
// ERROR_INVALID_PARAMETER for a name that is empty or not a plain name.
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider, LPCSTR subsystemProtocol);
// The certificate after previous (the first for NULL); previous is freed.
// NULL with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// The store lives on until its last context is freed. With
// CERT_CLOSE_STORE_CHECK_FLAG, FALSE with CRYPT_E_PENDING_CLOSE while
// contexts are still out (the store is closed all the same).
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The provider named by the certificate's key link; FALSE with
// CRYPT_E_NO_KEY_PROPERTY when the certificate has none. *callerFree is
// always TRUE: release the handle with CryptReleaseContext.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* keySpec,
                                       BOOL* callerFree);
// PP_NAME: the provider's name with its terminator. data NULL asks for the
// size; a buffer too small gives FALSE with ERROR_MORE_DATA and the size.
BOOL CryptGetProvParam(HCRYPTPROV provider, DWORD param, BYTE* data, DWORD* dataLength,
                       DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
}
