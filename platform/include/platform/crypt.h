// Certificate contexts, certificate stores and private-key providers over
// OpenSSL, with the call shapes the components use: contexts are reference
// counted, names print in the X.500 text forms, and the user's system store
// "MY" is a directory of DER files (see platform/crypto/README.md).
//
// Every function that fails sets the thread's last error (GetLastError).
#pragma once

#include "platform/export.h"

#include "platform/clock.h"
#include "platform/filetime.h"
#include "platform/module.h"
#include "platform/wintypes.h"

using HCERTSTORE = void*;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTPROV_LEGACY = HCRYPTPROV;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using ALG_ID = unsigned int;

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

// The RSA provider: provider name and type, CryptAcquireContext flags.
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W L"Microsoft Enhanced Cryptographic Provider v1.0"
#define PROV_RSA_FULL 1
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_SILENT 0x00000040u

// Algorithm identifiers.
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_3DES_112 0x00006609u
#define CALG_3DES 0x00006603u

// CryptGenKey flags; the upper 16 bits give an RSA key's length in bits.
#define CRYPT_EXPORTABLE 0x00000001u

// Key parameters and cipher modes.
#define KP_IV 1
#define KP_MODE 4
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2

// Key blobs: a BLOBHEADER, then for a PUBLICKEYBLOB an RSAPUBKEY and the
// modulus least significant byte first; for a SIMPLEBLOB the ALG_ID of the
// exchange key and the key's bytes under PKCS#1 v1.5 encryption with it,
// least significant byte first. Every field is little-endian.
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2
#define RSA1_MAGIC 0x31415352u  // "RSA1"

struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
static_assert(sizeof(BLOBHEADER) == 8);
struct RSAPUBKEY {
    DWORD magic;
    DWORD bitlen;
    DWORD pubexp;
};
static_assert(sizeof(RSAPUBKEY) == 12);

// The OID of an RSA public key in CERT_PUBLIC_KEY_INFO.
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"

// Last-error values of this facility.
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#define NTE_BAD_UID static_cast<DWORD>(0x80090001)
#define NTE_BAD_HASH static_cast<DWORD>(0x80090002)
#define NTE_BAD_KEY static_cast<DWORD>(0x80090003)
#define NTE_BAD_LEN static_cast<DWORD>(0x80090004)
#define NTE_BAD_DATA static_cast<DWORD>(0x80090005)
#define NTE_BAD_ALGID static_cast<DWORD>(0x80090008)
#define NTE_BAD_FLAGS static_cast<DWORD>(0x80090009)
#define NTE_BAD_TYPE static_cast<DWORD>(0x8009000A)
#define NTE_BAD_KEY_STATE static_cast<DWORD>(0x8009000B)
#define NTE_NO_KEY static_cast<DWORD>(0x8009000D)
#define NTE_NO_MEMORY static_cast<DWORD>(0x8009000E)
#define NTE_EXISTS static_cast<DWORD>(0x8009000F)
#define NTE_BAD_PUBLIC_KEY static_cast<DWORD>(0x80090015)
#define NTE_BAD_KEYSET static_cast<DWORD>(0x80090016)
#define NTE_KEYSET_NOT_DEF static_cast<DWORD>(0x80090019)
#define NTE_PROV_TYPE_NO_MATCH static_cast<DWORD>(0x8009001B)
#define NTE_BAD_KEYSET_PARAM static_cast<DWORD>(0x8009001F)
#define NTE_FAIL static_cast<DWORD>(0x80090020)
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
KEYSTEAD_PLATFORM_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType,
                                                                  const BYTE* certEncoded,
                                                                  DWORD certEncodedLength);
// Another reference to the same context (the same pointer).
KEYSTEAD_PLATFORM_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// Drops one reference; TRUE also for NULL.
KEYSTEAD_PLATFORM_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// The name in one of the text forms. Returns the number of characters
// including the terminator: the size needed when psz is NULL or csz is 0,
// otherwise the number written (a text cut to csz - 1 characters when the
// buffer is too small). An unreadable name gives 1 and an empty text.
KEYSTEAD_PLATFORM_API DWORD CertNameToStrA(DWORD certEncodingType, PCERT_NAME_BLOB name,
                                           DWORD strType, LPSTR psz, DWORD csz);
// The subject's (issuer's with CERT_NAME_ISSUER_FLAG) name for display;
// same size protocol as CertNameToStrA.
KEYSTEAD_PLATFORM_API DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags,
                                               void* typePara, LPSTR nameString,
                                               DWORD nameStringSize);

// Copies the first bytes of the key-usage bits into keyUsage (zero-filled);
// FALSE with last error 0 when the certificate has no key-usage extension.
KEYSTEAD_PLATFORM_API BOOL CertGetIntendedKeyUsage(DWORD certEncodingType, PCERT_INFO certInfo,
                                                   BYTE* keyUsage, DWORD keyUsageLength);
// Key length in bits; 0 when the key cannot be read.
KEYSTEAD_PLATFORM_API DWORD CertGetPublicKeyLength(DWORD certEncodingType,
                                                   PCERT_PUBLIC_KEY_INFO publicKey);
// -1 before notBefore, 1 after notAfter, 0 within; NULL time means now (the
// platform clock).
KEYSTEAD_PLATFORM_API LONG CertVerifyTimeValidity(const FILETIME* timeToVerify,
                                                  PCERT_INFO certInfo);

// A system store of the current user ("MY": the directory of
// KEYSTEAD_CERT_STORE, or $KEYSTEAD_HOME/store/MY). NULL with
// ERROR_FILE_NOT_FOUND when the directory is missing, ERROR_ACCESS_DENIED
// when it cannot be read, ERROR_DIRECTORY when it is not a directory,
// ERROR_INVALID_PARAMETER for a name that is empty or not a plain name.
KEYSTEAD_PLATFORM_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider,
                                                      LPCSTR subsystemProtocol);
// The certificate after previous (the first for NULL); previous is freed.
// NULL with CRYPT_E_NOT_FOUND at the end.
KEYSTEAD_PLATFORM_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store,
                                                                 PCCERT_CONTEXT previous);
// The store lives on until its last context is freed. With
// CERT_CLOSE_STORE_CHECK_FLAG, FALSE with CRYPT_E_PENDING_CLOSE while
// contexts are still out (the store is closed all the same).
KEYSTEAD_PLATFORM_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The provider named by the certificate's key link; FALSE with
// CRYPT_E_NO_KEY_PROPERTY when the certificate has none. *callerFree is
// always TRUE: release the handle with CryptReleaseContext.
KEYSTEAD_PLATFORM_API BOOL CryptAcquireCertificatePrivateKey(
    PCCERT_CONTEXT context, DWORD flags, void* parameters,
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* keySpec, BOOL* callerFree);
// PP_NAME: the provider's name with its terminator. data NULL asks for the
// size; a buffer too small gives FALSE with ERROR_MORE_DATA and the size.
KEYSTEAD_PLATFORM_API BOOL CryptGetProvParam(HCRYPTPROV provider, DWORD param, BYTE* data,
                                             DWORD* dataLength, DWORD flags);
KEYSTEAD_PLATFORM_API BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// ---------------------------------------------------------------------------
// The RSA provider over OpenSSL (see platform/crypto/README.md).

// A handle to the provider MS_ENHANCED_PROV (NULL names it too) of type
// PROV_RSA_FULL. With CRYPT_VERIFYCONTEXT (container NULL): no key
// container, keys live in memory only. Otherwise the key container of the
// user (container NULL: the one named after the login name) under
// $KEYSTEAD_HOME/crypto: flags 0 open it (NTE_BAD_KEYSET when missing),
// CRYPT_NEWKEYSET creates it (NTE_EXISTS when present). NTE_KEYSET_NOT_DEF
// for another provider name, NTE_PROV_TYPE_NO_MATCH for another type,
// NTE_BAD_FLAGS for other flags, NTE_BAD_KEYSET_PARAM for a container name
// that is not a plain file name or comes with CRYPT_VERIFYCONTEXT.
KEYSTEAD_PLATFORM_API BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container,
                                                LPCWSTR providerName, DWORD providerType,
                                                DWORD flags);
KEYSTEAD_PLATFORM_API BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container,
                                                LPCSTR providerName, DWORD providerType,
                                                DWORD flags);

// AT_KEYEXCHANGE / CALG_RSA_KEYX and AT_SIGNATURE / CALG_RSA_SIGN: the
// container's key pair of that kind, made anew (RSA, exponent 65537, the
// length in bits in the upper 16 flag bits, 1024 when 0; 384 to 16384 in
// steps of 8). A container keeps it in its file; a verify context holds the
// one pair of that kind and length that the process makes for all of them.
// CALG_3DES_112 (16 key bytes, two-key EDE) and CALG_3DES (24): a random
// session key with odd parity bytes, mode CBC, an all-zero IV and PKCS#5
// padding; exportable only with CRYPT_EXPORTABLE.
KEYSTEAD_PLATFORM_API BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags,
                                       HCRYPTKEY* key);
// The container's pair of that kind; NTE_NO_KEY when it has none yet.
KEYSTEAD_PLATFORM_API BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);
// KP_MODE (a DWORD: CRYPT_MODE_CBC or CRYPT_MODE_ECB) and KP_IV (8 bytes)
// of a session key; NTE_BAD_TYPE for another parameter or an RSA key,
// NTE_BAD_DATA for another mode.
KEYSTEAD_PLATFORM_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data,
                                            DWORD flags);
// Session key: encrypts *dataLength bytes in place; with final, PKCS#5
// padding makes the output the next multiple of 8 (a whole block when the
// data already is one); without final the length must be a multiple of 8
// and the CBC chain carries on to the next call. RSA key: PKCS#1 v1.5 of at
// most k - 11 bytes, final only, the k-byte result least significant byte
// first. data NULL sets *dataLength to the output size; an output larger
// than bufferLength gives ERROR_MORE_DATA with the size.
KEYSTEAD_PLATFORM_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                        BYTE* data, DWORD* dataLength, DWORD bufferLength);
// The reverse, in place: NTE_BAD_LEN for a length that no encryption gives,
// NTE_BAD_DATA for a padding that does not check; RSA needs the private key.
KEYSTEAD_PLATFORM_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                        BYTE* data, DWORD* dataLength);
// SIMPLEBLOB of an exportable session key under an RSA key (exchangeKey);
// PUBLICKEYBLOB of an RSA key (exchangeKey 0). data NULL asks for the
// size; a buffer too small gives ERROR_MORE_DATA with the size.
KEYSTEAD_PLATFORM_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType,
                                          DWORD flags, BYTE* data, DWORD* dataLength);
// An RSA public key (szOID_RSA_RSA, exponent below 2^32) as a key handle;
// NTE_BAD_ALGID for any other algorithm, NTE_BAD_PUBLIC_KEY for a key that
// does not decode.
KEYSTEAD_PLATFORM_API BOOL CryptImportPublicKeyInfo(HCRYPTPROV provider, DWORD certEncodingType,
                                                    PCERT_PUBLIC_KEY_INFO info, HCRYPTKEY* key);
// Wipes and frees the key. Keys do not depend on the provider handle that
// made them: they stay usable after CryptReleaseContext.
KEYSTEAD_PLATFORM_API BOOL CryptDestroyKey(HCRYPTKEY key);
}
