#include "platform/text.h"
#include "platform/c_boundary.h"

#include <iconv.h>

#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "platform/module.h"

namespace keystead::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `s`; advances `s` past what it consumed.
// What is no UTF-8 (a stray or truncated sequence, a longer form than
// needed, a surrogate, a value above U+10FFFF) gives U+FFFD and clears
// *valid.
char32_t decodeOne(const unsigned char*& s, const unsigned char* end, bool* valid = nullptr) {
    auto invalid = [valid] {
        if (valid) {
            *valid = false;
        }
        return kReplacement;
    };
    // Reads without a bounds check, so callers must make sure that s < end.
    unsigned char lead = *s++;
    if (lead < 0x80) {
        return lead;
    }
    int extra;
    char32_t cp;
    // The smallest value that needs this length: C0 AF decodes to 0x2F, below 0x80, and is refused
    // as too long a form.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid();
    }
    for (int i = 0; i < extra; ++i) {
        // The byte that breaks a sequence is not consumed, so decoding resumes on it: E2 82 41
        // gives U+FFFD and then "A".
        if (s == end || (*s & 0xC0) != 0x80) {
            return invalid();
        }
        cp = (cp << 6) | (*s++ & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return invalid();
    }
    return cp;
}

}  // namespace

void appendUtf8(char32_t cp, std::string& out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = s + bytes.size();
    bool valid = true;
    // Stops at the first bad sequence; empty input counts as valid.
    while (s < end && valid) {
        decodeOne(s, end, &valid);
    }
    return valid;
}

namespace {

bool supported(UINT codePage) {
    // Both code pages are handled as UTF-8; the choice has no further effect.
    return codePage == CP_ACP || codePage == CP_UTF8;
}

// Code pages that only decode here: Traditional Chinese (950, Big5).
const char* decodedOnly(UINT codePage) {
    return codePage == CP_BIG5 ? "CP950" : nullptr;
}

// Decodes bytes of an iconv character set; a byte that starts no character
// of it becomes U+FFFD.
std::wstring decode(const char* charset, std::string_view bytes) {
    iconv_t converter = iconv_open("WCHAR_T", charset);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("no converter");
    }
    std::wstring out(bytes.size(), L'\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* to = reinterpret_cast<char*>(out.data());
    std::size_t toLeft = out.size() * sizeof(wchar_t);
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1)) {
            break;
        }
        // A character never takes more room than its bytes, so only a
        // sequence it cannot read ends the conversion early.
        ++in;
        --inLeft;
        *reinterpret_cast<wchar_t*>(to) = static_cast<wchar_t>(kReplacement);
        to += sizeof(wchar_t);
        toLeft -= sizeof(wchar_t);
    }
    iconv(converter, nullptr, nullptr, &to, &toLeft);
    iconv_close(converter);
    out.resize(out.size() - toLeft / sizeof(wchar_t));
    return out;
}

// Copies a converted text into a caller's buffer with the Windows size rules.
template <typename Char>
int deliver(const std::basic_string<Char>& text, Char* destination, int destinationSize) {
    const int needed = static_cast<int>(text.size());
    // A size query is answered before the destination is looked at, so it may be null here. Sizes
    // count characters, not bytes.
    if (destinationSize == 0) {
        return needed;
    }
    if (!destination || destinationSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(destination, text.data(), text.size() * sizeof(Char));
    return needed;
}

}  // namespace

std::wstring toWide(std::string_view utf8) {
    std::wstring out;
    // Each decoded character consumes at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    auto s = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto end = s + utf8.size();
    while (s < end) {
        out += static_cast<wchar_t>(decodeOne(s, end));
    }
    return out;
}

std::string toUtf8(std::wstring_view wide) {
    std::string out;
    // Only a lower bound, since a character may take up to four bytes.
    out.reserve(wide.size());
    for (wchar_t c : wide) {
        appendUtf8(static_cast<char32_t>(c), out);
    }
    return out;
}

}  // namespace keystead::platform

extern "C" int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR source, int sourceLength,
                                   LPWSTR destination, int destinationSize) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> int {
        const char* charset = keystead::platform::decodedOnly(codePage);
        if ((!keystead::platform::supported(codePage) && !charset) || !source ||
            sourceLength == 0 || sourceLength < -1 || destinationSize < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::size_t length =
            sourceLength == -1 ? std::strlen(source) + 1 : static_cast<std::size_t>(sourceLength);
        const std::string_view bytes(source, length);
        std::wstring wide = charset ? keystead::platform::decode(charset, bytes)
                                    : keystead::platform::toWide(bytes);
        return keystead::platform::deliver(wide, destination, destinationSize);
    });
}

extern "C" int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR source, int sourceLength,
                                   LPSTR destination, int destinationSize, LPCSTR,
                                   BOOL* usedDefaultChar) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> int {
        if (!keystead::platform::supported(codePage) || !source || sourceLength == 0 ||
            sourceLength < -1 || destinationSize < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (usedDefaultChar) {
            *usedDefaultChar = FALSE;
        }
        std::size_t length =
            sourceLength == -1 ? std::wcslen(source) + 1 : static_cast<std::size_t>(sourceLength);
        std::string narrow = keystead::platform::toUtf8(std::wstring_view(source, length));
        return keystead::platform::deliver(narrow, destination, destinationSize);
    });
}
