// One signature: the template document completed with the token's key.
#pragma once

#include <cstddef>

#include "pkcs11/cryptoki.h"
#include "result.h"

namespace sealbrook {

struct SignRequest {
    CK_FUNCTION_LIST* functions;
    CK_OBJECT_HANDLE privateKey;
    CK_SESSION_HANDLE session;
    const char* xml;
    std::size_t xmlLength;
    const char* signatureId;
    const char* signerCertB64;
};

// On success *signedXml is the signed document (malloc'd wide text); on
// failure it is null and the outcome says why.
Outcome signDocument(const SignRequest& request, wchar_t** signedXml);

}  // namespace sealbrook
