/*
 * Converts UTF-8 text to and from Bstr, leaving the work to the platform functions.
 */
#include "platform/com_support.h"
#include "platform/text.h"

namespace keystead::com {

Bstr Bstr::fromUtf8(std::string_view text) {
    return Bstr(std::wstring_view(platform::toWide(text)));
}

std::string Bstr::utf8() const {
    return platform::toUtf8(view());
}

}  // namespace keystead::com
