// The two tests that the certificate selection adds to CMyCertContext: the
// expiry test and the conversion of a name criterion back to X.500 text.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "toolkit/my_cert_context.h"

// Gives 0 while the certificate is within its validity period and 8 outside it; 3 means no
// certificate context has been set yet.
int CMyCertContext::IsCertExpired() {
    try {
        if (!m_pCertContext) {
            return fail(3, "CMyCertContext::IsCertExpired -> please call setCertContext first");
        }
        // The null time stands for the current system time. The call gives -1 before the start
        // date and 1 after the end date, so a certificate that is not yet valid also yields 8.
        return CertVerifyTimeValidity(nullptr, m_pCertContext->pCertInfo) != 0 ? 8 : 0;
    } catch (...) {
        return fail(99, "CMyCertContext::IsCertExpired -> unknown error");
    }
}

// With a null out, only the needed byte count goes to *size. With a buffer, *size is read as its
// capacity and left unchanged. Neither the count nor the copied text includes a terminating NUL.
int CMyCertContext::covMyNameTypeToX500(const char* criterion, int length, char* out, int* size,
                                        DWORD* strType) {
    // Declared outside the try so that the bad_alloc handler can tell whether copying text (1) or
    // adding a space (2) ran out of memory.
    bool copyingSegment = true;
    try {
        std::string_view text;
        if (criterion && length > 0) {
            text = std::string_view(criterion, static_cast<std::size_t>(length));
            text = text.substr(0, text.find('\0'));
        }
        // One semicolon anywhere makes it the separator, and commas are then plain text:
        // "CN=A,B;O=C" becomes "CN=A,B; O=C".
        const bool semicolon = text.find(';') != std::string_view::npos;
        const char separator = semicolon ? ';' : ',';
        if (strType) {
            *strType = semicolon ? kSemicolonNameType : kCommaNameType;
        }
        std::string converted;
        converted.reserve(text.size() + 8);
        for (std::size_t i = 0; i < text.size(); ++i) {
            copyingSegment = true;
            converted += text[i];
            // A separator already followed by a space gains no second one, while one at the very
            // end still gets its space: "CN=A,O=B," grows from 9 to 11 characters.
            if (text[i] == separator && (i + 1 == text.size() || text[i + 1] != ' ')) {
                copyingSegment = false;
                converted += ' ';
            }
        }
        const int needed = static_cast<int>(converted.size());
        const int room = size ? *size : 0;
        if (!out) {
            if (size) {
                *size = needed;
            }
            return 0;
        }
        if (room < needed) {
            return fail(1,
                        "CMyCertContext::covMyNameTypeToX500 -> destination buffer size %d < "
                        "%d is not enough ",
                        room, needed);
        }
        std::memcpy(out, converted.data(), converted.size());
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(2,
                    "CMyCertContext::covMyNameTypeToX500 -> (%d) temp buffer memory "
                    "allocation failed",
                    copyingSegment ? 1 : 2);
    } catch (...) {
        return fail(99, "CMyCertContext::covMyNameTypeToX500 -> unknown error");
    }
}
