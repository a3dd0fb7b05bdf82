// The process-wide set-up of libxml2 and xmlsec with its OpenSSL back end,
// made once on first use and kept for the life of the process, and a scope
// that keeps both libraries' diagnostics off the host's standard error.
#pragma once

#include <libxml/xmlerror.h>

namespace sealbrook {

// True when xmlsec is ready; false when its set-up failed (then it stays so).
bool ensureXmlSecLibrary();

// While it lives, libxml2's and xmlsec's error reports on this thread are
// dropped: a failure reaches the caller as a result code only.
class QuietXmlErrors {
public:
    QuietXmlErrors();
    ~QuietXmlErrors();
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    void* previousContext_;
    xmlGenericErrorFunc previousHandler_;
    void* previousStructuredContext_;
    xmlStructuredErrorFunc previousStructured_;
};

}  // namespace sealbrook
