// Text as the script engine holds it, and as the COM side wants it. The
// engine keeps strings as modified UTF-8: U+0000 is the two bytes C0 80 and a
// character beyond the BMP is a UTF-16 surrogate pair, each half encoded as
// three bytes. Wide text here is UTF-32 (wchar_t).
#pragma once

#include <string>
#include <string_view>

namespace keystead::pagehost {

// Engine text to wide text. Malformed bytes and lone surrogates become U+FFFD.
std::wstring wideFromEngine(std::string_view text);
// Wide text to engine text. Characters that are not Unicode scalar values
// become U+FFFD.
std::string engineFromWide(std::wstring_view text);
// One code unit below U+10000 (a BMP character or a surrogate half) as its
// one to three UTF-8 bytes.
void appendUtf8(std::string& out, char32_t c);

}  // namespace keystead::pagehost
