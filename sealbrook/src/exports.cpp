// The library's one entry point.
#include <cstring>
#include <exception>
#include <new>

#include "sealbrook/sealbrook.h"
#include "xml_signer.h"

extern "C" __attribute__((visibility("default"))) int SignUseXsecP11(
    CK_FUNCTION_LIST* functionList, unsigned long privateKey, unsigned long session, char* xml,
    unsigned long xmlLength, wchar_t** signedXml, char* signatureId, char* signerCertB64) {
    if (signedXml == nullptr) {
        return SEALBROOK_BAD_ARGUMENT;
    }
    *signedXml = nullptr;
    // The text must end where its length says: reading stops at the
    // terminator the caller promised, never beyond.
    if (functionList == nullptr || xml == nullptr || signatureId == nullptr ||
        signerCertB64 == nullptr || strnlen(xml, xmlLength + 1) != xmlLength) {
        return SEALBROOK_BAD_ARGUMENT;
    }
    try {
        const sealbrook::SignRequest request{functionList, privateKey,  session,      xml,
                                             xmlLength,    signatureId, signerCertB64};
        return sealbrook::signDocument(request, signedXml).code;
    } catch (const std::bad_alloc&) {
        return SEALBROOK_OUT_OF_MEMORY;
    } catch (...) {
        return SEALBROOK_INTERNAL_ERROR;
    }
}
