// The bounded texts of the enrollment engine: every failure writes one line
// into a 512-byte text, and each layer that hands it on puts its own name in
// front.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace seedwell::detail {

inline constexpr std::size_t kTextSize = 512;

__attribute__((format(printf, 2, 3))) inline void writeText(char* text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, kTextSize, format, arguments);
    va_end(arguments);
}

// "<prefix>::<text>", cut to the text's size.
inline void prefixText(char* text, const char* prefix) {
    const std::string previous(text, strnlen(text, kTextSize));
    std::snprintf(text, kTextSize, "%s::%s", prefix, previous.c_str());
}

inline unsigned hex(unsigned long value) {
    return static_cast<unsigned>(value);
}

}  // namespace seedwell::detail
