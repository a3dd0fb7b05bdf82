#include "xmlsec_library.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/io.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/xmlsec.h>

#include <mutex>

namespace sealbrook {
namespace {

void dropXmlSecError(const char*, int, const char*, const char*, const char*, int, const char*) {}
void dropGenericError(void*, const char*, ...) {}
void dropStructuredError(void*, xmlErrorPtr) {}

bool setUp() {
    xmlInitParser();
    if (xmlSecInit() < 0) {
        return false;
    }
    xmlSecErrorsSetCallback(dropXmlSecError);
    if (xmlSecCheckVersion() != 1) {
        return false;
    }
    if (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0) {
        return false;
    }
    // Nothing Sealbrook signs is ever read from outside the document: with
    // no input callbacks left, xmlsec cannot open a file or a network
    // address even if a URI check were missed.
    xmlSecIOCleanupCallbacks();
    return true;
}

}  // namespace

bool ensureXmlSecLibrary() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = setUp(); });
    return ready;
}

QuietXmlErrors::QuietXmlErrors()
    : previousContext_(xmlGenericErrorContext),
      previousHandler_(xmlGenericError),
      previousStructuredContext_(xmlStructuredErrorContext),
      previousStructured_(xmlStructuredError) {
    xmlSetGenericErrorFunc(nullptr, dropGenericError);
    xmlSetStructuredErrorFunc(nullptr, dropStructuredError);
}

QuietXmlErrors::~QuietXmlErrors() {
    xmlSetGenericErrorFunc(previousContext_, previousHandler_);
    xmlSetStructuredErrorFunc(previousStructuredContext_, previousStructured_);
}

}  // namespace sealbrook
