// The bounded texts of the enrollment engine: every failure writes one line
// into a 512-byte text through the toolkit's writer, and each layer that
// hands it on puts its own name in front.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "toolkit/error_text.h"

namespace seedwell::detail {

// "<prefix>::<text>", cut to the text's size.
template <std::size_t Size>
void prefixText(char (&text)[Size], const char* prefix) {
    const std::string previous(text, strnlen(text, Size));
    keystead::control::ErrorTextWriter{text}("%s::%s", prefix, previous.c_str());
}

inline unsigned hex(unsigned long value) {
    return static_cast<unsigned>(value);
}

}  // namespace seedwell::detail
