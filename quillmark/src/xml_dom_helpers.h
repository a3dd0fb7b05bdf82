// Helpers shared by the parts of CXMLDOMUtils.
#pragma once

#include <string>

#include "platform/com_support.h"
#include "platform/text.h"
#include "platform/xmldom.h"

namespace quillmark::detail {

// What a failed load left in a document's parse error.
struct ParseFailure {
    LONG code = 0;
    LONG line = 0;
    LONG position = 0;
    std::string reason;
};

inline ParseFailure parseFailureOf(IXMLDOMDocument* document) {
    ParseFailure failure;
    keystead::com::ComPtr<IXMLDOMParseError> error;
    if (document && document->get_parseError(error.put()) == S_OK && error) {
        error->get_errorCode(&failure.code);
        error->get_line(&failure.line);
        error->get_linepos(&failure.position);
        keystead::com::Bstr reason;
        if (error->get_reason(reason.put()) == S_OK) {
            failure.reason = reason.utf8();
        }
    }
    return failure;
}

// Narrow (ANSI code page, UTF-8 here) text to wide; NULL gives "".
inline std::wstring wide(const char* text) {
    return text ? keystead::platform::toWide(text) : std::wstring();
}

}  // namespace quillmark::detail
