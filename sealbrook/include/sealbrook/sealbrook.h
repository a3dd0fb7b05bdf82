// Sealbrook: completes an XML signature template with a token's RSA key.
//
//     wchar_t* signedXml = nullptr;
//     int rc = SignUseXsecP11(functions, key, session, xml, strlen(xml), &signedXml,
//                             signatureId, signerCertB64);
//     if (rc == SEALBROOK_OK) { ...; free(signedXml); }
//
// The handles are CK_ULONG, which is unsigned long (64 bits) on this
// platform, so the key and session handles pass unchanged.
//
// On success *signedXml points to the signed document as NUL-terminated wide
// text, allocated with malloc: the caller releases it with free(). On any
// failure *signedXml is NULL. The document keeps the XML declaration it came
// with, encoding name included, while the text itself is Unicode.
#pragma once

#include <wchar.h>

#include "pkcs11/cryptoki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of SignUseXsecP11 (sealbrook/README.md says when each is given).
enum {
    SEALBROOK_OK = 0,
    SEALBROOK_BAD_ARGUMENT = 1,
    SEALBROOK_OUT_OF_MEMORY = 2,
    SEALBROOK_BAD_DOCUMENT = 3,
    SEALBROOK_NO_SIGNATURE = 4,
    SEALBROOK_INCOMPLETE_SIGNATURE = 5,
    SEALBROOK_URI_REFUSED = 6,
    SEALBROOK_ALGORITHM_REFUSED = 7,
    SEALBROOK_BAD_CERTIFICATE = 8,
    SEALBROOK_SESSION_UNUSABLE = 9,
    SEALBROOK_NOT_LOGGED_IN = 10,
    SEALBROOK_KEY_UNUSABLE = 11,
    SEALBROOK_KEY_MISMATCH = 12,
    SEALBROOK_TOKEN_SIGN_FAILED = 13,
    SEALBROOK_SIGNATURE_UNVERIFIED = 14,
    SEALBROOK_SIGNING_FAILED = 15,
    SEALBROOK_INTERNAL_ERROR = 99
};

int SignUseXsecP11(CK_FUNCTION_LIST* functionList, unsigned long privateKey, unsigned long session,
                   char* xml, unsigned long xmlLength, wchar_t** signedXml, char* signatureId,
                   char* signerCertB64);

#ifdef __cplusplus
}
#endif
