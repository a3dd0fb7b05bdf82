/*
 * Converts between the engine's modified UTF-8 and UTF-32 wide text. wideFromEngine decodes with
 * decodeOne and joins surrogate pairs; engineFromWide splits them again and encodes through
 * appendUtf8. Neither reports an error: what cannot be converted becomes U+FFFD, and the rest of
 * the text is kept.
 */
#include "engine_text.h"

#include <cstdint>

namespace keystead::pagehost {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one sequence at `i` (advancing it), leaving surrogates as they are.
char32_t decodeOne(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text costs one byte only, as does a bad continuation
    // byte below, so decoding resumes at the very next byte.
    if (i + length > text.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if (!isContinuation(byte)) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E4 BD A0 goes from 4 to 0x13D to 0x4F60.
        value = (value << 6) | (byte & 0x3F);
    }
    i += length;
    // Overlong forms are refused, except C0 80 for U+0000.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[length] && !(length == 2 && value == 0)) {
        return kReplacement;
    }
    if (value > 0x10FFFF) {
        return kReplacement;
    }
    return value;
}

bool isHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

// Writes three bytes at most, so callers must split or replace anything above U+FFFF first. U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::wstring wideFromEngine(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = decodeOne(text, i);
        if (isHighSurrogate(c)) {
            // Decodes ahead on a copy of the index: if no low half follows, i stays put and that
            // next character is decoded again on its own.
            std::size_t next = i;
            char32_t low = next < text.size() ? decodeOne(text, next) : 0;
            if (isLowSurrogate(low)) {
                i = next;
                // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else {
                c = kReplacement;
            }
        } else if (isLowSurrogate(c)) {
            c = kReplacement;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string engineFromWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(static_cast<std::uint32_t>(w));
        if (c == 0) {
            out += "\xC0\x80";
        } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            appendUtf8(out, kReplacement);
        } else if (c >= 0x10000) {
            // The reverse for 0x1F600: 0xF600 remains, whose upper bits 0x3D and lower ten bits
            // 0x200 give D83D and DE00.
            c -= 0x10000;
            appendUtf8(out, 0xD800 + (c >> 10));
            appendUtf8(out, 0xDC00 + (c & 0x3FF));
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

}  // namespace keystead::pagehost
